#include "jevq/check_options.h"

#include <map>

#include "jevq/check_text.h"
#include "jevq/request.h"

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
    "  crc PATH [--expect CRC | --changed [--warn-only]]\n"
    "                                    -> the CRC; CRITICAL when it is not the expected\n"
    "                                    one, or (--changed) when it differs from the last run.\n"
    "                                    The agent reports the CRC-32 as the running value\n"
    "                                    before the final inversion (the usual CRC-32 with all\n"
    "                                    bits flipped); --expect takes that value in decimal or\n"
    "                                    0xHEX, or the usual CRC-32 (what crc32 or zlib print)\n"
    "                                    as crc32:0xHEX or crc32:DECIMAL\n"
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
    "        [--case] [--word] [--warn-only] [--read-all] [--state-dir DIR]\n"
    "                                    -> the number of new matching lines; without -w/-c\n"
    "                                    any match is CRITICAL (--warn-only: WARNING), a match\n"
    "                                    of the second search is WARNING\n"
    "\n"
    "Options:\n"
    "  -H HOST[,HOST...]     agent address, or several: one plugin line per agent, prefixed by\n"
    "                        HOST:PORT, and the worst state (CRITICAL, WARNING, UNKNOWN, OK)\n"
    "                        as the exit status (default 127.0.0.1)\n"
    "  --hosts FILE          the agents from FILE, one HOST[:PORT] per line (# comments)\n"
    "  --parallel N          checks at a time with several agents (default 64)\n"
    "  -p PORT               agent port where a HOST names none (default 1055)\n"
    "  -t, --timeout TIME    time-out of the whole check: 500ms, 10s, 2m; a bare number is in\n"
    "                        seconds (default 10)\n"
    "  --timeout-state STATE the state of a check that timed out (default UNKNOWN)\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (otherwise from the environment variable JEV_PASSWORD)\n"
    "  --config FILE         read the password from the agent's configuration file\n"
    "  -w, --warning RANGE   the warning threshold: 10 (outside 0..10), 10: (below 10),\n"
    "                        ~:10 (above 10), 10:20 (outside), @10:20 (inside)\n"
    "  -c, --critical RANGE  the critical threshold, the same way\n"
    "                        (log and crc: --warning without a RANGE after it is the former\n"
    "                        spelling of --warn-only and still works)\n"
    "  --json                the result as a JSON object (state, text, perfdata)\n"
    "  -v                    show each request (password masked) and its timing on stderr\n"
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

enum class Arg { kNone, kText, kRange, kInt, kDuration, kState };

struct OptionRule {
  const char* name;
  Arg arg;
  const char* tests;  // the tests that take it, space-separated; "*" for all
};

const OptionRule kOptions[] = {
    {"-H", Arg::kText, "*"},
    {"--hosts", Arg::kText, "*"},
    {"--parallel", Arg::kInt, "*"},
    {"-p", Arg::kInt, "*"},
    {"-t", Arg::kDuration, "*"},
    {"--timeout", Arg::kDuration, "*"},
    {"--timeout-state", Arg::kState, "*"},
    {"--password-file", Arg::kText, "*"},
    {"--config", Arg::kText, "*"},
    {"-w", Arg::kRange, "*"},
    {"-c", Arg::kRange, "*"},
    {"--warning", Arg::kRange, "*"},
    {"--critical", Arg::kRange, "*"},
    {"--json", Arg::kNone, "*"},
    {"-v", Arg::kNone, "*"},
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
    {"--warn-only", Arg::kNone, "log crc"},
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
  if (name == "--attempts") return v >= 1 && v <= 100;
  if (name == "--parallel") return v >= 1 && v <= 4096;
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
  if (name == "--hosts") opt.hostsFile = v;
  if (name == "--parallel") opt.parallel = static_cast<int>(n);
  if (name == "-p") opt.port = static_cast<int>(n);
  if (name == "-t" || name == "--timeout") opt.timeoutMs = n;
  if (name == "--timeout-state") opt.timeoutState = static_cast<int>(n);
  if (name == "--password-file") opt.passwordFile = v;
  if (name == "--config") opt.configFile = v;
  if ((name == "-w" || name == "--warning") && !ParseRange(v, opt.warn, err)) return 0;
  if ((name == "-c" || name == "--critical") && !ParseRange(v, opt.crit, err)) return 0;
  if (name == "--json") opt.json = true;
  if (name == "-v") opt.verbose = true;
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
  if (name == "--warn-only") opt.warnOnly = true;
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

int ParseStateName(const std::string& text) {
  static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  std::string upper = text;
  for (char& c : upper) c = UpCase(c);
  for (int i = 0; i < 4; ++i) {
    if (upper == kNames[i] || upper == std::to_string(i)) return i;
  }
  return -1;
}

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
    // The log and crc tests had a flag --warning before it became the long form of -w; there
    // it stays the flag unless a range follows.
    if (a == "--warning" && (opt.test == "log" || opt.test == "crc")) {
      ThresholdRange probe;
      std::string rangeErr;
      if (i + 1 >= args.size() || !ParseRange(args[i + 1], probe, rangeErr)) {
        opt.warnOnly = true;
        continue;
      }
    }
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
    if (rule->arg == Arg::kDuration && !ParseDuration(v, 1000, 1, 3600000, n)) {
      err =
          "invalid time-out '" + v + "' for " + a + " (500ms, 10s, 2m, or seconds; at most 1 hour)";
      return 0;
    }
    if (rule->arg == Arg::kState && (n = ParseStateName(v)) < 0) {
      err = "invalid state '" + v + "' for " + a + " (OK, WARNING, CRITICAL or UNKNOWN)";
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
