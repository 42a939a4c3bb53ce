#include "jevq/check.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "crypto/twofish.h"
#include "jevq/state.h"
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
  if (r.state != PluginState::kUnknown) ApplyThresholds(opt, r);
  return r;
}

PluginResult RunCheckOnAgent(const CheckOptions& opt, const String& password) {
  long long deadlineMs = SteadyNowMs() + static_cast<long long>(opt.timeoutSec) * 1000;
  CheckExchange exchange = [&](const std::string& command, const Lines& params, int timeoutMs,
                               ClientReply& reply, String& err) {
    if (timeoutMs <= 0) {
      err = "the check's time-out passed";
      return ExchangeStatus::kFailed;
    }
    TStrList list;
    for (const std::string& p : params) list.Add(FromStdString(p));
    String text = ComposeRequestText(FromStdString(command), list);
    return ExchangeRequest(opt.host.c_str(), opt.port, password, text, timeoutMs, reply, err);
  };
  return RunCheckWith(opt, exchange, deadlineMs, static_cast<long long>(std::time(nullptr)));
}

int LoadPassword(const std::string& passwordFile, String& password, std::string& err) {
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
  const char* env = std::getenv("JEV_PASSWORD");
  if (env == nullptr) {
    err = "no password: set JEV_PASSWORD or use --password-file FILE";
    return 0;
  }
  password = env;
  return 1;
}

int RunCheck(const std::string& host, int port, const std::string& passwordFile,
             const std::vector<std::string>& args) {
  CheckOptions opt;
  opt.host = host;
  opt.port = port;
  opt.passwordFile = passwordFile;
  std::string err;
  if (!ParseCheckArguments(args, opt, err)) {
    std::printf("JEV UNKNOWN - %s (see 'jevq check --help')\n", ForOutput(err).c_str());
    return static_cast<int>(PluginState::kUnknown);
  }
  if (opt.help) {
    std::fputs(kCheckUsage, stdout);
    return 0;
  }
  PluginResult result;
  String password;
  if (!LoadPassword(opt.passwordFile, password, err)) {
    result = Unknown(err);
  } else {
    Twofish_initialise();
    result = RunCheckOnAgent(opt, password);
  }
  if (opt.value) {
    if (result.metrics.empty()) {
      std::fprintf(stderr, "jevq: %s\n", ForOutput(result.text).c_str());
      return static_cast<int>(PluginState::kUnknown);
    }
    const Metric& m = result.metrics[0];
    std::printf("%s\n", ValueText(m.value, m.decimals).c_str());
    return 0;
  }
  std::printf("%s\n", FormatResult(opt, result).c_str());
  return static_cast<int>(result.state);
}
