// The option rules of jevq check: which tests exist, how many arguments each takes, which
// options apply to which test and the limits of their values; the command line becomes a
// CheckOptions record.
#pragma once

#include <string>
#include <vector>

#include "jevq/ranges.h"

// The plugin states as their names: OK, WARNING, CRITICAL, UNKNOWN (any letter case) or 0 to 3.
// -1 for anything else.
int ParseStateName(const std::string& text);

// The parsed command line of one check.
struct CheckOptions {
  std::string test;               // the friendly name: file, count, log, ...
  std::vector<std::string> args;  // its positional arguments
  std::string host = "127.0.0.1";
  int port = 1055;
  std::string hostsFile;  // --hosts: one agent per line instead of host
  int parallel = 64;      // checks at a time with several agents
  long long timeoutMs = 10000;
  std::string configFile;  // --config: the password from the agent's configuration file
  std::string passwordFile;
  ThresholdRange warn;
  ThresholdRange crit;
  bool value = false;
  std::string stateDir;
  bool macros = false;
  bool size = false;   // file: thresholds on the size instead of the age
  bool bytes = false;  // disk: thresholds on available bytes instead of percent
  std::string mask = "*";
  bool recursive = false;
  int countMode = 0;
  long long limit = 0;
  std::string expect;  // crc: the expected CRC; tcp, udp: text the answer must hold
  bool expectSet = false;
  bool changed = false;
  std::string send;
  int probeTimeoutMs = 0;  // 0: derived from the check's time-out
  int maxAnswer = -1;      // -1: 0 without --expect, 8192 with it
  int attempts = 1;
  int programTimeoutMs = 0;  // 0: derived from the check's time-out
  std::string search;
  bool expr = false;
  std::string search2;
  bool expr2 = false;
  bool useSecond = false;
  bool caseSensitive = false;
  bool wholeWord = false;
  bool warnOnly = false;  // log, crc: a finding gives WARNING instead of CRITICAL
  int timeoutState = 3;   // the plugin state of a check whose time-out passed (default UNKNOWN)
  bool json = false;      // the result as a JSON object
  bool verbose = false;   // -v: the requests and their timing on stderr
  bool readAll = false;
  bool help = false;
};

// Parses the arguments after "check". 1 with opt filled (opt.help set for --help); 0 with err.
int ParseCheckArguments(const std::vector<std::string>& args, CheckOptions& opt, std::string& err);

// The help text of "jevq check".
extern const char kCheckUsage[];
