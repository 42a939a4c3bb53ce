// The modules file: named sets of checks that a probe runs against one agent, each with the
// password file (or a file per target group) that proves the exporter to that agent. Loaded
// and checked in full at start, so a broken file stops the exporter with a clear error.
#pragma once

#include <string>
#include <vector>

#include "base/dzstring.h"
#include "jevq/check_options.h"

// One check of a module: the options of the jevq check it runs. The agent's address, the
// time-out and the state folder are filled in by each probe.
struct ModuleCheck {
  std::string name;  // the check label of its series
  CheckOptions options;
};

// A password file for the targets that match one of patterns (shell wildcards on HOST:PORT).
struct PasswordGroup {
  std::vector<std::string> patterns;
  std::string file;
  String password;
};

struct Module {
  std::string name;
  int timeoutMs = 0;     // 0: none given, the scrape's time-out or the default applies
  bool info = false;     // also ask GetInfo for the agent's identity and counters
  bool builtIn = false;  // the built-in info module, which takes --password-file's password
  std::string passwordFile;
  String password;  // read from passwordFile at load; empty when the module names none
  std::vector<PasswordGroup> groups;
  std::vector<ModuleCheck> checks;
};

// The built-in module "info": GetInfo only.
Module InfoModule();

// Parses the modules file text (source names it in errors) into modules, reading every
// password file it names. The built-in info module is added unless the file defines "info".
// 1 with modules; 0 with err naming the place and the cause.
int ParseModules(const std::string& text, const std::string& source, std::vector<Module>& modules,
                 std::string& err);
// Reads path and parses it as ParseModules does.
int LoadModulesFile(const std::string& path, std::vector<Module>& modules, std::string& err);

// Reads a password file: its first line, which must not be empty. 1 with password; 0 with err.
int ReadPasswordFile(const std::string& path, String& password, std::string& err);

// The module named name, or nullptr.
const Module* FindModule(const std::vector<Module>& modules, const std::string& name);

// The password for the agent at host:port under module: the first group whose pattern
// matches, else the module's own, else fallback (the --password-file one). nullptr when there
// is none.
const String* PasswordFor(const Module& module, const std::string& host, int port,
                          const String* fallback);
