#include "config/config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/handles.h"
#include "config/config_file.h"

namespace {

bool IsWholeNumber(const std::string& v) {
  size_t start = !v.empty() && v[0] == '-' ? 1 : 0;
  return v.size() > start && v.find_first_not_of("0123456789", start) == std::string::npos;
}

std::string ValueOf(const std::string& piece, size_t valueStart) {
  size_t end = piece.size();
  while (end > valueStart && std::strchr(" \t\r\n", piece[end - 1]) != nullptr) --end;
  return piece.substr(valueStart, end - valueStart);
}

// Edits that turn a into b: an inserted, dropped or changed letter, or two neighbours swapped
// (the usual slips of typing).
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The number of filterlist entries, as the load splits them.
size_t ListEntries(const std::string& value) {
  String list = jevDecodeStrings(FromStdString(value));
  list.Trim();
  list.RemoveRepeats(' ');
  if (list.Length() == 0) return 0;
  size_t n = 1;
  for (int i = 1; i <= list.Length(); ++i) n += list[i] == ' ' ? 1 : 0;
  return n;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Shown(const TJEVSettings& s, const ConfigKey& key) {
  if (key.text == nullptr) return std::to_string(s.*key.number);
  if (key.text == &TJEVSettings::password) {
    return s.password.Length() > 0 ? "(set)" : "(not set)";
  }
  // A list's CR LF separators shown as blanks, on one line.
  std::string v = ToStdString(s.*key.text);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

std::string ClosestConfigKey(const std::string& key) {
  std::string best;
  size_t bestDistance = 0;
  for (const ConfigKey& known : ConfigKeys()) {
    size_t d = EditDistance(key, known.name);
    if (best.empty() || d < bestDistance) {
      best = known.name;
      bestDistance = d;
    }
  }
  // Close means a few slips for the key's length: two for most keys, one for short ones.
  size_t allowed = key.size() <= 4 ? 1 : (key.size() <= 12 ? 2 : 3);
  return bestDistance <= allowed ? best : "";
}

std::vector<ConfigFinding> ScanConfigFile(const char* path) {
  std::vector<ConfigFinding> findings;
  UniqueFile file(std::fopen(path, "re"));
  if (!file) return findings;
  std::string piece;
  int line = 1;
  int marksLine = 0, listLine = 0;
  std::string marks = "1", list = "127.0.0.1";
  for (bool lineStart = true; ReadConfigPiece(file.get(), piece);
       lineStart = !piece.empty() && piece.back() == '\n') {
    int at = line;
    if (!piece.empty() && piece.back() == '\n') ++line;
    std::string name;
    size_t valueStart = 0;
    // The rest of an over-long line is no key line of its own to the reader either.
    if (!lineStart || !SplitKeyLine(piece, name, valueStart)) continue;
    std::string value = ValueOf(piece, valueStart);
    const ConfigKey* key = FindConfigKey(name);
    if (key == nullptr) {
      std::string closest = ClosestConfigKey(name);
      findings.push_back({at, "unknown key '" + name + "'" +
                                  (closest.empty() ? "" : " (did you mean '" + closest + "'?)") +
                                  "; the line is ignored"});
      continue;
    }
    if (key->kind == ConfigKeyKind::kNumber && !IsWholeNumber(value)) {
      findings.push_back({at, std::string(key->name) + "=" + value +
                                  ": not a whole number (the agent reads it as " +
                                  std::to_string(std::atoi(value.c_str())) + ")"});
    }
    if (key->kind == ConfigKeyKind::kSwitch && value != "0" && value != "1") {
      findings.push_back({at, std::string(key->name) + "=" + value +
                                  ": a switch is 0 or 1 (read as " +
                                  (!value.empty() && value[0] == '1' ? "on" : "off") + ")"});
    }
    if (key->text == &TJEVSettings::filtermarks) {
      marks = value;
      marksLine = at;
    }
    if (key->text == &TJEVSettings::filterlist) {
      list = value;
      listLine = at;
    }
  }
  size_t entries = ListEntries(list);
  if ((marksLine != 0 || listLine != 0) && marks.size() != entries) {
    findings.push_back({marksLine != 0 ? marksLine : listLine,
                        "filtermarks has " + std::to_string(marks.size()) +
                            (marks.size() == 1 ? " mark" : " marks") + " but filterlist has " +
                            std::to_string(entries) + (entries == 1 ? " entry" : " entries") +
                            "; each entry needs one mark (1 on, 0 off)"});
  }
  return findings;
}

std::vector<ConfigFinding> CheckLoadedSettings(const TJEVSettings& s) {
  std::vector<ConfigFinding> findings;
  struct Script {
    const char* name;
    const String& path;
  };
  for (const Script& script :
       {Script{"cpuusagescript", s.cpuusagescript}, Script{"proclistscript", s.proclistscript},
        Script{"proccntscript", s.proccntscript}}) {
    std::string path = ToStdString(script.path);
    // Empty, or only the agent's folder that an empty setting is completed with: no script.
    if (path.empty() || path.back() == '/') continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      findings.push_back({0, std::string(script.name) + ": " + path + " does not exist"});
    } else if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
      findings.push_back({0, std::string(script.name) + ": " + path + " is not executable"});
    }
  }
  struct Log {
    const char* name;
    const String& path;
    bool used;
  };
  for (const Log& log : {Log{"oklogfile", s.oklogfile, s.logsuccess != 0},
                         Log{"badlogfile", s.badlogfile, s.logfails != 0},
                         Log{"verboselogfile", s.verboselogfile, true}}) {
    std::string path = ToStdString(log.path);
    if (path.empty() || !log.used) continue;
    if (path.find('/') == std::string::npos) path = ConfigRelativePath(path, s.cfgPath);
    std::string dir = DirectoryOf(path);
    if (::access(dir.c_str(), W_OK) != 0 && ::access(path.c_str(), W_OK) != 0) {
      findings.push_back({0, std::string(log.name) + ": the folder " + dir +
                                 " cannot be written: " + std::strerror(errno)});
    }
  }
  struct stat st;
  if (s.password.Length() > 0 && ::stat(s.cfgPath, &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    findings.push_back({0, "the file holds the password and every user may read it (chmod 600)"});
  }
  return findings;
}

int CheckConfiguration(const char* path, FILE* out) {
  int problems = 0;
  auto report = [&](const ConfigFinding& f) {
    if (f.line > 0) {
      std::fprintf(out, "%s:%d: %s\n", path, f.line, f.text.c_str());
    } else {
      std::fprintf(out, "%s: %s\n", path, f.text.c_str());
    }
    ++problems;
  };
  for (const ConfigFinding& f : ScanConfigFile(path)) report(f);

  TJEVSettings settings;
  std::snprintf(settings.cfgPath, sizeof(settings.cfgPath), "%s", path);
  String err;
  int loaded = settings.LoadOptions(err);
  std::string loadText = ToStdString(err);
  if (!loaded) {
    std::fprintf(out, "%s: the agent would not start:\n%s%s", path, loadText.c_str(),
                 loadText.empty() || loadText.back() == '\n' ? "" : "\n");
    return 1;
  }
  if (!loadText.empty()) std::fprintf(out, "%s: warning: %s\n", path, loadText.c_str());
  for (const ConfigFinding& f : CheckLoadedSettings(settings)) report(f);

  std::fprintf(out, "Settings in effect:\n");
  for (const ConfigKey& key : ConfigKeys()) {
    std::fprintf(out, "  %s=%s\n", key.name, Shown(settings, key).c_str());
  }
  std::fprintf(out, "%s: the agent would start (%d %s)\n", path, problems,
               problems == 1 ? "warning" : "warnings");
  return 0;
}
