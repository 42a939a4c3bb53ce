// jevq check: runs one agent test and reports it the way monitoring servers expect of a check
// plugin: one line "JEV <TEST> <STATE> - text | perfdata" and the exit status 0 (OK),
// 1 (WARNING), 2 (CRITICAL) or 3 (UNKNOWN); or, with --value, only the number.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "protocol/client.h"
#include "ranges.h"

enum class PluginState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// One number of a result, printed as performance data.
struct Metric {
  std::string label;
  double value = 0;
  int decimals = 0;
  std::string uom;
  ThresholdRange warn;
  ThresholdRange crit;
  std::string min;
  std::string max;
};

struct PluginResult {
  PluginState state = PluginState::kUnknown;
  std::string text;
  // The first metric is the number that -w, -c and --value apply to; empty when the check
  // produced no number (an UNKNOWN result).
  std::vector<Metric> metrics;
};

// The parsed command line of one check.
struct CheckOptions {
  std::string test;               // the friendly name: file, count, log, ...
  std::vector<std::string> args;  // its positional arguments
  std::string host = "127.0.0.1";
  int port = 1055;
  int timeoutSec = 10;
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
  bool warning = false;  // log, crc: a finding gives WARNING instead of CRITICAL
  bool readAll = false;
  bool help = false;
};

// Parses the arguments after "check". 1 with opt filled (opt.help set for --help); 0 with err.
int ParseCheckArguments(const std::vector<std::string>& args, CheckOptions& opt, std::string& err);

// One request to the agent: command word, parameter lines and time-out; returns the exchange
// status with the reply or the error text.
using CheckExchange =
    std::function<ExchangeStatus(const std::string& command, const std::vector<std::string>& params,
                                 int timeoutMs, ClientReply& reply, String& err)>;

// Runs the check described by opt through exchange, every request within deadlineMs
// (SteadyNowMs() time base). nowSec is the wall-clock time that file ages are measured from.
PluginResult RunCheckWith(const CheckOptions& opt, const CheckExchange& exchange,
                          long long deadlineMs, long long nowSec);

// The plugin output line (without line break) and the exit status of result.
std::string FormatResult(const CheckOptions& opt, const PluginResult& result);

// The whole "jevq check" command: parses args, reads the password (passwordFile, else
// JEV_PASSWORD), runs the check against the agent and prints the result. host, port and
// passwordFile are the values given before "check"; options after it override them. Returns
// the exit status.
int RunCheck(const std::string& host, int port, const std::string& passwordFile,
             const std::vector<std::string>& args);

// The password from the first line of passwordFile when it is not empty, else from
// JEV_PASSWORD. 1 with password; 0 with err.
int LoadPassword(const std::string& passwordFile, String& password, std::string& err);

// The help text of "jevq check".
extern const char kCheckUsage[];
