#include "jevq/check_result.h"

#include <ctime>
#include <mutex>

#include "jevq/request.h"
#include "jevq/state.h"
#include "jevq/target.h"
#include "protocol/jev_const.h"

namespace {

int DefaultProbeMs(const CheckOptions& opt, int share) {
  long long ms = opt.timeoutMs * 2 / 3 / (share > 0 ? share : 1);
  return static_cast<int>(ms < 100 ? 100 : ms);
}

std::string AgentName(const CheckOptions& opt) { return TargetText(opt.host, opt.port); }

long long AgeFromTime(const std::string& text, long long nowSec) {
  tm t = jevDecodeTime(FromStdString(Trimmed(text)));
  t.tm_mon -= 1;
  t.tm_year -= 1900;
  t.tm_isdst = -1;
  // mktime reads the time zone again on every call. The C library serialises that with a lock
  // of its own, which the thread checker cannot see; checks that run in parallel (the exporter's,
  // a fan-out's) take this one instead, so the zone is read one call at a time.
  static std::mutex mktimeMutex;
  std::lock_guard<std::mutex> lock(mktimeMutex);
  return nowSec - static_cast<long long>(std::mktime(&t));
}

}  // namespace

const char* StateName(PluginState s) {
  switch (s) {
    case PluginState::kOk:
      return "OK";
    case PluginState::kWarning:
      return "WARNING";
    case PluginState::kCritical:
      return "CRITICAL";
    case PluginState::kUnknown:
      break;
  }
  return "UNKNOWN";
}

PluginResult Unknown(const std::string& text) {
  PluginResult r;
  r.state = PluginState::kUnknown;
  r.text = text;
  return r;
}

Metric MakeMetric(const std::string& label, double value, const std::string& uom,
                  const std::string& min, const std::string& max, int decimals) {
  Metric m;
  m.label = label;
  m.value = value;
  m.uom = uom;
  m.min = min;
  m.max = max;
  m.decimals = decimals;
  return m;
}

ThresholdRange FixedRange(const char* text) {
  ThresholdRange r;
  std::string err;
  ParseRange(text, r, err);
  return r;
}

void ApplyThresholds(const CheckOptions& opt, PluginResult& r) {
  if (!r.metrics.empty()) {
    if (opt.warn.set || opt.crit.set) {
      r.metrics[0].warn = opt.warn;
      r.metrics[0].crit = opt.crit;
    }
  }
  for (const Metric& m : r.metrics) {
    PluginState s = PluginState::kOk;
    if (RangeAlerts(m.crit, m.value)) {
      s = PluginState::kCritical;
    } else if (RangeAlerts(m.warn, m.value)) {
      s = PluginState::kWarning;
    }
    if (static_cast<int>(s) > static_cast<int>(r.state)) r.state = s;
  }
}

CheckRequest BuildRequest(const CheckOptions& opt) {
  const Lines& a = opt.args;
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  const std::string& t = opt.test;
  if (t == "file") return {"TEST-FileExists", {arg(0), "", "", "", "", "", Flag(opt.macros)}};
  if (t == "count") {
    return {"TEST-CountFiles",
            {arg(0), opt.mask, Flag(opt.recursive), std::to_string(opt.countMode),
             std::to_string(opt.limit), "", "", "", "", "", Flag(opt.macros)}};
  }
  if (t == "foldersize") {
    return {"TEST-FolderSize", {arg(0), Flag(opt.recursive), "", "", "", "", "", Flag(opt.macros)}};
  }
  if (t == "crc") return {"TEST-FileCRC", {arg(0)}};
  if (t == "disk") return {"TEST-UNC", {arg(0)}};
  int maxAnswer = opt.maxAnswer >= 0 ? opt.maxAnswer : (opt.expectSet ? 8192 : 0);
  if (t == "tcp") {
    int probe = opt.probeTimeoutMs > 0 ? opt.probeTimeoutMs : DefaultProbeMs(opt, 1);
    return {"TEST-TCP",
            {arg(0), arg(1), std::to_string(probe), Encoded(Unescaped(opt.send)),
             std::to_string(maxAnswer)}};
  }
  if (t == "udp") {
    int probe = opt.probeTimeoutMs > 0 ? opt.probeTimeoutMs : DefaultProbeMs(opt, opt.attempts);
    return {"TEST-UDP",
            {arg(0), arg(1), std::to_string(probe), std::to_string(opt.attempts),
             Encoded(Unescaped(opt.send)), std::to_string(maxAnswer)}};
  }
  if (t == "process") return {"TEST-Process", {"", arg(0)}};
  if (t == "cpu") return {"TEST-CPU", {}};
  int programMs = opt.programTimeoutMs > 0 ? opt.programTimeoutMs : DefaultProbeMs(opt, 1);
  return {"TEST-ExternalPrg", {arg(0), "", "", std::to_string(programMs)}};
}

PluginResult NoReply(const CheckOptions& opt, ExchangeStatus status, const String& err) {
  if (status == ExchangeStatus::kClosedWithoutReply) {
    return Unknown("the agent at " + AgentName(opt) +
                   " closed the connection without a reply (wrong password or invalid request)");
  }
  std::string why = ToStdString(err);
  if (why.ends_with("timed out") || why == "Cannot connect: Timeout" ||
      why == "the check's time-out passed") {
    PluginResult r = Unknown("no reply from the agent at " + AgentName(opt) + " within " +
                             DurationText(opt.timeoutMs) + " (-t)");
    r.timedOut = true;
    return r;
  }
  return Unknown("no reply from the agent at " + AgentName(opt) + ": " +
                 (why.empty() ? "exchange failed" : why));
}

PluginResult Refused(const std::string& code, const Lines& lines) {
  std::string text = lines.empty() ? "" : Decoded(lines[0]);
  if (code == "600") return Unknown("the agent refuses the test (" + code + " " + text + ")");
  return Unknown("the agent answered " + code + (text.empty() ? "" : " " + text));
}

PluginResult Malformed(const std::string& command) {
  return Unknown("unexpected reply to " + command);
}

namespace {

PluginResult FileResult(const CheckOptions& opt, const std::string& code, const Lines& l,
                        long long nowSec) {
  if (code == "301") {
    PluginResult r;
    r.state = PluginState::kCritical;
    r.text = opt.args[0] + ": " + (l.empty() ? "not found" : Decoded(l[0]));
    return r;
  }
  long long size = 0;
  if (l.size() < 4 || !ToInteger(l[0], size) || Trimmed(l[2]).size() != 14) {
    return Malformed("TEST-FileExists");
  }
  long long age = AgeFromTime(l[2], nowSec);
  PluginResult r;
  r.state = PluginState::kOk;
  r.text =
      l[3] + ": " + std::to_string(size) + " bytes, modified " + std::to_string(age) + " s ago";
  Metric ageMetric = MakeMetric("age", static_cast<double>(age), "s");
  Metric sizeMetric = MakeMetric("size", static_cast<double>(size), "B", "0");
  r.metrics = opt.size ? std::vector<Metric>{sizeMetric, ageMetric}
                       : std::vector<Metric>{ageMetric, sizeMetric};
  return r;
}

// Replies whose first line is one number.
PluginResult NumberResult(const CheckOptions& opt, const std::string& command, const Lines& l) {
  double v = 0;
  if (l.empty() || !ToReal(l[0], v)) return Malformed(command);
  PluginResult r;
  r.state = PluginState::kOk;
  const std::string& t = opt.test;
  std::string what = opt.args.empty() ? "" : opt.args[0];
  if (t == "count") {
    static const char* const kWhat[] = {"files",
                                        "files older than the limit",
                                        "files newer than the limit",
                                        "files bigger than the limit",
                                        "files smaller than the limit",
                                        "sub-folders"};
    r.text = ValueText(v, 0) + " " + kWhat[opt.countMode] + " in " + what;
    r.metrics = {MakeMetric("files", v, "", "0")};
  } else if (t == "foldersize") {
    r.text = what + ": " + ValueText(v, 0) + " bytes";
    r.metrics = {MakeMetric("size", v, "B", "0")};
  } else if (t == "process") {
    r.text = ValueText(v, 0) + " processes named " + what;
    r.metrics = {MakeMetric("processes", v, "", "0")};
  } else if (t == "cpu") {
    r.text = "CPU usage " + ValueText(v, 2) + "%";
    r.metrics = {MakeMetric("cpu", v, "%", "0", "100", 2)};
  } else {
    r.text = what + " exited with code " + ValueText(v, 0);
    r.metrics = {MakeMetric("exitcode", v, "")};
    if (!opt.warn.set && !opt.crit.set) r.metrics[0].crit = FixedRange("0");
  }
  return r;
}

PluginResult DiskResult(const CheckOptions& opt, const Lines& l) {
  long long total = 0, free = 0, available = 0;
  if (l.size() < 3 || !ToInteger(l[0], total) || !ToInteger(l[1], free) ||
      !ToInteger(l[2], available) || total <= 0) {
    return Malformed("TEST-UNC");
  }
  double percent = static_cast<double>(available) * 100.0 / static_cast<double>(total);
  PluginResult r;
  r.state = PluginState::kOk;
  r.text = opt.args[0] + ": " + ValueText(percent, 1) + "% available (" +
           std::to_string(available) + " of " + std::to_string(total) + " bytes)";
  Metric pct = MakeMetric("available", percent, "%", "0", "100", 2);
  Metric bytes = MakeMetric("available_bytes", static_cast<double>(available), "B", "0",
                            std::to_string(total));
  r.metrics = opt.bytes ? std::vector<Metric>{bytes, pct} : std::vector<Metric>{pct, bytes};
  return r;
}

PluginResult ProbeResult(const CheckOptions& opt, const std::string& code, const Lines& l) {
  std::string target = (opt.args.size() > 1 ? opt.args[0] + ":" + opt.args[1] : "");
  std::string proto = opt.test == "tcp" ? "TCP" : "UDP";
  if (code == "301") {
    std::string err = l.empty() ? "" : l[0];
    long long socketCode = 0;
    if (l.size() > 1) ToInteger(l[1], socketCode);
    PluginResult r;
    // A name that does not resolve is a fault of the check's definition, not of the service.
    r.state = socketCode == -2 ? PluginState::kUnknown : PluginState::kCritical;
    r.text = proto + " " + target + ": " + err;
    return r;
  }
  long long ms = 0;
  if (l.empty() || !ToInteger(l[0], ms)) return Malformed("TEST-" + proto);
  std::string answer = l.size() > 1 ? Decoded(l[1]) : "";
  PluginResult r;
  r.state = PluginState::kOk;
  r.text = proto + " " + target + " answered in " + std::to_string(ms) + " ms";
  std::string want = Unescaped(opt.expect);
  if (opt.expectSet && answer.find(want) == std::string::npos) {
    r.state = PluginState::kCritical;
    r.text += ", but without the expected text; answer: " + answer.substr(0, 200);
  }
  r.metrics = {MakeMetric("time", static_cast<double>(ms), "ms", "0")};
  return r;
}

}  // namespace

PluginResult InterpretReply(const CheckOptions& opt, const std::string& command,
                            const std::string& code, const Lines& l, long long nowSec) {
  const std::string& t = opt.test;
  if (t == "file" && code == "301") return FileResult(opt, code, l, nowSec);
  if ((t == "tcp" || t == "udp") && code == "301") return ProbeResult(opt, code, l);
  if (code != "200") return Refused(code, l);
  if (t == "file") return FileResult(opt, code, l, nowSec);
  if (t == "disk") return DiskResult(opt, l);
  if (t == "tcp" || t == "udp") return ProbeResult(opt, code, l);
  return NumberResult(opt, command, l);
}

int RemainingMs(long long deadlineMs) {
  long long left = deadlineMs - SteadyNowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

int ExchangeLines(const CheckOptions& opt, const CheckExchange& exchange, const CheckRequest& req,
                  long long deadlineMs, Lines& lines, PluginResult& failure, std::string* code) {
  ClientReply reply;
  String err;
  lines.clear();
  failure = PluginResult{};
  ExchangeStatus status = exchange(req.command, req.params, RemainingMs(deadlineMs), reply, err);
  if (status != ExchangeStatus::kReplyReceived) {
    failure = NoReply(opt, status, err);
    return 0;
  }
  lines = ReplyLines(reply);
  std::string replyCode = ToStdString(reply.code);
  if (code != nullptr) *code = replyCode;
  if (replyCode == "200") return 1;
  failure = Refused(replyCode, lines);
  return 0;
}

std::string FormatResult(const CheckOptions& opt, const PluginResult& result) {
  std::string name = opt.test;
  for (char& c : name) c = UpCase(c);
  std::string line = "JEV " + name + " " + StateName(result.state) + " - " + ForOutput(result.text);
  std::string perf;
  for (const Metric& m : result.metrics) {
    std::string item = m.label + "=" + ValueText(m.value, m.decimals) + m.uom + ";" + m.warn.text +
                       ";" + m.crit.text + ";" + m.min + ";" + m.max;
    while (item.back() == ';') item.pop_back();
    perf += (perf.empty() ? "" : " ") + item;
  }
  if (!perf.empty()) line += " | " + perf;
  return line;
}
