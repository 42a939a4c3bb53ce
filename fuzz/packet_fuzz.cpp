// Packet framing, the password proof and decryption on arbitrary bytes, as a connection thread
// meets them, and the client's reply decoding.
#include <cstddef>
#include <cstdint>

#include "config/output.h"
#include "crypto/twofish.h"
#include "protocol/client.h"
#include "protocol/jev_const.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Twofish_initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kMaxPacketLength) + 64) return 0;
  String bytes;
  bytes.CopyData(reinterpret_cast<const char*>(data), static_cast<int>(size));

  // Fed in chunks, as a connection collects them.
  CXRequest request;
  for (size_t at = 0; at < size && !request.WholePacket(); at += 7) {
    request.AddData(reinterpret_cast<const char*>(data) + at,
                    static_cast<int>(size - at < 7 ? size - at : 7));
  }
  for (const char* password : {"secret", ""}) {
    CXRequest copy(bytes);
    if (copy.ParseInitRequest(password, LOCAL)) {
      copy.GetParam(2, 1);
      copy.GetParamsCount();
    }
  }
  ClientReply reply;
  String err;
  ParseReplyPacket(bytes, "key", reply, err);
  return 0;
}
