#include "jevq/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "config/settings.h"
#include "crypto/twofish.h"
#include "jevq/reply_output.h"
#include "jevq/request.h"
#include "jevq/state.h"
#include "jevq/target.h"
#include "jevq/watch.h"

PluginResult RunCheckWith(const CheckOptions& opt, const CheckExchange& exchange,
                          long long deadlineMs, long long nowSec) {
  PluginResult r;
  if (opt.test == "log") {
    r = LogCheck(opt, exchange, deadlineMs);
  } else if (opt.test == "crc") {
    r = CrcCheck(opt, exchange, deadlineMs);
  } else {
    CheckRequest req = BuildRequest(opt);
    ClientReply reply;
    String err;
    ExchangeStatus status = exchange(req.command, req.params, RemainingMs(deadlineMs), reply, err);
    if (status != ExchangeStatus::kReplyReceived) return NoReply(opt, status, err);
    r = InterpretReply(opt, req.command, ToStdString(reply.code), ReplyLines(reply), nowSec);
  }
  if (r.timedOut) r.state = static_cast<PluginState>(opt.timeoutState);
  if (r.state != PluginState::kUnknown && !r.timedOut) ApplyThresholds(opt, r);
  return r;
}

PluginResult RunCheckOnAgent(const CheckOptions& opt, const String& password) {
  long long deadlineMs = SteadyNowMs() + opt.timeoutMs;
  CheckExchange exchange = [&](const std::string& command, const Lines& params, int timeoutMs,
                               ClientReply& reply, String& err) {
    if (timeoutMs <= 0) {
      err = "the check's time-out passed";
      return ExchangeStatus::kFailed;
    }
    TStrList list;
    for (const std::string& p : params) list.Add(FromStdString(p));
    String text = ComposeRequestText(FromStdString(command), list);
    if (opt.verbose) {
      std::string shown = "jevq: to " + TargetText(opt.host, opt.port) +
                          ", password ********, request:\n  " + command + "\n";
      for (const std::string& p : params) shown += "  " + p + "\n";
      std::fputs(shown.c_str(), stderr);
    }
    long long start = SteadyNowMs();
    ExchangeStatus status =
        ExchangeRequest(opt.host.c_str(), opt.port, password, text, timeoutMs, reply, err);
    if (opt.verbose) {
      std::fprintf(stderr, "jevq: exchange took %lld ms\n", SteadyNowMs() - start);
    }
    return status;
  };
  return RunCheckWith(opt, exchange, deadlineMs, static_cast<long long>(std::time(nullptr)));
}

nlohmann::json ResultJson(const CheckOptions& opt, const PluginResult& result) {
  nlohmann::json perf = nlohmann::json::array();
  for (const Metric& m : result.metrics) {
    nlohmann::json item = {{"label", m.label}, {"value", m.value}, {"uom", m.uom}};
    item["warn"] = m.warn.text;
    item["crit"] = m.crit.text;
    item["min"] = m.min;
    item["max"] = m.max;
    perf.push_back(item);
  }
  return {{"host", opt.host},
          {"port", opt.port},
          {"test", opt.test},
          {"state", StateName(result.state)},
          {"exit", static_cast<int>(result.state)},
          {"text", result.text},
          {"perfdata", perf}};
}

int LoadPassword(const std::string& passwordFile, const std::string& configFile, String& password,
                 std::string& err) {
  err.clear();
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile, std::ios::binary);
    if (!in) {
      err = "cannot read password file '" + passwordFile + "'";
      return 0;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = FromStdString(line);
    return 1;
  }
  if (!configFile.empty()) {
    // Read as the agent reads it, so the password is the one the agent uses.
    if (access(configFile.c_str(), R_OK) != 0) {
      err = "cannot read the configuration file '" + configFile + "' (" + std::strerror(errno) +
            "; it is readable by root only)";
      return 0;
    }
    TJEVSettings settings;
    std::snprintf(settings.cfgPath, sizeof(settings.cfgPath), "%s", configFile.c_str());
    String loadErr;
    if (!settings.LoadOptions(loadErr) || settings.password.Length() == 0) {
      err = "no password from the configuration file '" + configFile +
            "': " + Trimmed(ToStdString(loadErr));
      return 0;
    }
    password = settings.password;
    return 1;
  }
  const char* env = std::getenv("JEV_PASSWORD");
  if (env == nullptr) {
    err = "no password: set JEV_PASSWORD or use --password-file FILE or --config FILE";
    return 0;
  }
  password = env;
  return 1;
}

namespace {

// The order of severity across agents: CRITICAL, WARNING, UNKNOWN, OK.
int Severity(PluginState s) {
  switch (s) {
    case PluginState::kCritical:
      return 3;
    case PluginState::kWarning:
      return 2;
    case PluginState::kUnknown:
      return 1;
    case PluginState::kOk:
      break;
  }
  return 0;
}

// One agent's output: the plugin line, the number alone (--value) or the JSON object.
std::string ResultText(const CheckOptions& opt, const PluginResult& result) {
  if (opt.json) return JsonLine(ResultJson(opt, result));
  if (!opt.value) return FormatResult(opt, result);
  if (result.metrics.empty()) return "";
  return ValueText(result.metrics[0].value, result.metrics[0].decimals);
}

}  // namespace

int RunCheck(const CheckContext& context, const std::vector<std::string>& args) {
  CheckOptions opt;
  opt.host = context.hostList;
  opt.hostsFile = context.hostsFile;
  opt.port = context.port;
  opt.passwordFile = context.passwordFile;
  opt.configFile = context.configFile;
  std::string err;
  if (!ParseCheckArguments(args, opt, err)) {
    std::printf("JEV UNKNOWN - %s (see 'jevq check --help')\n", ForOutput(err).c_str());
    return static_cast<int>(PluginState::kUnknown);
  }
  if (opt.help) {
    std::fputs(kCheckUsage, stdout);
    return 0;
  }
  std::vector<AgentAddress> agents;
  bool listed = !opt.hostsFile.empty();
  if (listed ? !ReadHostsFile(opt.hostsFile, opt.port, agents, err)
             : !ParseHostList(opt.host, opt.port, agents, err)) {
    std::printf("JEV UNKNOWN - %s (see 'jevq check --help')\n", ForOutput(err).c_str());
    return static_cast<int>(PluginState::kUnknown);
  }
  bool several = listed || agents.size() > 1;
  String password;
  bool havePassword = LoadPassword(opt.passwordFile, opt.configFile, password, err) != 0;
  if (havePassword) Twofish_initialise();
  std::vector<CheckOptions> perAgent(agents.size(), opt);
  std::vector<PluginResult> results(agents.size());
  ForEachInParallel(agents.size(), opt.parallel, [&](size_t i) {
    perAgent[i].host = agents[i].host;
    perAgent[i].port = agents[i].port;
    results[i] = havePassword ? RunCheckOnAgent(perAgent[i], password) : Unknown(err);
  });
  PluginState worst = PluginState::kOk;
  bool missing = false;  // --value: an agent gave no number
  for (size_t i = 0; i < agents.size(); ++i) {
    const PluginResult& result = results[i];
    if (Severity(result.state) > Severity(worst)) worst = result.state;
    std::string text = ResultText(perAgent[i], result);
    if (opt.value && result.metrics.empty()) {
      std::fprintf(stderr, "jevq: %s%s\n", several ? (agents[i].Text() + ": ").c_str() : "",
                   ForOutput(result.text).c_str());
      missing = true;
      continue;
    }
    if (several && !opt.json) text = agents[i].Text() + ": " + text;
    std::printf("%s\n", text.c_str());
  }
  if (opt.value) return static_cast<int>(missing ? PluginState::kUnknown : PluginState::kOk);
  return static_cast<int>(worst);
}
