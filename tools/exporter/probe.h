// One probe: the checks of a module run in parallel against one agent, their results turned
// into metric families. The state of the log and CRC checks is kept under the state folder,
// one sub-folder per module.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "exposition.h"
#include "jevq/check_result.h"
#include "modules.h"
#include "protocol/client.h"

// One request to the agent at host:port, within timeoutMs.
using AgentExchange = std::function<ExchangeStatus(
    const std::string& host, int port, const String& password, const std::string& command,
    const std::vector<std::string>& params, int timeoutMs, ClientReply& reply, String& err)>;

// The real exchange over TCP.
AgentExchange NetworkExchange();

// The running totals of the log checks' matches, kept in the state folder so that the counters
// only grow, across scrapes and across restarts of the exporter.
class LogTotals {
 public:
  // Adds matches to the total of identity in dir and returns the new total in total. 1, or 0
  // with err when the total cannot be read or saved.
  int Add(const std::string& dir, const std::string& identity, long long matches, long long& total,
          std::string& err);

 private:
  std::mutex mutex_;
  std::map<std::string, long long> totals_;  // guarded by mutex_
};

struct ProbeTarget {
  std::string host;
  int port = 0;
  String password;
  long long deadlineMs = 0;  // on the SteadyNowMs() clock
  std::string stateDir;      // the exporter's state folder
};

struct ProbeOutcome {
  bool success = false;              // every request got a reply from the agent
  std::vector<std::string> reasons;  // the failure reason of each failed check
  double seconds = 0;
};

// Runs module against target and adds every series to out, jev_probe_success and
// jev_probe_duration_seconds included.
ProbeOutcome RunProbe(const Module& module, const ProbeTarget& target,
                      const AgentExchange& exchange, LogTotals& totals, MetricSet& out);
