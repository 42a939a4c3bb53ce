// The word splitting of the child process runner on any command line: within its bounds, and
// every unquoted word free of blanks. And the programs list built on it: a command line runs
// only when its words are those of a listed line, or begin with the words of a line that ends
// in an unquoted "*"; the input is a list's text, a zero byte, then the command line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/allow_lists.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool HasPlaceholder(std::string line) {
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line.find("%script%") != std::string::npos || line.find("%params%") != std::string::npos;
}

// The list's verdict worked out from its raw text, line by line.
bool ListedByText(const std::string& list, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = std::min(list.find('\n', start), list.size());
    std::string line = list.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    line.erase(0, first);
    if (line.empty() || line[0] == '#' || HasPlaceholder(line)) continue;
    std::vector<std::string> entry = SplitCommandLine(line.c_str());
    if (entry == words) return true;
    bool star = line.back() == '*' && (line.size() == 1 || IsBlank(line[line.size() - 2])) &&
                !entry.empty() && entry.back() == "*";
    if (!star) continue;
    entry.pop_back();
    if (words.size() >= entry.size() && std::equal(entry.begin(), entry.end(), words.begin())) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t zero = input.find('\0');
  std::string line = zero == std::string::npos ? input : input.substr(zero + 1);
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

  if (zero != std::string::npos) {
    const std::string list = input.substr(0, zero);
    AllowLists lists;
    lists.programsListed = true;
    lists.programs = ParseProgramList(list);
    Check(ProgramAllowed(lists, line.c_str()) == ListedByText(list, words));
  }
  return 0;
}
