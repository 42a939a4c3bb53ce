#include "check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "base/dzstring.h"
#include "crypto/twofish.h"
#include "protocol/jev_const.h"
#include "state.h"

const char kCheckUsage[] =
    "Usage: jevq check TEST [ARGUMENT ...] [options]\n"
    "\n"
    "Runs one agent test as a check plugin of a monitoring server: prints one line\n"
    "  JEV <TEST> OK|WARNING|CRITICAL|UNKNOWN - text | performance data\n"
    "and ends with status 0, 1, 2 or 3. An agent that cannot be reached, closes without a reply\n"
    "(wrong password), times out or refuses the test gives UNKNOWN.\n"
    "\n"
    "Tests (-w and -c apply to the number named after the arrow):\n"
    "  file PATH [--macros] [--size]     a file exists -> its age in seconds (--size: bytes);\n"
    "                                    a missing file is CRITICAL\n"
    "  count FOLDER [--mask M] [--recursive] [--macros]\n"
    "        [--older MIN|--newer MIN|--bigger BYTES|--smaller BYTES|--folders]\n"
    "                                    -> the number of files (or sub-folders) that qualify\n"
    "  foldersize PATH [--recursive] [--macros]   -> the bytes of the files in PATH\n"
    "  crc PATH [--expect CRC | --changed [--warning]]\n"
    "                                    -> the CRC-32; CRITICAL when it is not the expected\n"
    "                                    one, or (--changed) when it differs from the last run\n"
    "  disk PATH [--bytes]               -> the percent of space available (--bytes: bytes)\n"
    "  tcp HOST PORT [--send TEXT] [--expect TEXT] [--probe-timeout MS] [--max-answer N]\n"
    "  udp HOST PORT --send TEXT [--expect TEXT] [--attempts N] [--probe-timeout MS]\n"
    "        [--max-answer N]            -> the answer time in milliseconds; a failed probe\n"
    "                                    or an answer without the --expect text is CRITICAL\n"
    "                                    (\\r, \\n, \\t and \\\\ are understood in TEXT)\n"
    "  process NAME                      -> the number of processes named NAME\n"
    "  cpu                               -> the CPU usage in percent\n"
    "  program COMMANDLINE [--program-timeout MS]\n"
    "                                    -> the exit code (without -w/-c: CRITICAL unless 0)\n"
    "  log PATH --search TEXT|--expr EXPRESSION [--search2 TEXT|--expr2 EXPRESSION]\n"
    "        [--case] [--word] [--warning] [--read-all] [--state-dir DIR]\n"
    "                                    -> the number of new matching lines; without -w/-c\n"
    "                                    any match is CRITICAL (--warning: WARNING), a match\n"
    "                                    of the second search is WARNING\n"
    "\n"
    "Options:\n"
    "  -H HOST               agent address (default 127.0.0.1)\n"
    "  -p PORT               agent port (default 1055)\n"
    "  -t SECONDS            time-out of the whole check (default 10)\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (otherwise from the environment variable JEV_PASSWORD)\n"
    "  -w RANGE, -c RANGE    warning and critical thresholds: 10 (outside 0..10), 10: (below\n"
    "                        10), ~:10 (above 10), 10:20 (outside), @10:20 (inside)\n"
    "  --value               print only the number (for external checks and scripts); exit 0\n"
    "                        when it was obtained, 3 otherwise\n"
    "  --state-dir DIR       where log bookmarks and --changed CRCs are kept (default\n"
    "                        $XDG_STATE_HOME/jev or ~/.local/state/jev)\n"
    "  --help                this text\n"
    "\n"
    "The log test keeps the agent's bookmark in a state file per agent, port, path and search,\n"
    "so each run reports only the lines added since the previous one, each exactly once.\n"
    "Without 'check', jevq sends one request and prints the plain reply (see jevq --help).\n"
    "Definitions for monitoring servers: docs/monitoring-servers.md.\n";

namespace {

using Lines = std::vector<std::string>;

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

std::string ToStdString(const String& s) {
  return s.Length() > 0 ? std::string(s.Data(), static_cast<size_t>(s.Length())) : std::string();
}

String ToJevString(const std::string& s) {
  String out;
  out.CopyData(s.data(), static_cast<int>(s.size()));
  return out;
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The reply's lines after the result code, the last line break not counted.
Lines ReplyLines(const ClientReply& reply) {
  Lines lines;
  std::string body = ToStdString(reply.body);
  size_t start = 0;
  for (size_t lf; (lf = body.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(body.substr(start, lf - start));
  }
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

std::string Decoded(const std::string& escaped) {
  return ToStdString(jevDecodeStrings(ToJevString(escaped)));
}

bool ToInteger(const std::string& text, long long& out) {
  std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

bool ToReal(const std::string& text, double& out) {
  std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (*end != '\0') return false;
  out = v;
  return true;
}

// Plugin output is one line, and "|" starts the performance data.
std::string ForOutput(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c == '|') c = '/';
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return out;
}

// \r, \n, \t and \\ in a probe text.
std::string Unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == '\\') {
      out += '\\';
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

std::string Encoded(const std::string& s) { return ToStdString(jevEncodeStrings(ToJevString(s))); }

std::string Flag(bool on) { return on ? "1" : "0"; }

std::string ValueText(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  return buf;
}

Metric MakeMetric(const std::string& label, double value, const std::string& uom,
                  const std::string& min = "", const std::string& max = "", int decimals = 0) {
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

// Puts the command line's thresholds on the first metric and raises the state by every
// metric's thresholds.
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

// --- requests -------------------------------------------------------------------------------

int DefaultProbeMs(const CheckOptions& opt, int share) {
  long long ms = static_cast<long long>(opt.timeoutSec) * 1000 * 2 / 3 / (share > 0 ? share : 1);
  return static_cast<int>(ms < 100 ? 100 : ms);
}

struct Request {
  std::string command;
  Lines params;
};

Request BuildRequest(const CheckOptions& opt) {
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

// --- replies --------------------------------------------------------------------------------

std::string AgentName(const CheckOptions& opt) { return opt.host + ":" + std::to_string(opt.port); }

// UNKNOWN for an exchange that brought no reply.
PluginResult NoReply(const CheckOptions& opt, ExchangeStatus status, const String& err) {
  if (status == ExchangeStatus::kClosedWithoutReply) {
    return Unknown("the agent at " + AgentName(opt) +
                   " closed the connection without a reply (wrong password or invalid request)");
  }
  std::string why = ToStdString(err);
  return Unknown("no reply from the agent at " + AgentName(opt) + ": " +
                 (why.empty() ? "exchange failed" : why));
}

// UNKNOWN for a reply whose code is not 200: the code and the reply's text.
PluginResult Refused(const std::string& code, const Lines& lines) {
  std::string text = lines.empty() ? "" : Decoded(lines[0]);
  if (code == "600") return Unknown("the agent refuses the test (" + code + " " + text + ")");
  return Unknown("the agent answered " + code + (text.empty() ? "" : " " + text));
}

PluginResult Malformed(const std::string& command) {
  return Unknown("unexpected reply to " + command);
}

long long AgeFromTime(const std::string& text, long long nowSec) {
  tm t = jevDecodeTime(ToJevString(Trimmed(text)));
  t.tm_mon -= 1;
  t.tm_year -= 1900;
  t.tm_isdst = -1;
  return nowSec - static_cast<long long>(std::mktime(&t));
}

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

// --- checks with state ----------------------------------------------------------------------

struct StateFile {
  std::string dir;
  std::string name;
  UniqueFd lock;
};

// Finds, creates and locks the state file of identity. 1, or 0 with err.
int OpenState(const CheckOptions& opt, const std::string& kind, const std::string& identity,
              long long deadlineMs, StateFile& state, std::string& err) {
  if (!ResolveStateDirectory(opt.stateDir, state.dir, err)) return 0;
  state.name = StateFileName(kind, identity);
  return LockState(state.dir, state.name, deadlineMs, state.lock, err);
}

int RemainingMs(long long deadlineMs) {
  long long left = deadlineMs - SteadyNowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One request; 1 with the reply's lines for a 200 reply, else 0 with failure set to the
// UNKNOWN result that tells why.
int Exchange(const CheckOptions& opt, const CheckExchange& exchange, const Request& req,
             long long deadlineMs, Lines& lines, PluginResult& failure,
             std::string* code = nullptr) {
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

std::string CrcText(long long crc) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%08llX", crc);
  return std::to_string(crc) + " (0x" + hex + ")";
}

bool ParseCrc(const std::string& text, long long& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0' || v > 0xFFFFFFFFULL) {
    return false;
  }
  out = static_cast<long long>(v);
  return true;
}

PluginResult CrcCheck(const CheckOptions& opt, const CheckExchange& exchange,
                      long long deadlineMs) {
  StateFile state;
  std::string err;
  std::string identity = "crc\n" + opt.host + "\n" + std::to_string(opt.port) + "\n" + opt.args[0];
  if (opt.changed && !OpenState(opt, "crc", identity, deadlineMs, state, err)) return Unknown(err);

  Request req = BuildRequest(opt);
  Lines l;
  PluginResult failure;
  if (!Exchange(opt, exchange, req, deadlineMs, l, failure)) return failure;
  long long crc = 0;
  if (l.empty() || !ToInteger(l[0], crc)) return Malformed(req.command);

  PluginResult r;
  r.state = PluginState::kOk;
  r.text = opt.args[0] + ": CRC " + CrcText(crc);
  r.metrics = {MakeMetric("crc", static_cast<double>(crc), "", "0", "4294967295")};
  PluginState finding = opt.warning ? PluginState::kWarning : PluginState::kCritical;
  if (opt.expectSet) {
    long long want = 0;
    ParseCrc(opt.expect, want);
    if (want != crc) {
      r.state = finding;
      r.text += ", expected " + CrcText(want);
    }
  }
  if (!opt.changed) return r;

  StateValues values;
  if (LoadState(state.dir, state.name, values, err) < 0) return Unknown(err);
  long long previous = 0;
  bool known = values.count("crc") && ToInteger(values["crc"], previous);
  if (known && previous != crc) {
    r.state = finding;
    r.text += ", changed from " + CrcText(previous);
  } else if (!known) {
    r.text += ", recorded for the next runs";
  }
  values = {{"kind", "crc"},
            {"host", opt.host},
            {"port", std::to_string(opt.port)},
            {"path", opt.args[0]},
            {"crc", std::to_string(crc)}};
  if (!SaveState(state.dir, state.name, values, err)) return Unknown(err);
  return r;
}

// The bookmark of the agent's text log tests.
struct Bookmark {
  long long position = 0;
  long long lastSize = 0;
  long long lastAge = 0;
};

std::string LogIdentity(const CheckOptions& opt) {
  std::string id = "log\n" + opt.host + "\n" + std::to_string(opt.port) + "\n" + opt.args[0] +
                   "\n" + Flag(opt.expr) + opt.search + "\n" + Flag(opt.caseSensitive) +
                   Flag(opt.wholeWord) + Flag(opt.readAll);
  if (opt.useSecond) id += "\n" + Flag(opt.expr2) + opt.search2;
  return id;
}

Request LogRequest(const CheckOptions& opt, const Bookmark& b) {
  std::string pos = std::to_string(b.position);
  std::string size = std::to_string(b.lastSize);
  std::string age = std::to_string(b.lastAge);
  std::string cs = Flag(opt.caseSensitive);
  std::string ww = Flag(opt.wholeWord);
  if (!opt.useSecond) {
    return {"TEST-TextLog",
            {opt.args[0], Encoded(opt.search), pos, size, age, Flag(opt.expr), Flag(opt.readAll),
             cs, ww}};
  }
  return {"TEST-TextLog2",
          {opt.args[0], pos, size, age, Flag(opt.readAll), Encoded(opt.search), Flag(opt.expr), cs,
           ww, "1", Encoded(opt.search2), Flag(opt.expr2), cs, ww}};
}

// The first line of the log, which tells a file that was replaced from one that grew: the
// agent's bookmark holds only an offset, a size and a time, so a new file that grew past the
// old offset would otherwise be read from there. The expression matches every line, and a
// bookmark that no file has makes the agent read from the first byte. head is empty while the
// file holds no complete line. 1, or 0 with failure (missing set when the agent found no such
// file).
int ReadHeadLine(const CheckOptions& opt, const CheckExchange& exchange, long long deadlineMs,
                 std::string& head, bool& missing, PluginResult& failure) {
  Request req = {"TEST-TextLog",
                 {opt.args[0], "\"j\" or not \"j\"", "0", "-1", "0", "1", "0", "0", "0"}};
  Lines l;
  std::string code;
  missing = false;
  if (!Exchange(opt, exchange, req, deadlineMs, l, failure, &code)) {
    missing = code == "301" && !l.empty() && l[0] == "File does not exist";
    return 0;
  }
  long long result = 0;
  if (l.size() < 2 || !ToInteger(l[0], result)) {
    failure = Malformed(req.command);
    return 0;
  }
  head = result > 0 ? Decoded(l[1]) : "";
  return 1;
}

// What the state file of a log check holds: the bookmark, the file's first line and, for
// whoever looks at the file, what is watched.
StateValues LogStateValues(const CheckOptions& opt, const Bookmark& b, const std::string& head) {
  StateValues values = {{"kind", "log"},
                        {"host", opt.host},
                        {"port", std::to_string(opt.port)},
                        {"path", opt.args[0]},
                        {"search", (opt.expr ? "expression " : "text ") + opt.search},
                        {"position", std::to_string(b.position)},
                        {"lastSize", std::to_string(b.lastSize)},
                        {"lastAge", std::to_string(b.lastAge)},
                        {"head", head}};
  if (opt.useSecond) values["search2"] = (opt.expr2 ? "expression " : "text ") + opt.search2;
  return values;
}

PluginResult LogCheck(const CheckOptions& opt, const CheckExchange& exchange,
                      long long deadlineMs) {
  StateFile state;
  std::string err;
  if (!OpenState(opt, "log", LogIdentity(opt), deadlineMs, state, err)) return Unknown(err);
  StateValues values;
  int loaded = LoadState(state.dir, state.name, values, err);
  if (loaded < 0) return Unknown(err);
  Bookmark b;
  if (loaded > 0 &&
      !(ToInteger(values["position"], b.position) && ToInteger(values["lastSize"], b.lastSize) &&
        ToInteger(values["lastAge"], b.lastAge))) {
    return Unknown("the state file " + state.dir + "/" + state.name +
                   " is damaged; remove it to start afresh");
  }
  bool first = loaded == 0;
  if (!first && b.lastSize == 0) {
    // The agent takes a bookmark without a size for a first check and would skip everything
    // present; after a truncation to nothing, or a file that was empty at the first run, the
    // lines written since must be read from the start. A size that no file has forces that.
    b.lastSize = -1;
    if (b.position < 0) b.position = 0;
  }

  PluginResult failure;
  std::string head;
  bool missing = false;
  if (!ReadHeadLine(opt, exchange, deadlineMs, head, missing, failure)) {
    if (!missing) return failure;
    // A log that does not exist yet, or is gone in a rotation, holds only new lines when it
    // appears: the next run reads it from its start.
    if (!SaveState(state.dir, state.name, LogStateValues(opt, Bookmark{0, -1, 0}, ""), err)) {
      return Unknown(err);
    }
    failure.text += "; it will be read from its start once it exists";
    return failure;
  }
  bool replaced = !first && !head.empty() && !values["head"].empty() && head != values["head"];
  if (replaced) b = Bookmark{0, -1, 0};

  long long matches1 = 0, matches2 = 0, fileSize = 0;
  std::string firstLine;
  int firstKind = 1;
  std::string stopped;
  for (int requests = 0;; ++requests) {
    Request req = LogRequest(opt, b);
    Lines l;
    Exchange(opt, exchange, req, deadlineMs, l, failure);
    Bookmark next;
    long long result = 0, size = 0;
    if (failure.text.empty() &&
        (l.size() < (opt.useSecond ? 8u : 7u) || !ToInteger(l[0], result) ||
         !ToInteger(l[3], next.position) || !ToInteger(l[4], next.lastSize) ||
         !ToInteger(l[5], next.lastAge) || !ToInteger(l[6], size))) {
      failure = Malformed(req.command);
    }
    if (!failure.text.empty()) {
      // Only a run that follows the more flag gets here after a reply; the matches counted so
      // far stand, and the saved bookmark lets the next run read on after them.
      if (requests == 0) return failure;
      stopped = failure.text;
      break;
    }
    b = next;
    fileSize = size;
    if (result > 0) {
      int kind = opt.useSecond && Trimmed(l[7]) != "1" ? 2 : 1;
      (kind == 1 ? matches1 : matches2)++;
      if (matches1 + matches2 == 1) {
        firstLine = Decoded(l[1]);
        firstKind = kind;
      }
    }
    if (opt.readAll || Trimmed(l[2]) != "1") break;
  }

  values = LogStateValues(opt, b, head);
  if (!SaveState(state.dir, state.name, values, err)) {
    return Unknown("the bookmark cannot be saved, so the lines are left for the next run: " + err);
  }

  PluginResult r;
  r.state = PluginState::kOk;
  long long total = matches1 + matches2;
  const std::string& path = opt.args[0];
  if (first) {
    r.text = "watching " + path + " from byte " + std::to_string(fileSize) +
             " on; the next runs report new matching lines";
  } else if (total == 0) {
    r.text = "no new matching line in " + path;
  } else {
    r.text = std::to_string(total) + (total == 1 ? " new matching line" : " new matching lines");
    if (opt.useSecond) {
      r.text += " (" + std::to_string(matches1) + " of the first search, " +
                std::to_string(matches2) + " of the second)";
    }
    r.text += " in " + path + (opt.readAll ? ", the last: " : ", the first: ") + firstLine;
    if (opt.useSecond) r.text += firstKind == 1 ? " (first search)" : " (second search)";
  }
  if (replaced) r.text += " (the file was replaced; read from its start)";
  if (!stopped.empty()) r.text += "; stopped early, the next run reads on: " + stopped;
  Metric m1 = MakeMetric("matches", static_cast<double>(opt.useSecond ? matches1 : total), "", "0");
  (opt.warning ? m1.warn : m1.crit) = FixedRange("0");
  r.metrics = {m1};
  if (opt.useSecond) {
    Metric m2 = MakeMetric("matches2", static_cast<double>(matches2), "", "0");
    m2.warn = FixedRange("0");
    r.metrics.push_back(m2);
  }
  return r;
}

// --- command line ---------------------------------------------------------------------------

enum class Arg { kNone, kText, kRange, kInt };

struct OptionRule {
  const char* name;
  Arg arg;
  const char* tests;  // the tests that take it, space-separated; "*" for all
};

const OptionRule kOptions[] = {
    {"-H", Arg::kText, "*"},
    {"-p", Arg::kInt, "*"},
    {"-t", Arg::kInt, "*"},
    {"--password-file", Arg::kText, "*"},
    {"-w", Arg::kRange, "*"},
    {"-c", Arg::kRange, "*"},
    {"--value", Arg::kNone, "*"},
    {"--state-dir", Arg::kText, "*"},
    {"--macros", Arg::kNone, "file count foldersize"},
    {"--size", Arg::kNone, "file"},
    {"--bytes", Arg::kNone, "disk"},
    {"--mask", Arg::kText, "count"},
    {"--recursive", Arg::kNone, "count foldersize"},
    {"--older", Arg::kInt, "count"},
    {"--newer", Arg::kInt, "count"},
    {"--bigger", Arg::kInt, "count"},
    {"--smaller", Arg::kInt, "count"},
    {"--folders", Arg::kNone, "count"},
    {"--expect", Arg::kText, "crc tcp udp"},
    {"--changed", Arg::kNone, "crc"},
    {"--send", Arg::kText, "tcp udp"},
    {"--probe-timeout", Arg::kInt, "tcp udp"},
    {"--max-answer", Arg::kInt, "tcp udp"},
    {"--attempts", Arg::kInt, "udp"},
    {"--program-timeout", Arg::kInt, "program"},
    {"--search", Arg::kText, "log"},
    {"--expr", Arg::kText, "log"},
    {"--search2", Arg::kText, "log"},
    {"--expr2", Arg::kText, "log"},
    {"--case", Arg::kNone, "log"},
    {"--word", Arg::kNone, "log"},
    {"--warning", Arg::kNone, "log crc"},
    {"--read-all", Arg::kNone, "log"},
};

// The number of positional arguments of each test.
const std::map<std::string, size_t> kTests = {
    {"file", 1}, {"count", 1},   {"foldersize", 1}, {"crc", 1},     {"disk", 1}, {"tcp", 2},
    {"udp", 2},  {"process", 1}, {"cpu", 0},        {"program", 1}, {"log", 1}};

bool Applies(const OptionRule& rule, const std::string& test) {
  std::string list = std::string(" ") + rule.tests + " ";
  return list == " * " || list.find(" " + test + " ") != std::string::npos;
}

// Limits of the integer options.
bool IntInRange(const std::string& name, long long v) {
  if (name == "-p") return v >= 1 && v <= 65535;
  if (name == "-t") return v >= 1 && v <= 3600;
  if (name == "--attempts") return v >= 1 && v <= 100;
  if (name == "--max-answer") return v >= 0 && v <= 8192;
  if (name == "--bigger" || name == "--smaller" || name == "--older" || name == "--newer") {
    return v >= 0 && v <= 2147483647;
  }
  return v >= 1 && v <= 3600000;  // the time-outs in milliseconds
}

int SetOption(const std::string& name, const std::string& v, long long n, CheckOptions& opt,
              std::string& err) {
  static const std::map<std::string, int> kModes = {
      {"--older", 1}, {"--newer", 2}, {"--bigger", 3}, {"--smaller", 4}};
  if (name == "-H") opt.host = v;
  if (name == "-p") opt.port = static_cast<int>(n);
  if (name == "-t") opt.timeoutSec = static_cast<int>(n);
  if (name == "--password-file") opt.passwordFile = v;
  if (name == "-w" && !ParseRange(v, opt.warn, err)) return 0;
  if (name == "-c" && !ParseRange(v, opt.crit, err)) return 0;
  if (name == "--value") opt.value = true;
  if (name == "--state-dir") opt.stateDir = v;
  if (name == "--macros") opt.macros = true;
  if (name == "--size") opt.size = true;
  if (name == "--bytes") opt.bytes = true;
  if (name == "--mask") opt.mask = v;
  if (name == "--recursive") opt.recursive = true;
  if (kModes.count(name) || name == "--folders") {
    if (opt.countMode != 0) {
      err = "give only one of --older, --newer, --bigger, --smaller and --folders";
      return 0;
    }
    opt.countMode = name == "--folders" ? 5 : kModes.at(name);
    opt.limit = n;
  }
  if (name == "--expect") {
    opt.expect = v;
    opt.expectSet = true;
  }
  if (name == "--changed") opt.changed = true;
  if (name == "--send") opt.send = v;
  if (name == "--probe-timeout") opt.probeTimeoutMs = static_cast<int>(n);
  if (name == "--max-answer") opt.maxAnswer = static_cast<int>(n);
  if (name == "--attempts") opt.attempts = static_cast<int>(n);
  if (name == "--program-timeout") opt.programTimeoutMs = static_cast<int>(n);
  if (name == "--search" || name == "--expr") {
    if (!opt.search.empty()) {
      err = "give one of --search and --expr, once";
      return 0;
    }
    opt.search = v;
    opt.expr = name == "--expr";
  }
  if (name == "--search2" || name == "--expr2") {
    if (opt.useSecond) {
      err = "give one of --search2 and --expr2, once";
      return 0;
    }
    opt.search2 = v;
    opt.expr2 = name == "--expr2";
    opt.useSecond = true;
  }
  if (name == "--case") opt.caseSensitive = true;
  if (name == "--word") opt.wholeWord = true;
  if (name == "--warning") opt.warning = true;
  if (name == "--read-all") opt.readAll = true;
  return 1;
}

// The checks that need the whole option set.
int CheckCombination(CheckOptions& opt, std::string& err) {
  const std::string& t = opt.test;
  if (t == "log" && opt.search.empty()) {
    err = "the log test needs --search TEXT or --expr EXPRESSION";
    return 0;
  }
  if (t == "log" && opt.useSecond && opt.search2.empty()) {
    err = "--search2 and --expr2 need a text";
    return 0;
  }
  if (t == "udp" && opt.send.empty()) {
    err = "the udp test needs --send TEXT (a datagram cannot be empty)";
    return 0;
  }
  if (t == "crc" && opt.expectSet && opt.changed) {
    err = "give --expect or --changed, not both";
    return 0;
  }
  long long crc = 0;
  if (t == "crc" && opt.expectSet && !ParseCrc(opt.expect, crc)) {
    err = "invalid CRC '" + opt.expect + "' (decimal, or hexadecimal with 0x)";
    return 0;
  }
  if ((t == "tcp" || t == "udp")) {
    long long port = 0;
    if (!ToInteger(opt.args[1], port) || port < 1 || port > 65535) {
      err = "invalid port '" + opt.args[1] + "'";
      return 0;
    }
  }
  if (opt.maxAnswer == 0 && opt.expectSet) {
    err = "--expect needs an answer: --max-answer above 0";
    return 0;
  }
  return 1;
}

}  // namespace

int ParseCheckArguments(const std::vector<std::string>& args, CheckOptions& opt, std::string& err) {
  err.clear();
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-") && !opt.help; ++i) {
    if (args[i] == "--help" || args[i] == "-h") opt.help = true;
  }
  if (opt.help) return 1;
  if (args.empty()) {
    err = "no test given";
    return 0;
  }
  opt.test = args[0];
  auto test = kTests.find(opt.test);
  if (test == kTests.end()) {
    err = "unknown test '" + opt.test + "'";
    return 0;
  }
  for (i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.find_first_of("\r\n") != std::string::npos) {
      err = "an argument holds a line break";
      return 0;
    }
    if (a == "--help" || a == "-h") {
      opt.help = true;
      return 1;
    }
    if (a.empty() || a[0] != '-' || a == "-") {
      opt.args.push_back(a);
      continue;
    }
    const OptionRule* rule = nullptr;
    for (const OptionRule& s : kOptions) {
      if (a == s.name) rule = &s;
    }
    if (rule == nullptr) {
      err = "unknown option '" + a + "'";
      return 0;
    }
    if (!Applies(*rule, opt.test)) {
      err = "option " + a + " does not apply to the " + opt.test + " test";
      return 0;
    }
    std::string v;
    long long n = 0;
    if (rule->arg != Arg::kNone) {
      if (i + 1 >= args.size()) {
        err = "option " + a + " needs a value";
        return 0;
      }
      v = args[++i];
      if (v.find_first_of("\r\n") != std::string::npos) {
        err = "an argument holds a line break";
        return 0;
      }
    }
    if (rule->arg == Arg::kInt && (!ToInteger(v, n) || !IntInRange(a, n))) {
      err = "invalid value '" + v + "' for " + a;
      return 0;
    }
    if (!SetOption(a, v, n, opt, err)) return 0;
  }
  if (opt.args.size() != test->second) {
    err = "the " + opt.test + " test takes " + std::to_string(test->second) +
          (test->second == 1 ? " argument" : " arguments") + ", not " +
          std::to_string(opt.args.size());
    return 0;
  }
  return CheckCombination(opt, err);
}

PluginResult RunCheckWith(const CheckOptions& opt, const CheckExchange& exchange,
                          long long deadlineMs, long long nowSec) {
  PluginResult r;
  if (opt.test == "log") {
    r = LogCheck(opt, exchange, deadlineMs);
  } else if (opt.test == "crc") {
    r = CrcCheck(opt, exchange, deadlineMs);
  } else {
    Request req = BuildRequest(opt);
    ClientReply reply;
    String err;
    ExchangeStatus status = exchange(req.command, req.params, RemainingMs(deadlineMs), reply, err);
    if (status != ExchangeStatus::kReplyReceived) return NoReply(opt, status, err);
    r = InterpretReply(opt, req.command, ToStdString(reply.code), ReplyLines(reply), nowSec);
  }
  if (r.state != PluginState::kUnknown) ApplyThresholds(opt, r);
  return r;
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
    password = ToJevString(line);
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
  long long deadlineMs = SteadyNowMs() + static_cast<long long>(opt.timeoutSec) * 1000;
  PluginResult result;
  String password;
  if (!LoadPassword(opt.passwordFile, password, err)) {
    result = Unknown(err);
  } else {
    Twofish_initialise();
    CheckExchange exchange = [&](const std::string& command, const Lines& params, int timeoutMs,
                                 ClientReply& reply, String& exchangeErr) {
      if (timeoutMs <= 0) {
        exchangeErr = "the check's time-out passed";
        return ExchangeStatus::kFailed;
      }
      TStrList list;
      for (const std::string& p : params) list.Add(ToJevString(p));
      String text = ComposeRequestText(ToJevString(command), list);
      return ExchangeRequest(opt.host.c_str(), opt.port, password, text, timeoutMs, reply,
                             exchangeErr);
    };
    result = RunCheckWith(opt, exchange, deadlineMs, static_cast<long long>(std::time(nullptr)));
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
