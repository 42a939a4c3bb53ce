#include "modules.h"

#include <fnmatch.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "jevq/check.h"
#include "jevq/target.h"

namespace {

// Settings of jevq check that belong to the probe, the exporter or the plugin's output, not to
// one check: the agent, its password and the time-out come from the probe, thresholds from
// Prometheus' alert rules.
const char* const kNotPerCheck[] = {"hosts",         "parallel", "timeout",  "timeout-state",
                                    "password-file", "config",   "warning",  "critical",
                                    "json",          "value",    "state-dir"};

// Whether key names a test of jevq check: its option rules tell, by the error a test without
// arguments gets.
bool IsTest(const std::string& key) {
  CheckOptions probe;
  std::string err;
  if (key.empty() || key[0] == '-') return false;
  return ParseCheckArguments({key}, probe, err) == 1 || !err.starts_with("unknown test");
}

std::string Where(const YAML::Node& node) {
  YAML::Mark m = node.Mark();
  if (m.line < 0) return "";
  return "line " + std::to_string(m.line + 1) + ": ";
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return name != "." && name != "..";
}

bool IsFlagValue(const YAML::Node& v, bool& on) {
  // Only an unquoted true or false is a switch: "true" in quotes is a text.
  if (!v.IsScalar() || v.Tag() == "!") return false;
  const std::string& s = v.Scalar();
  if (s == "true") {
    on = true;
    return true;
  }
  if (s == "false") {
    on = false;
    return true;
  }
  return false;
}

// Whether the jevq check option name (with its dashes) takes a value for test: the check's
// own option rules tell, by the error a lone option gets.
bool TakesValue(const std::string& test, const std::string& option) {
  CheckOptions probe;
  std::string err;
  ParseCheckArguments({test, option}, probe, err);
  return err.find("needs a value") != std::string::npos;
}

// "1.5s", "500ms", "2m" or a plain number of seconds, in milliseconds.
int ParseDuration(const std::string& text, int& ms) {
  size_t i = 0;
  double v = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i++] - '0');
    digits = true;
  }
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
      v += (text[i] - '0') * scale;
      digits = true;
    }
  }
  std::string unit = text.substr(i);
  double factor = unit == "ms" ? 1 : unit == "s" || unit.empty() ? 1000 : unit == "m" ? 60000 : 0;
  double total = v * factor;
  if (!digits || factor == 0 || total < 1 || total > 3600000) return 0;
  ms = static_cast<int>(total);
  return 1;
}

int ParseCheck(const YAML::Node& node, const std::string& moduleName, size_t index,
               ModuleCheck& moduleCheck, std::string& err) {
  std::string where = Where(node) + "module '" + moduleName + "', check " + std::to_string(index);
  if (!node.IsMap()) {
    err = where + ": a check is a map such as '- file: /var/log/syslog'";
    return 0;
  }
  std::string test;
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, YAML::Node>> settings;
  for (const auto& item : node) {
    std::string key = item.first.Scalar();
    const YAML::Node& v = item.second;
    if (key == "name") {
      if (!v.IsScalar() || v.Scalar().empty()) {
        err = where + ": 'name' must be a non-empty text";
        return 0;
      }
      moduleCheck.name = v.Scalar();
    } else if (IsTest(key)) {
      if (!test.empty()) {
        err = where + ": one check runs one test, but it names '" + test + "' and '" + key + "'";
        return 0;
      }
      test = key;
      if (key == "cpu") continue;
      if (!v.IsScalar() || v.Scalar().empty()) {
        err = where + ": '" + key + "' needs its " +
              (key == "tcp" || key == "udp" ? "service as HOST:PORT"
               : key == "process"           ? "process name"
               : key == "program"           ? "command line"
                                            : "path");
        return 0;
      }
      if (key == "tcp" || key == "udp") {
        std::string host, why;
        int port = 0;
        if (!ParseTarget(v.Scalar(), 0, false, host, port, why)) {
          err = where + ": " + key + ": " + why;
          return 0;
        }
        positional = {host, std::to_string(port)};
      } else {
        positional = {v.Scalar()};
      }
    } else {
      settings.emplace_back(key, v);
    }
  }
  if (test.empty()) {
    err = where +
          ": no test; a check names one of file, count, foldersize, crc, disk, tcp, "
          "udp, process, cpu, program, log";
    return 0;
  }
  if (moduleCheck.name.empty())
    moduleCheck.name = positional.empty() ? test : test + ":" + node[test].Scalar();
  where = Where(node) + "module '" + moduleName + "', check '" + moduleCheck.name + "'";

  std::vector<std::string> args = {test};
  args.insert(args.end(), positional.begin(), positional.end());
  for (const auto& [key, v] : settings) {
    std::string option = "--";
    for (char c : key) option += c == '_' ? '-' : c;
    for (const char* no : kNotPerCheck) {
      if (option == std::string("--") + no) {
        err = where + ": '" + key + "' is not a setting of one check";
        return 0;
      }
    }
    if (!v.IsScalar()) {
      err = where + ": '" + key + "' takes one value";
      return 0;
    }
    bool on = false;
    if (!TakesValue(test, option) && IsFlagValue(v, on)) {
      if (on) args.push_back(option);
      continue;
    }
    args.push_back(option);
    args.push_back(v.Scalar());
  }
  CheckOptions opt;
  std::string why;
  if (!ParseCheckArguments(args, opt, why)) {
    err = where + ": " + why;
    return 0;
  }
  // A CRC is always compared with the previous scrape's unless an expected value is given.
  if (opt.test == "crc" && !opt.expectSet) opt.changed = true;
  moduleCheck.options = opt;
  return 1;
}

int ParsePasswordGroups(const YAML::Node& node, const std::string& where, Module& m,
                        std::string& err) {
  if (!node.IsSequence()) {
    err = where + ": 'password_files' is a list of {targets: [...], file: FILE}";
    return 0;
  }
  for (const YAML::Node& g : node) {
    PasswordGroup group;
    const YAML::Node targets = g.IsMap() ? g["targets"] : YAML::Node();
    const YAML::Node file = g.IsMap() ? g["file"] : YAML::Node();
    if (!targets || !file || !file.IsScalar() || g.size() != 2 ||
        !(targets.IsSequence() || targets.IsScalar())) {
      err = Where(g) + where + ": each entry of 'password_files' holds 'targets' and 'file'";
      return 0;
    }
    if (targets.IsScalar()) {
      group.patterns.push_back(targets.Scalar());
    } else {
      for (const YAML::Node& t : targets) group.patterns.push_back(t.Scalar());
    }
    group.file = file.Scalar();
    std::string why;
    if (!ReadPasswordFile(group.file, group.password, why)) {
      err = Where(g) + where + ": " + why;
      return 0;
    }
    m.groups.push_back(std::move(group));
  }
  return 1;
}

int ParseModule(const std::string& name, const YAML::Node& node, Module& m, std::string& err) {
  std::string where = Where(node) + "module '" + name + "'";
  if (!ValidName(name)) {
    err = where + ": a module name is made of letters, digits, '_', '-' and '.'";
    return 0;
  }
  m.name = name;
  if (!node.IsMap()) {
    err = where + ": a module is a map of settings (timeout, info, password_file, checks)";
    return 0;
  }
  for (const auto& item : node) {
    std::string key = item.first.Scalar();
    const YAML::Node& v = item.second;
    std::string why;
    if (key == "timeout") {
      if (!v.IsScalar() || !ParseDuration(v.Scalar(), m.timeoutMs)) {
        err = where + ": invalid timeout (such as 5s or 500ms, at most 1h)";
        return 0;
      }
    } else if (key == "info") {
      if (!IsFlagValue(v, m.info)) {
        err = where + ": 'info' is true or false";
        return 0;
      }
    } else if (key == "password_file") {
      if (!v.IsScalar()) {
        err = where + ": 'password_file' is a file name";
        return 0;
      }
      m.passwordFile = v.Scalar();
      if (!ReadPasswordFile(m.passwordFile, m.password, why)) {
        err = where + ": " + why;
        return 0;
      }
    } else if (key == "password_files") {
      if (!ParsePasswordGroups(v, where, m, err)) return 0;
    } else if (key == "checks") {
      if (!v.IsSequence() && !v.IsNull()) {
        err = where + ": 'checks' is a list of checks";
        return 0;
      }
      std::set<std::string> names;
      for (size_t i = 0; i < v.size(); ++i) {
        ModuleCheck moduleCheck;
        if (!ParseCheck(v[i], name, i + 1, moduleCheck, err)) return 0;
        if (!names.insert(moduleCheck.name).second) {
          err = Where(v[i]) + where + ": two checks are named '" + moduleCheck.name +
                "'; give one of them a 'name'";
          return 0;
        }
        m.checks.push_back(std::move(moduleCheck));
      }
    } else {
      err = where + ": unknown setting '" + key + "'";
      return 0;
    }
  }
  if (m.checks.empty() && !m.info) {
    err = where + ": no checks (and info is not on): it would measure nothing";
    return 0;
  }
  return 1;
}

}  // namespace

Module InfoModule() {
  Module m;
  m.name = "info";
  m.info = true;
  m.builtIn = true;
  return m;
}

int ReadPasswordFile(const std::string& path, String& password, std::string& err) {
  err.clear();
  if (path.empty()) {
    err = "empty password file name";
    return 0;
  }
  if (!LoadPassword(path, "", password, err)) return 0;
  if (password.Length() == 0) {
    err = "the password file '" + path + "' is empty (the password is its first line)";
    return 0;
  }
  return 1;
}

int ParseModules(const std::string& text, const std::string& source, std::vector<Module>& modules,
                 std::string& err) {
  err.clear();
  modules.clear();
  // yaml-cpp reports syntax errors by exception; they end here as a message.
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) {
      err = source + ": the file is empty; it needs a 'modules:' map";
      return 0;
    }
    if (!root.IsMap()) {
      err = source + ": the file is a map with the key 'modules'";
      return 0;
    }
    for (const auto& item : root) {
      if (item.first.Scalar() != "modules") {
        err = source + ": " + Where(item.first) + "unknown key '" + item.first.Scalar() +
              "' (the file holds 'modules:')";
        return 0;
      }
    }
    YAML::Node list = root["modules"];
    if (!list.IsMap() && !list.IsNull()) {
      err = source + ": " + Where(list) + "'modules' is a map of module names to modules";
      return 0;
    }
    bool hasInfo = false;
    for (const auto& item : list) {
      Module m;
      if (!ParseModule(item.first.Scalar(), item.second, m, err)) {
        err = source + ": " + err;
        modules.clear();
        return 0;
      }
      hasInfo = hasInfo || m.name == "info";
      modules.push_back(std::move(m));
    }
    if (!hasInfo) modules.push_back(InfoModule());
  } catch (const YAML::Exception& e) {
    err = source + ": " +
          (e.mark.line >= 0 ? "line " + std::to_string(e.mark.line + 1) + ": " : "") + e.msg;
    modules.clear();
    return 0;
  }
  return 1;
}

int LoadModulesFile(const std::string& path, std::vector<Module>& modules, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "cannot read the modules file '" + path + "'";
    return 0;
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseModules(text.str(), path, modules, err);
}

const Module* FindModule(const std::vector<Module>& modules, const std::string& name) {
  for (const Module& m : modules) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

const String* PasswordFor(const Module& module, const std::string& host, int port,
                          const String* fallback) {
  std::string target = host + ":" + std::to_string(port);
  for (const PasswordGroup& g : module.groups) {
    for (const std::string& p : g.patterns) {
      if (::fnmatch(p.c_str(), target.c_str(), 0) == 0 ||
          ::fnmatch(p.c_str(), host.c_str(), 0) == 0) {
        return &g.password;
      }
    }
  }
  if (!module.passwordFile.empty()) return &module.password;
  return fallback;
}
