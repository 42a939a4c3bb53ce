#include "config/allow_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/handles.h"
#include "base/process.h"
#include "config/config_file.h"

namespace {

// A list is a short text; anything larger is not one an administrator wrote.
constexpr off_t kMaxListBytes = 1 << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The whole file at path, read only when its owner is root or this process's user and nobody
// else may write it, as for the configuration file itself. 1, or 0 with err.
int ReadListFile(const std::string& path, const char* what, std::string& text, String& err) {
  const String quoted = String(what) + " '" + path.c_str() + "'";
  String sentence = quoted;
  if (sentence[1] >= 'a' && sentence[1] <= 'z') sentence[1] = static_cast<char>(sentence[1] - 32);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) {
    err = String("Cannot read ") + quoted + ": " + std::strerror(errno);
    return 0;
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = sentence + " is not a regular file";
    return 0;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    err = sentence + " may be written by others than its owner (root or the agent's user only)";
    return 0;
  }
  if (st.st_size > kMaxListBytes) {
    err = sentence + " is larger than 1 MiB";
    return 0;
  }
  text.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = String("Cannot read ") + quoted + ": " + std::strerror(errno);
      return 0;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(text.size()) > kMaxListBytes) {
      err = sentence + " is larger than 1 MiB";
      return 0;
    }
  }
  return 1;
}

// The lines of text that carry an entry: without surrounding blanks, neither empty nor a
// comment; each with its line number.
std::vector<std::pair<int, std::string>> EntryLines(const std::string& text) {
  std::vector<std::pair<int, std::string>> lines;
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t first = start, last = end;
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    if (first < last && text[first] != '#')
      lines.emplace_back(number, text.substr(first, last - first));
    start = end + 1;
  }
  return lines;
}

String ReplacePlaceholders(const String& text, const char* script, const char* params) {
  return text.ReplaceAll("%script%", script, 0).ReplaceAll("%params%", params, 0);
}

AllowedProgram ParseProgram(const std::string& line) {
  AllowedProgram entry;
  entry.text = line;
  // Only an unquoted star stands for the rest: "'*'" is the word * itself.
  std::vector<std::string> words = SplitCommandLine(line.c_str());
  if (line.back() == '*' && (line.size() == 1 || IsBlank(line[line.size() - 2])) &&
      !words.empty() && words.back() == "*") {
    entry.anyTail = true;
    entry.text.pop_back();
    words.pop_back();
  }
  entry.words = std::move(words);
  const String text = FromStdString(line);
  entry.scriptTemplate = !(ReplacePlaceholders(text, "", "") == text);
  return entry;
}

bool ParseDigest(const std::string& line, std::string& digest) {
  // The first word: "sha256sum FILE" lines work as they are printed.
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  if (end != 64) return false;
  digest = line.substr(0, end);
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool WordsMatch(bool anyTail, const std::vector<std::string>& words,
                const std::vector<std::string>& entryWords) {
  if (anyTail) {
    return words.size() >= entryWords.size() &&
           std::equal(entryWords.begin(), entryWords.end(), words.begin());
  }
  return words == entryWords;
}

}  // namespace

std::vector<AllowedProgram> ParseProgramList(const std::string& text) {
  std::vector<AllowedProgram> programs;
  for (const auto& [number, line] : EntryLines(text)) programs.push_back(ParseProgram(line));
  return programs;
}

int LoadAllowLists(const String& programsPath, const String& scriptsPath, const char* cfgPath,
                   AllowLists& lists, String& err) {
  err = "";
  AllowLists loaded;
  std::string text;
  if (programsPath.Length() > 0) {
    if (!ReadListFile(ConfigRelativePath(ToStdString(programsPath), cfgPath), "programs file", text,
                      err)) {
      return 0;
    }
    loaded.programsListed = true;
    loaded.programs = ParseProgramList(text);
  }
  if (scriptsPath.Length() > 0) {
    const std::string path = ConfigRelativePath(ToStdString(scriptsPath), cfgPath);
    if (!ReadListFile(path, "scripts file", text, err)) return 0;
    loaded.scriptsListed = true;
    for (const auto& [number, line] : EntryLines(text)) {
      std::string digest;
      if (!ParseDigest(line, digest)) {
        err = String("Line ") + std::to_string(number).c_str() + " of scripts file '" +
              path.c_str() + "' is not a SHA-256 digest";
        return 0;
      }
      loaded.scriptDigests.push_back(digest);
    }
  }
  lists = std::move(loaded);
  return 1;
}

bool ProgramAllowed(const AllowLists& lists, const char* cmdline) {
  if (!lists.programsListed) return true;
  const std::vector<std::string> words = SplitCommandLine(cmdline);
  if (words.empty()) return false;
  for (const AllowedProgram& entry : lists.programs) {
    if (!entry.scriptTemplate && WordsMatch(entry.anyTail, words, entry.words)) return true;
  }
  return false;
}

bool ScriptCommandAllowed(const AllowLists& lists, const String& pattern, const char* script,
                          const char* params) {
  if (!lists.programsListed) return true;
  String command = ReplacePlaceholders(pattern, script, params);
  command.SetZero();
  const std::vector<std::string> words = SplitCommandLine(command.Data());
  if (words.empty()) return false;
  for (const AllowedProgram& entry : lists.programs) {
    // The star was found before the replacement: a parameter cannot make one.
    String text = ReplacePlaceholders(FromStdString(entry.text), script, params);
    text.SetZero();
    if (WordsMatch(entry.anyTail, words, SplitCommandLine(text.Data()))) return true;
  }
  return false;
}

bool ScriptDigestAllowed(const AllowLists& lists, const std::string& hexDigest) {
  if (!lists.scriptsListed) return true;
  return std::find(lists.scriptDigests.begin(), lists.scriptDigests.end(), hexDigest) !=
         lists.scriptDigests.end();
}
