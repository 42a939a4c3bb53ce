// The line-break escapes and the value decoders against their promises: an encoded text holds no
// line break and decodes back to the text, the checked decoders accept exactly the decimal texts
// and leave their output alone otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/dzstring.h"
#include "protocol/jev_const.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HoldsEscape(const std::string& s) {
  return s.find("%0A") != std::string::npos || s.find("%0D") != std::string::npos;
}

std::string Std(const String& s) {
  return std::string(s.Data() == nullptr ? "" : s.Data(), static_cast<size_t>(s.Length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  String text;
  text.CopyData(input.data(), static_cast<int>(input.size()));

  const std::string encoded = Std(jevEncodeStrings(text));
  Check(encoded.find('\n') == std::string::npos && encoded.find('\r') == std::string::npos);
  size_t breaks = 0;
  for (char c : input) breaks += (c == '\n' || c == '\r') ? 1 : 0;
  Check(encoded.size() == input.size() + 2 * breaks);
  // A text that spells no escape itself comes back unchanged.
  if (!HoldsEscape(input)) Check(Std(jevDecodeStrings(jevEncodeStrings(text))) == input);
  const std::string decoded = Std(jevDecodeStrings(text));
  Check(decoded.size() <= input.size());

  // The decoders read up to the first NUL.
  const std::string value = input.substr(0, input.find('\0'));
  const bool decimal = isdecimalnum(value.c_str());
  int i = -7;
  Check(jevDecodeInt(value.c_str(), &i) == (decimal ? 1 : 0));
  if (!decimal) Check(i == -7);
  long long ll = -7;
  Check(jevDecodeInt64(value.c_str(), &ll) == (decimal ? 1 : 0));
  if (!decimal) Check(ll == -7);
  jevDecodeInt(value.c_str());
  jevDecodeInt64(value.c_str());
  jevDecodeReal(value.c_str());
  int b = jevDecodeBool(value.c_str());
  Check(b == 0 || b == 1);
  tm t = jevDecodeTime(value.c_str());
  (void)t;
  return 0;
}
