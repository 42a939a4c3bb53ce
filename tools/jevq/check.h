// jevq check: runs one agent test and reports it the way monitoring servers expect of a check
// plugin: one line "JEV <TEST> <STATE> - text | perfdata" and the exit status 0 (OK),
// 1 (WARNING), 2 (CRITICAL) or 3 (UNKNOWN); or, with --value, only the number. The option rules
// are in check_options.h, the reply-to-result mapping in check_result.h, the checks that keep
// state in watch.h; this unit runs a check against an agent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jevq/check_options.h"
#include "jevq/check_result.h"

// Runs the check described by opt through exchange, every request within deadlineMs
// (SteadyNowMs() time base). nowSec is the wall-clock time that file ages are measured from.
PluginResult RunCheckWith(const CheckOptions& opt, const CheckExchange& exchange,
                          long long deadlineMs, long long nowSec);

// Runs the check described by opt against the agent at opt.host:opt.port with password, within
// opt.timeoutMs, and returns the result without printing anything. The program has run
// Twofish_initialise() once before.
PluginResult RunCheckOnAgent(const CheckOptions& opt, const String& password);

// The result as a JSON object: host, port, test, state, exit, text and perfdata as a list.
nlohmann::json ResultJson(const CheckOptions& opt, const PluginResult& result);

// The options given before "check", which those after it override.
struct CheckContext {
  std::string hostList = "127.0.0.1";
  std::string hostsFile;
  int port = 1055;
  std::string passwordFile;
  std::string configFile;
};

// The whole "jevq check" command: parses args, reads the password, runs the check against each
// agent (several at once with a host list) and prints one plugin line per agent (prefixed by
// the agent when there are several). Returns the exit status: the state, with several agents
// the worst (CRITICAL, then WARNING, then UNKNOWN, then OK).
int RunCheck(const CheckContext& context, const std::vector<std::string>& args);

// The password: from the first line of passwordFile when it is not empty, else from the agent's
// configuration file configFile when that is not empty, else from JEV_PASSWORD. 1 with
// password; 0 with err.
int LoadPassword(const std::string& passwordFile, const std::string& configFile, String& password,
                 std::string& err);
