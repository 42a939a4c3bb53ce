// Request parameter reading, value decoding and reply building on arbitrary request texts.
#include <cstddef>
#include <cstdint>

#include "crypto/twofish.h"
#include "protocol/jev_const.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Twofish_initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  String text;
  text.CopyData(reinterpret_cast<const char*>(data), static_cast<int>(size));
  CXRequest request(text);
  JEVReply reply;
  reply.InitPacket(nullptr, "key");
  reply.SetResult("200");
  int count = request.GetParamsCount();
  for (int n = -1; n <= count + 2 && n < 64; ++n) {
    String raw = request.GetParam(n, 0);
    String trimmed = request.GetParam(n, 1);
    int i = 0;
    long long ll = 0;
    reply.AddIntParam(jevDecodeInt(trimmed));
    jevDecodeInt(trimmed, &i);
    reply.AddIntParam(jevDecodeInt64(raw));
    jevDecodeInt64(raw, &ll);
    reply.AddRealParam(jevDecodeReal(trimmed));
    reply.AddBoolParam(jevDecodeBool(trimmed));
    tm t = jevDecodeTime(trimmed);
    reply.AddTimeParam(t);
    reply.AddStringParam(raw, 1);
    reply.AddStringParam(jevDecodeStrings(raw), 0);
    trimmed.SetZero();
    if (trimmed.Data() != nullptr) {
      request.GetNamedParam(trimmed.Data());
    }
  }
  reply.FinalizePacket();
  return 0;
}
