// jevq: sends one request to a jev agent, or to many at once, and prints the reply; in load
// mode it sends many requests from concurrent workers and prints the throughput and latency.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/dzstring.h"
#include "crypto/twofish.h"
#include "jevq/check.h"
#include "jevq/exit_status.h"
#include "jevq/reply_fields.h"
#include "jevq/reply_output.h"
#include "jevq/request.h"
#include "jevq/upgrade.h"
#include "project_version.h"
#include "protocol/client.h"

namespace {

const char kUsage[] =
    "Usage: jevq [options] COMMAND [PARAM ...] [options] [-- PARAM ...]\n"
    "       jevq [options] --load N [--workers W] COMMAND [PARAM ...]\n"
    "       jevq check TEST [ARGUMENT ...] [options]   (a check plugin; see jevq check --help)\n"
    "       jevq [options] upgrade [--wait MS] FILE\n"
    "\n"
    "Sends COMMAND with one parameter line per PARAM to a jev agent and prints the result code,\n"
    "then each reply line. Line breaks inside a value travel as %0D%0A; jevq shows them as line\n"
    "breaks unless --raw is given. On a terminal each line is shown with its name (and times in\n"
    "ISO 8601 too); to a pipe the lines are printed as they are. jevq's options are recognised\n"
    "anywhere before --; every other word after COMMAND (a negative number too) is a PARAM, and\n"
    "so is every word after --.\n"
    "\n"
    "Options:\n"
    "  -H HOST[,HOST...]     agent address or a comma-separated list, each HOST[:PORT]\n"
    "                        ([ADDRESS]:PORT for IPv6; default 127.0.0.1)\n"
    "  --hosts FILE          the agents from FILE, one HOST[:PORT] per line (# comments)\n"
    "  --parallel N          requests at a time to several agents (default 64)\n"
    "  -p PORT               agent port where a HOST names none (default 1055)\n"
    "  -t TIME               time-out of each exchange: 500ms, 10s, 2m; a bare number is in\n"
    "                        milliseconds (default 10s)\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (otherwise from the environment variable JEV_PASSWORD)\n"
    "  --config FILE         read the password from the agent's configuration file\n"
    "                        (e.g. /etc/jev/jev.cfg, readable by root only)\n"
    "  --json                one JSON object per request (and per host)\n"
    "  -v                    show the request sent (password masked) and its timing on stderr\n"
    "  --raw                 print reply lines exactly as they travel\n"
    "  --show-password       print the Password= line of GetSettings instead of masking it\n"
    "  --load N              send N requests, one connection each, and print the figures\n"
    "  --workers W           concurrent workers in load mode (default 1)\n"
    "  --help                this text\n"
    "  --version, -V         print the version (only as the sole argument)\n"
    "\n"
    "Exit status: 0 result 200; 1 any other result; 2 usage error; 3 the agent closed without a\n"
    "reply (wrong password, refused address or invalid request); 4 cannot connect, timed out or\n"
    "no jev reply. With several agents: the worst of theirs. upgrade gives 0 only once the\n"
    "agent answers again, and 4 when it does not within the wait.\n"
    "\n"
    "Commands (parameters in order; [n] marks the parameter number where lines are skipped):\n"
    "  GetInfo                         identity, counters, offered tests, port, time-out\n"
    "  GetSettings                     GetInfo plus the logging, filter and management settings\n"
    "  SetSettings Name=value ...      change settings and save them (e.g. Comment=x TCP=0)\n"
    "  ReloadCfg                       re-read the configuration file\n"
    "  ReloadApp                       restart the agent\n"
    "  QUIT                            stop the agent\n"
    "  UpgradeCode SIZE                announce an upgrade of SIZE bytes (101 to 10485759)\n"
    "  upgrade [--wait MS] FILE        send FILE as the agent's new executable (UpgradeCode),\n"
    "                                  then wait at most MS ms (default 60000) until the agent\n"
    "                                  answers again; -t bounds each step of the transfer\n"
    "  TEST-UNC PATH\n"
    "  TEST-FolderSize PATH SUBFOLDERS [8]MACROS\n"
    "  TEST-FileExists PATH [7]MACROS\n"
    "  TEST-FileCompare MODE FILE1 FILE2|TEXT TIMES|CASE SIZES|WORDS CONTENTS [12]MACROS1 MACROS2\n"
    "  TEST-FileCRC PATH\n"
    "  TEST-CountFiles FOLDER MASK SUBFOLDERS MODE LIMIT [11]MACROS\n"
    "  TEST-Process [2]NAME\n"
    "  TEST-CPU\n"
    "  TEST-ExternalPrg COMMANDLINE [4]TIMEOUT-MS\n"
    "  TEST-TCP HOST PORT TIMEOUT-MS DATA MAXANSWER\n"
    "  TEST-UDP HOST PORT TIMEOUT-MS ATTEMPTS DATA MAXANSWER\n"
    "  TEST-TextLog PATH TEXT POSITION LASTSIZE LASTAGE EXPRESSION READALL CASE WHOLEWORD\n"
    "  TEST-TextLog2 PATH POSITION LASTSIZE LASTAGE READALL TEXT1 EXPR1 CASE1 WORD1 USE2\n"
    "                TEXT2 EXPR2 CASE2 WORD2 (read only when USE2 is 1)\n"
    "  TEST-ShellScript TEMPLATE SCRIPT PARAMS TIMEOUT-S LINES\n"
    "  ACT-ExternalCmd COMMANDLINE WORKDIR NUMBER TIMEOUT-MS\n"
    "  ACT-TCPUDPsend HOST PORT PROTOCOL DATA PAUSE-S FOLLOWUP\n"
    "  ACT-Syslog HOST PORT FACILITY SEVERITY MESSAGE\n"
    "  GetProcessesList\n"
    "  GetFilesList DIR MASK FOLDERS FILES HIDDEN SPECIAL SIZE CTIME MTIME\n"
    "  TEST-DiskSpace, TEST-Service, TEST-NTLog, TEST-PerfCounter, TEST-Script, TEST-SNMP,\n"
    "  TEST-Ping, GetServicesList, GetEventLogFiles, GetEventLogSources, GetDriveList\n"
    "                                  no meaning on this platform (result 500)\n";

struct Options {
  std::string hostList = "127.0.0.1";
  std::string hostsFile;
  int port = 1055;
  long long timeoutMs = 10000;
  std::string passwordFile;
  std::string configFile;
  bool raw = false;
  bool showPassword = false;
  bool json = false;
  bool verbose = false;
  int parallel = 64;
  long long load = 0;
  int workers = 1;
  std::string command;
  std::vector<std::string> params;
  std::vector<AgentAddress> hosts;
};

int UsageError(const std::string& what, const std::string& arg = "") {
  std::fprintf(stderr, "jevq: %s%s%s\nTry 'jevq --help'.\n", what.c_str(), arg.empty() ? "" : ": ",
               arg.c_str());
  return kExitUsage;
}

// A whole decimal number in [low, high], or false.
bool ParseNumber(const std::string& s, long long low, long long high, long long& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 12) {
    return false;
  }
  long long v = std::stoll(s);
  if (v < low || v > high) return false;
  out = v;
  return true;
}

bool IsValueOption(const std::string& a) {
  static const char* const kNames[] = {"-H",       "-p",      "-t",         "--password-file",
                                       "--config", "--hosts", "--parallel", "--load",
                                       "--workers"};
  for (const char* n : kNames) {
    if (a == n) return true;
  }
  return false;
}

// Sets one option that takes a value. kExitOk, or the exit status of a usage error.
int SetValueOption(const std::string& a, const std::string& v, Options& opt) {
  long long n = 0;
  if (a == "-H") {
    opt.hostList = v;
  } else if (a == "--hosts") {
    opt.hostsFile = v;
  } else if (a == "--password-file") {
    opt.passwordFile = v;
  } else if (a == "--config") {
    opt.configFile = v;
  } else if (a == "-p") {
    if (!ParseNumber(v, 1, 65535, n)) return UsageError("invalid port", v);
    opt.port = static_cast<int>(n);
  } else if (a == "-t") {
    if (!ParseDuration(v, 1, 1, 3600000, n)) {
      return UsageError("invalid time-out (500ms, 10s, 2m, or milliseconds; at most 1 hour)", v);
    }
    opt.timeoutMs = n;
  } else if (a == "--parallel") {
    if (!ParseNumber(v, 1, 4096, n)) return UsageError("invalid parallel count", v);
    opt.parallel = static_cast<int>(n);
  } else if (a == "--load") {
    if (!ParseNumber(v, 1, 1000000000, n)) return UsageError("invalid request count", v);
    opt.load = n;
  } else {
    if (!ParseNumber(v, 1, 4096, n)) return UsageError("invalid worker count", v);
    opt.workers = static_cast<int>(n);
  }
  return kExitOk;
}

// 0 when the command line is usable; else the exit status to end with (help gives 0 through
// the printed flag). jevq's options are taken anywhere before "--"; once the command is "check"
// every further word belongs to it.
int ParseArguments(int argc, char** argv, Options& opt, bool& helpShown) {
  helpShown = false;
  bool dashDash = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (opt.command == "check" || dashDash) {
      if (opt.command.empty()) {
        opt.command = a;
      } else {
        opt.params.push_back(a);
      }
      continue;
    }
    if (a == "--") {
      dashDash = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      // "upgrade --help" asks for the usage too, not for a file named --help.
      std::fputs(kUsage, stdout);
      helpShown = true;
      return kExitOk;
    }
    if (a == "--raw" || a == "--show-password" || a == "--json" || a == "-v") {
      (a == "--raw"    ? opt.raw
       : a == "--json" ? opt.json
       : a == "-v"     ? opt.verbose
                       : opt.showPassword) = true;
      continue;
    }
    if (a == "--password" || a.starts_with("--password=")) {
      return UsageError(
          "the password is never taken from the command line; use JEV_PASSWORD, "
          "--password-file or --config");
    }
    if (IsValueOption(a)) {
      if (i + 1 >= argc) return UsageError("option needs a value", a);
      int rc = SetValueOption(a, argv[++i], opt);
      if (rc != kExitOk) return rc;
      continue;
    }
    if (!opt.command.empty()) {
      opt.params.push_back(a);
    } else if (a.starts_with("-")) {
      return UsageError("unknown option", a);
    } else {
      opt.command = a;
    }
  }
  if (opt.command.empty()) return UsageError("no command given");
  for (const std::string& p : opt.params) {
    if (opt.command != "check" && p.find_first_of("\r\n") != std::string::npos) {
      return UsageError("a parameter holds a line break; write it as %0D%0A");
    }
  }
  if (opt.command.find_first_of("\r\n") != std::string::npos) {
    return UsageError("the command holds a line break");
  }
  std::string err;
  if (!opt.hostsFile.empty()) {
    if (!ReadHostsFile(opt.hostsFile, opt.port, opt.hosts, err)) return UsageError(err);
    if (opt.hosts.empty()) return UsageError("no host in " + opt.hostsFile);
  } else if (!ParseHostList(opt.hostList, opt.port, opt.hosts, err)) {
    return UsageError(err);
  }
  return kExitOk;
}

String RequestText(const Options& opt) {
  TStrList params;
  for (const std::string& p : opt.params) params.Add(FromStdString(p));
  return ComposeRequestText(FromStdString(opt.command), params);
}

ShownRequest Shown(const Options& opt) { return {opt.command, opt.params, opt.showPassword}; }

void Write(const std::string& text, FILE* to = stdout) {
  std::fwrite(text.data(), 1, text.size(), to);
}

// The request as -v shows it: the address, the password masked, the command and its lines.
void ShowRequest(const Options& opt, const AgentAddress& address) {
  std::string text =
      "jevq: to " + address.Text() + ", password ********, request:\n  " + opt.command + "\n";
  for (const std::string& p : opt.params) text += "  " + p + "\n";
  Write(text, stderr);
}

// After a 501 or 301 the parameters the command expects, on stderr.
void HintParameters(const Options& opt, const RequestResult& r) {
  if (r.outcome != Outcome::kReply || (r.reply.code != "501" && r.reply.code != "301")) return;
  std::string hint = ParameterHint(opt.command);
  if (hint.empty()) return;
  Write("jevq: " + opt.command + " takes the parameters " + hint + " (see jevq --help)\n", stderr);
}

int RunOne(const Options& opt, const String& password) {
  const AgentAddress& address = opt.hosts[0];
  if (opt.verbose) ShowRequest(opt, address);
  RequestResult r =
      SendOneRequest(address, password, RequestText(opt), static_cast<int>(opt.timeoutMs));
  if (opt.verbose) {
    Write("jevq: exchange with " + address.Text() + " took " +
              ValueText(static_cast<double>(r.elapsedUs) / 1000.0, 3) + " ms\n",
          stderr);
  }
  if (opt.json) {
    Write(JsonLine(RequestJson(Shown(opt), r, static_cast<int>(opt.timeoutMs))) + "\n");
  } else if (r.outcome != Outcome::kReply) {
    Write("jevq: " + OutcomeText(r, static_cast<int>(opt.timeoutMs)) + "\n", stderr);
  } else if (!opt.raw && isatty(STDOUT_FILENO)) {
    Write(ForTerminal(LabelledText(Shown(opt), r.reply)));
  } else {
    Write(PlainText(Shown(opt), r.reply, opt.raw));
  }
  std::fflush(stdout);
  HintParameters(opt, r);
  return ExitStatusOf(r);
}

// The summary of one host in the table: its code and main value, or the error.
std::string TableValue(const Options& opt, const RequestResult& r) {
  if (r.outcome != Outcome::kReply) {
    std::string text = OutcomeText(r, static_cast<int>(opt.timeoutMs));
    std::string prefix = r.address.Text() + ": ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  }
  std::string code = ToStdString(r.reply.code);
  std::vector<ReplyField> fields = NameReply(opt.command, code, ShownLines(Shown(opt), r.reply));
  if (fields.empty()) return "";
  const ReplyField& f = fields[MainField(opt.command, fields)];
  std::string value = f.value.substr(0, f.value.find_first_of("\r\n"));
  return f.name + ": " + value;
}

int RunMany(const Options& opt, const String& password) {
  bool terminal = !opt.json && !opt.raw && isatty(STDOUT_FILENO);
  bool progress = isatty(STDERR_FILENO);
  size_t total = opt.hosts.size();
  size_t failures = 0;
  String text = RequestText(opt);
  if (opt.verbose) ShowRequest(opt, opt.hosts[0]);
  auto done = [&](const RequestResult& r, size_t finished) {
    if (ExitStatusOf(r) >= kExitNoReply) ++failures;
    if (progress) {
      std::fprintf(stderr, "\r%zu/%zu hosts done, %zu failed", finished, total, failures);
      if (finished == total) std::fputc('\n', stderr);
    }
  };
  std::vector<RequestResult> results =
      FanOut(opt.hosts, password, text, static_cast<int>(opt.timeoutMs), opt.parallel, done);
  int worst = kExitOk;
  size_t width = 4;
  for (const RequestResult& r : results) width = std::max(width, r.address.Text().size());
  if (terminal) {
    std::printf("%-*s  %-4s  %s\n", static_cast<int>(width), "HOST", "CODE", "VALUE");
  }
  for (const RequestResult& r : results) {
    worst = std::max(worst, ExitStatusOf(r));
    std::string host = r.address.Text();
    if (opt.verbose) {
      Write("jevq: " + host + " took " + ValueText(static_cast<double>(r.elapsedUs) / 1000.0, 3) +
                " ms\n",
            stderr);
    }
    if (opt.json) {
      Write(JsonLine(RequestJson(Shown(opt), r, static_cast<int>(opt.timeoutMs))) + "\n");
    } else if (terminal) {
      std::string code = r.outcome == Outcome::kReply ? ToStdString(r.reply.code) : "-";
      std::printf("%-*s  %-4s  %s\n", static_cast<int>(width), host.c_str(), code.c_str(),
                  ForTerminal(TableValue(opt, r)).c_str());
    } else if (r.outcome != Outcome::kReply) {
      Write(host + " error: " + OutcomeText(r, static_cast<int>(opt.timeoutMs)) + "\n");
    } else {
      std::string plain = PlainText(Shown(opt), r.reply, opt.raw);
      size_t start = 0;
      for (size_t lf; (lf = plain.find('\n', start)) != std::string::npos; start = lf + 1) {
        Write(host + " " + plain.substr(start, lf - start) + "\n");
      }
    }
  }
  std::fflush(stdout);
  return worst;
}

int RunLoad(const Options& opt, const String& password) {
  String text = RequestText(opt);
  std::atomic<long long> next{0};
  std::atomic<long long> ok{0}, otherResult{0}, noReply{0}, failed{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(opt.workers));
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < opt.workers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<double>& mine = latencies[static_cast<size_t>(w)];
      while (next.fetch_add(1) < opt.load) {
        ClientReply reply;
        String err;
        auto t0 = std::chrono::steady_clock::now();
        ExchangeStatus s = ExchangeRequest(opt.hosts[0].host.c_str(), opt.hosts[0].port, password,
                                           text, static_cast<int>(opt.timeoutMs), reply, err);
        auto t1 = std::chrono::steady_clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (s == ExchangeStatus::kClosedWithoutReply) {
          ++noReply;
        } else if (s != ExchangeStatus::kReplyReceived) {
          ++failed;
        } else if (reply.code == "200") {
          ++ok;
        } else {
          ++otherResult;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    size_t i = static_cast<size_t>(p * static_cast<double>(all.size() - 1));
    return all[i];
  };
  std::printf("requests=%lld workers=%d seconds=%.3f req/s=%.0f p50_us=%.0f p99_us=%.0f\n",
              opt.load, opt.workers, seconds, static_cast<double>(opt.load) / seconds, pct(0.50),
              pct(0.99));
  std::printf("result200=%lld other=%lld closed_without_reply=%lld failed=%lld\n", ok.load(),
              otherResult.load(), noReply.load(), failed.load());
  if (failed > 0) return kExitNoConnection;
  if (noReply > 0) return kExitNoReply;
  return otherResult > 0 ? kExitOtherResult : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("jevq %s\n", kProjectVersion);
    return kExitOk;
  }
  Options opt;
  bool helpShown = false;
  int rc = ParseArguments(argc, argv, opt, helpShown);
  if (rc != kExitOk || helpShown) return rc;
  if (opt.command == "check") {
    CheckContext context{opt.hostList, opt.hostsFile, opt.port, opt.passwordFile, opt.configFile};
    return RunCheck(context, opt.params);
  }
  String password;
  std::string err;
  if (!LoadPassword(opt.passwordFile, opt.configFile, password, err)) {
    std::fprintf(stderr, "jevq: %s\n", err.c_str());
    return kExitUsage;
  }
  Twofish_initialise();
  if (opt.command == "upgrade" && opt.load == 0) {
    const AgentAddress& a = opt.hosts[0];
    return RunUpgrade({a.host, a.port, static_cast<int>(opt.timeoutMs), password}, opt.params);
  }
  if (opt.load > 0) return RunLoad(opt, password);
  return opt.hosts.size() > 1 || !opt.hostsFile.empty() ? RunMany(opt, password)
                                                        : RunOne(opt, password);
}
