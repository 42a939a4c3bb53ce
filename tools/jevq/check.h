// jevq check: runs one agent test and reports it the way monitoring servers expect of a check
// plugin: one line "JEV <TEST> <STATE> - text | perfdata" and the exit status 0 (OK),
// 1 (WARNING), 2 (CRITICAL) or 3 (UNKNOWN); or, with --value, only the number. The option rules
// are in check_options.h, the reply-to-result mapping in check_result.h, the checks that keep
// state in watch.h; this unit runs a check against an agent.
#pragma once

#include <string>
#include <vector>

#include "jevq/check_options.h"
#include "jevq/check_result.h"

// Runs the check described by opt through exchange, every request within deadlineMs
// (SteadyNowMs() time base). nowSec is the wall-clock time that file ages are measured from.
PluginResult RunCheckWith(const CheckOptions& opt, const CheckExchange& exchange,
                          long long deadlineMs, long long nowSec);

// Runs the check described by opt against the agent at opt.host:opt.port with password, within
// opt.timeoutSec, and returns the result without printing anything. The program has run
// Twofish_initialise() once before.
PluginResult RunCheckOnAgent(const CheckOptions& opt, const String& password);

// The whole "jevq check" command: parses args, reads the password (passwordFile, else
// JEV_PASSWORD), runs the check against the agent and prints the result. host, port and
// passwordFile are the values given before "check"; options after it override them. Returns
// the exit status.
int RunCheck(const std::string& host, int port, const std::string& passwordFile,
             const std::vector<std::string>& args);

// The password from the first line of passwordFile when it is not empty, else from
// JEV_PASSWORD. 1 with password; 0 with err.
int LoadPassword(const std::string& passwordFile, String& password, std::string& err);
