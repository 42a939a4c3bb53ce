#include "probe.h"

#include <ctime>
#include <thread>

#include "jevq/check.h"
#include "jevq/check_text.h"
#include "jevq/state.h"

namespace {

// What the requests of one check brought, beside the check's own result.
struct CheckRun {
  PluginResult result;
  bool exchanged = false;
  ExchangeStatus lastStatus = ExchangeStatus::kReplyReceived;
  std::string lastCode;
  Lines lastLines;  // the last reply's lines after the code
  bool timedOut = false;
};

// The exchange of one check: the real one, recording what the last request brought.
CheckExchange Recording(const AgentExchange& exchange, const ProbeTarget& target,
                        long long deadlineMs, CheckRun& run) {
  return [&exchange, &target, deadlineMs, &run](const std::string& command, const Lines& params,
                                                int timeoutMs, ClientReply& reply, String& err) {
    run.exchanged = true;
    if (timeoutMs <= 0) {
      err = "the probe's time-out passed";
      run.timedOut = true;
      run.lastStatus = ExchangeStatus::kFailed;
      return ExchangeStatus::kFailed;
    }
    ExchangeStatus status =
        exchange(target.host, target.port, target.password, command, params, timeoutMs, reply, err);
    run.lastStatus = status;
    bool replied = status == ExchangeStatus::kReplyReceived;
    run.lastCode = replied ? ToStdString(reply.code) : "";
    run.lastLines = replied ? ReplyLines(reply) : Lines();
    if (status == ExchangeStatus::kFailed && SteadyNowMs() >= deadlineMs) run.timedOut = true;
    return status;
  };
}

bool TransportFailure(const std::string& reason) {
  return reason == "timeout" || reason == "unreachable" || reason == "closed_without_reply";
}

// The short reason of a check without a value, or "" when the check succeeded.
std::string FailureReason(const ModuleCheck& moduleCheck, const CheckRun& run) {
  const CheckOptions& opt = moduleCheck.options;
  const PluginResult& r = run.result;
  if (!r.metrics.empty()) {
    if (opt.expectSet && r.state != PluginState::kOk) {
      return opt.test == "crc" ? "unexpected_crc" : "unexpected_answer";
    }
    return "";
  }
  if (run.timedOut) return "timeout";
  if (!run.exchanged) return "state";
  if (run.lastStatus == ExchangeStatus::kClosedWithoutReply) return "closed_without_reply";
  if (run.lastStatus == ExchangeStatus::kFailed) return "unreachable";
  const std::string& code = run.lastCode;
  if (code == "600") return "disabled_on_agent";
  if (code == "500") return "unsupported";
  if (code == "501") return "bad_parameter";
  if (code == "301") {
    bool missing =
        opt.test == "file" || (!run.lastLines.empty() && run.lastLines[0] == "File does not exist");
    return missing ? "not_found" : "failed";
  }
  if (code != "200") return "agent_error";
  return r.text.starts_with("unexpected reply") ? "malformed_reply" : "state";
}

const Metric* Find(const PluginResult& r, const std::string& label) {
  for (const Metric& m : r.metrics) {
    if (m.label == label) return &m;
  }
  return nullptr;
}

std::string Arg(const CheckOptions& opt, size_t i) {
  return i < opt.args.size() ? opt.args[i] : std::string();
}

// The log check's search as a label: the text, or "expr:" and the expression.
std::string SearchLabel(bool expr, const std::string& text) { return expr ? "expr:" + text : text; }

std::string LogIdentity(const ProbeTarget& target, const ModuleCheck& moduleCheck) {
  const CheckOptions& opt = moduleCheck.options;
  return target.host + "\n" + std::to_string(target.port) + "\n" + moduleCheck.name + "\n" +
         Arg(opt, 0) + "\n" + SearchLabel(opt.expr, opt.search) + "\n" +
         (opt.useSecond ? SearchLabel(opt.expr2, opt.search2) : "");
}

void AddCheckMetrics(const ModuleCheck& moduleCheck, const CheckRun& run, const ProbeTarget& target,
                     const std::string& dir, LogTotals& totals, MetricSet& out,
                     std::string& reason) {
  const CheckOptions& opt = moduleCheck.options;
  const PluginResult& r = run.result;
  const std::string& name = moduleCheck.name;
  const std::string path = Arg(opt, 0);
  auto value = [&](const char* label) -> const Metric* { return Find(r, label); };
  const std::string& t = opt.test;
  if (reason.empty() || !r.metrics.empty()) {
    if (t == "file") {
      if (const Metric* m = value("age")) {
        out.AddGauge("jev_file_age_seconds", "Seconds since the file was last modified.",
                     {{"check", name}, {"path", path}}, m->value);
      }
      if (const Metric* m = value("size")) {
        out.AddGauge("jev_file_size_bytes", "Size of the file.", {{"check", name}, {"path", path}},
                     m->value);
      }
    } else if (t == "count") {
      if (const Metric* m = value("files")) {
        out.AddGauge("jev_files", "Number of files in the folder that qualify.",
                     {{"check", name}, {"folder", path}, {"mask", opt.mask}}, m->value);
      }
    } else if (t == "foldersize") {
      if (const Metric* m = value("size")) {
        out.AddGauge("jev_folder_size_bytes", "Total size of the files in the folder.",
                     {{"check", name}, {"path", path}}, m->value);
      }
    } else if (t == "crc") {
      if (const Metric* m = value("crc")) {
        out.AddGauge("jev_file_crc", "CRC-32 of the file's contents.",
                     {{"check", name}, {"path", path}}, m->value);
        if (opt.changed) {
          out.AddGauge("jev_file_changed",
                       "1 when the file's CRC-32 differs from the previous scrape's.",
                       {{"check", name}, {"path", path}}, r.state == PluginState::kOk ? 0 : 1);
        }
      }
    } else if (t == "disk") {
      if (const Metric* m = value("available_bytes")) {
        out.AddGauge("jev_filesystem_avail_bytes",
                     "Bytes of the file system available to unprivileged users.",
                     {{"check", name}, {"path", path}}, m->value);
        out.AddGauge("jev_filesystem_size_bytes", "Total size of the file system.",
                     {{"check", name}, {"path", path}}, std::strtod(m->max.c_str(), nullptr));
      }
    } else if (t == "tcp" || t == "udp") {
      if (const Metric* m = value("time")) {
        out.AddGauge("jev_" + t + "_answer_seconds",
                     t == "tcp" ? "Seconds the TCP service took to answer the agent."
                                : "Seconds the UDP service took to answer the agent.",
                     {{"check", name}, {"target", Arg(opt, 0) + ":" + Arg(opt, 1)}},
                     m->value / 1000.0);
      }
    } else if (t == "process") {
      if (const Metric* m = value("processes")) {
        out.AddGauge("jev_processes", "Number of processes with the name.",
                     {{"check", name}, {"name", path}}, m->value);
      }
    } else if (t == "cpu") {
      if (const Metric* m = value("cpu")) {
        out.AddGauge("jev_cpu_usage_ratio", "CPU usage of the host, 0 to 1.", {{"check", name}},
                     m->value / 100.0);
      }
    } else if (t == "program") {
      if (const Metric* m = value("exitcode")) {
        out.AddGauge("jev_program_exit_code", "Exit code of the program the agent ran.",
                     {{"check", name}, {"command", path}}, m->value);
      }
    } else if (t == "log") {
      const Metric* m1 = value("matches");
      const Metric* m2 = value("matches2");
      std::string err;
      long long total1 = 0, total2 = 0;
      std::string id = LogIdentity(target, moduleCheck);
      if (m1 != nullptr &&
          (!totals.Add(dir, id + "\n1", static_cast<long long>(m1->value), total1, err) ||
           (m2 != nullptr &&
            !totals.Add(dir, id + "\n2", static_cast<long long>(m2->value), total2, err)))) {
        reason = "state";
        return;
      }
      const char* help = "Lines matching the search appended to the log, counted by the exporter.";
      if (m1 != nullptr) {
        out.AddCounter(
            "jev_log_matches", help,
            {{"check", name}, {"path", path}, {"search", SearchLabel(opt.expr, opt.search)}},
            static_cast<double>(total1));
      }
      if (m2 != nullptr) {
        out.AddCounter(
            "jev_log_matches", help,
            {{"check", name}, {"path", path}, {"search", SearchLabel(opt.expr2, opt.search2)}},
            static_cast<double>(total2));
      }
    }
  }
}

void AddCheckSuccess(const std::string& name, const std::string& reason, MetricSet& out) {
  Labels labels = {{"check", name}};
  if (!reason.empty()) labels.emplace_back("reason", reason);
  out.AddGauge("jev_check_success",
               "1 when the check gave its values; 0 with the reason when it did not.",
               std::move(labels), reason.empty() ? 1 : 0);
}

std::string InfoValue(const Lines& lines, const std::string& name) {
  for (const std::string& l : lines) {
    if (l.size() > name.size() && l.compare(0, name.size(), name) == 0 && l[name.size()] == '=') {
      return l.substr(name.size() + 1);
    }
  }
  return "";
}

// GetInfo: the agent's identity and connection counters.
std::string RunInfo(const AgentExchange& exchange, const ProbeTarget& target, MetricSet& out) {
  CheckRun run;
  CheckExchange ask = Recording(exchange, target, target.deadlineMs, run);
  ClientReply reply;
  String err;
  long long left = target.deadlineMs - SteadyNowMs();
  ask("GetInfo", {}, left > 0 ? static_cast<int>(left) : 0, reply, err);
  if (run.timedOut) return "timeout";
  if (run.lastStatus == ExchangeStatus::kClosedWithoutReply) return "closed_without_reply";
  if (run.lastStatus == ExchangeStatus::kFailed) return "unreachable";
  if (run.lastCode != "200") return "agent_error";
  const Lines& l = run.lastLines;
  std::string opened = InfoValue(l, "OpenedConnections");
  std::string failed = InfoValue(l, "FailedConnections");
  std::string active = InfoValue(l, "ActiveConnections");
  if (opened.empty() || failed.empty() || active.empty()) return "malformed_reply";
  out.AddGauge(
      "jev_agent_info", "The agent's version and host name; the value is always 1.",
      {{"agent_version", InfoValue(l, "AgentVersion")}, {"host", InfoValue(l, "HostName")}}, 1);
  out.AddCounter("jev_agent_connections_opened", "Connections the agent served since it started.",
                 {}, std::strtod(opened.c_str(), nullptr));
  out.AddCounter("jev_agent_connections_refused",
                 "Connections the agent's address filter refused since it started.", {},
                 std::strtod(failed.c_str(), nullptr));
  out.AddGauge("jev_agent_connections_active",
               "Connections the agent was serving, the exporter's own included.", {},
               std::strtod(active.c_str(), nullptr));
  return "";
}

}  // namespace

AgentExchange NetworkExchange() {
  return [](const std::string& host, int port, const String& password, const std::string& command,
            const Lines& params, int timeoutMs, ClientReply& reply, String& err) {
    TStrList list;
    for (const std::string& p : params) list.Add(FromStdString(p));
    return ExchangeRequest(host.c_str(), port, password,
                           ComposeRequestText(FromStdString(command), list), timeoutMs, reply, err);
  };
}

int LogTotals::Add(const std::string& dir, const std::string& identity, long long matches,
                   long long& total, std::string& err) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name = StateFileName("logtotal", identity);
  std::string key = dir + "/" + name;
  auto known = totals_.find(key);
  if (known == totals_.end()) {
    StateValues values;
    if (LoadState(dir, name, values, err) < 0) return 0;
    long long saved = 0;
    if (values.count("total")) saved = std::strtoll(values["total"].c_str(), nullptr, 10);
    known = totals_.emplace(key, saved > 0 ? saved : 0).first;
  }
  total = known->second;
  if (matches <= 0) return 1;
  // The bookmark has already moved past these lines: they count in this process even when
  // the total cannot be saved.
  known->second += matches;
  total = known->second;
  StateValues values = {{"kind", "logtotal"}, {"total", std::to_string(total)}};
  return SaveState(dir, name, values, err);
}

ProbeOutcome RunProbe(const Module& module, const ProbeTarget& target,
                      const AgentExchange& exchange, LogTotals& totals, MetricSet& out) {
  long long started = SteadyNowMs();
  ProbeOutcome outcome;
  std::string dir;
  std::string stateErr;
  bool stateReady = true;
  bool stateful = false;
  for (const ModuleCheck& moduleCheck : module.checks) {
    stateful = stateful || moduleCheck.options.test == "log" || moduleCheck.options.changed;
  }
  if (stateful)
    stateReady = ResolveStateDirectory(target.stateDir + "/" + module.name, dir, stateErr);

  long long leftMs = target.deadlineMs - started;
  long long nowSec = static_cast<long long>(std::time(nullptr));
  std::vector<CheckRun> runs(module.checks.size());
  auto runOne = [&](size_t i) {
    CheckOptions opt = module.checks[i].options;
    opt.host = target.host;
    opt.port = target.port;
    opt.timeoutMs = leftMs > 1 ? leftMs : 1;
    opt.stateDir = dir;
    bool needsState = opt.test == "log" || opt.changed;
    if (needsState && !stateReady) {
      runs[i].result.state = PluginState::kUnknown;
      runs[i].result.text = stateErr;
      return;
    }
    runs[i].result = RunCheckWith(opt, Recording(exchange, target, target.deadlineMs, runs[i]),
                                  target.deadlineMs, nowSec);
  };
  std::string infoReason;
  size_t jobs = module.checks.size() + (module.info ? 1 : 0);
  MetricSet info;
  if (jobs == 1 && module.checks.size() == 1) {
    runOne(0);
  } else if (jobs == 1) {
    infoReason = RunInfo(exchange, target, info);
  } else {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < module.checks.size(); ++i) threads.emplace_back(runOne, i);
    if (module.info) infoReason = RunInfo(exchange, target, info);
    for (std::thread& t : threads) t.join();
  }

  outcome.success = true;
  for (const MetricFamily& f : info.Families()) {
    for (const Sample& s : f.samples) out.Add(f.name, f.type, f.help, s.labels, s.value, s.suffix);
  }
  if (module.info) {
    AddCheckSuccess("info", infoReason, out);
    if (!infoReason.empty()) outcome.reasons.push_back(infoReason);
    if (TransportFailure(infoReason)) outcome.success = false;
  }
  for (size_t i = 0; i < module.checks.size(); ++i) {
    std::string reason = FailureReason(module.checks[i], runs[i]);
    AddCheckMetrics(module.checks[i], runs[i], target, dir, totals, out, reason);
    AddCheckSuccess(module.checks[i].name, reason, out);
    if (!reason.empty()) outcome.reasons.push_back(reason);
    if (TransportFailure(reason)) outcome.success = false;
  }
  outcome.seconds = static_cast<double>(SteadyNowMs() - started) / 1000.0;
  out.AddGauge("jev_probe_success", "1 when the agent answered every request of the probe.", {},
               outcome.success ? 1 : 0);
  out.AddGauge("jev_probe_duration_seconds", "Seconds the probe took.", {}, outcome.seconds);
  return outcome;
}
