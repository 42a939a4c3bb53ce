// The reply-to-result mapping of jevq check: the request each test sends, and how the agent's
// reply (or its absence) becomes a plugin result with a state, a text and performance data.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "jevq/check_options.h"
#include "jevq/check_text.h"
#include "jevq/ranges.h"
#include "protocol/client.h"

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
  bool timedOut = false;  // UNKNOWN because the time-out passed (--timeout-state applies)
};

// One request to the agent: command word, parameter lines and time-out; returns the exchange
// status with the reply or the error text.
using CheckExchange =
    std::function<ExchangeStatus(const std::string& command, const std::vector<std::string>& params,
                                 int timeoutMs, ClientReply& reply, String& err)>;

// A request: the command word and its parameter lines.
struct CheckRequest {
  std::string command;
  Lines params;
};

// The request of every test but log (whose requests carry the bookmark, see watch.h).
CheckRequest BuildRequest(const CheckOptions& opt);

// The result of a 200 reply, or of a 301 that the test reads as a finding (a missing file, a
// failed probe); any other code is UNKNOWN with the agent's text. lines are the reply's lines
// after the code; nowSec is the wall-clock time file ages are measured from.
PluginResult InterpretReply(const CheckOptions& opt, const std::string& command,
                            const std::string& code, const Lines& lines, long long nowSec);

// UNKNOWN with text.
PluginResult Unknown(const std::string& text);
// UNKNOWN for an exchange that brought no reply.
PluginResult NoReply(const CheckOptions& opt, ExchangeStatus status, const String& err);
// UNKNOWN for a reply whose code is not 200: the code and the reply's text.
PluginResult Refused(const std::string& code, const Lines& lines);
// UNKNOWN for a reply that does not have the lines the command promises.
PluginResult Malformed(const std::string& command);

// One metric of a result.
Metric MakeMetric(const std::string& label, double value, const std::string& uom,
                  const std::string& min = "", const std::string& max = "", int decimals = 0);
// A threshold range from a text known to be valid.
ThresholdRange FixedRange(const char* text);

// Puts the command line's thresholds on the first metric and raises the state by every
// metric's thresholds.
void ApplyThresholds(const CheckOptions& opt, PluginResult& r);

// Milliseconds left until deadlineMs (SteadyNowMs() time base), 0 once it has passed.
int RemainingMs(long long deadlineMs);

// One request through exchange; 1 with the reply's lines for a 200 reply, else 0 with failure
// set to the UNKNOWN result that tells why (code, when given, receives the reply's code).
int ExchangeLines(const CheckOptions& opt, const CheckExchange& exchange, const CheckRequest& req,
                  long long deadlineMs, Lines& lines, PluginResult& failure,
                  std::string* code = nullptr);

// OK, WARNING, CRITICAL or UNKNOWN.
const char* StateName(PluginState s);

// The plugin output line (without line break).
std::string FormatResult(const CheckOptions& opt, const PluginResult& result);
