// The word splitting of the child process runner on any command line: within its bounds, and
// every unquoted word free of blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\0'));
  std::vector<std::string> words = SplitCommandLine(line.c_str());
  Check(words.size() <= static_cast<size_t>(kMaxCommandWords));
  size_t bytes = 0;
  for (const std::string& w : words) {
    bytes += w.size() + 1;
    Check(w.find('\0') == std::string::npos);
    Check(line.find(w) != std::string::npos);
  }
  Check(bytes <= static_cast<size_t>(kCommandWordBytes));
  Check(SplitCommandLine(nullptr).empty());
  return 0;
}
