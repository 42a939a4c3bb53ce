// jevq: sends one request to a jev agent and prints its reply, or, in load mode, sends many
// requests from concurrent workers and prints the throughput and latency.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/dzstring.h"
#include "crypto/twofish.h"
#include "jevq/check.h"
#include "jevq/exit_status.h"
#include "jevq/upgrade.h"
#include "project_version.h"
#include "protocol/client.h"

namespace {

const char kUsage[] =
    "Usage: jevq [options] COMMAND [PARAM ...]\n"
    "       jevq [options] --load N [--workers W] COMMAND [PARAM ...]\n"
    "       jevq check TEST [ARGUMENT ...] [options]   (a check plugin; see jevq check --help)\n"
    "       jevq [options] upgrade [--wait MS] FILE\n"
    "\n"
    "Sends COMMAND with one parameter line per PARAM to a jev agent and prints the result code,\n"
    "then each reply line. Line breaks inside a value travel as %0D%0A; jevq shows them as line\n"
    "breaks unless --raw is given.\n"
    "\n"
    "Options:\n"
    "  -H HOST               agent address (default 127.0.0.1)\n"
    "  -p PORT               agent port (default 1055)\n"
    "  -t MS                 time-out of the whole exchange in milliseconds (default 10000)\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (otherwise from the environment variable JEV_PASSWORD)\n"
    "  --raw                 print reply lines exactly as they travel\n"
    "  --show-password       print the Password= line of GetSettings instead of masking it\n"
    "  --load N              send N requests, one connection each, and print the figures\n"
    "  --workers W           concurrent workers in load mode (default 1)\n"
    "  --help                this text\n"
    "  --version, -V         print the version (only as the sole argument)\n"
    "\n"
    "Exit status: 0 result 200; 1 any other result; 2 usage error; 3 the agent closed without a\n"
    "reply (wrong password or invalid request); 4 cannot connect or timed out. upgrade gives 0\n"
    "only once the agent answers again, and 4 when it does not within the wait.\n"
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
  std::string host = "127.0.0.1";
  int port = 1055;
  int timeoutMs = 10000;
  std::string passwordFile;
  bool raw = false;
  bool showPassword = false;
  long long load = 0;
  int workers = 1;
  std::string command;
  std::vector<std::string> params;
};

int UsageError(const char* what, const char* arg) {
  std::fprintf(stderr, "jevq: %s%s%s\nTry 'jevq --help'.\n", what, arg ? ": " : "", arg ? arg : "");
  return kExitUsage;
}

// A whole decimal number in [low, high], or false.
bool ParseNumber(const char* s, long long low, long long high, long long& out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// 0 when the command line is usable; else the exit status to end with (help gives 0 through
// the printed flag).
int ParseArguments(int argc, char** argv, Options& opt, bool& helpShown) {
  helpShown = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      helpShown = true;
      return kExitOk;
    }
    if (a == "--raw") {
      opt.raw = true;
      continue;
    }
    if (a == "--show-password") {
      opt.showPassword = true;
      continue;
    }
    if (a == "--password" || a.starts_with("--password=")) {
      return UsageError(
          "the password is never taken from the command line; use JEV_PASSWORD "
          "or --password-file",
          nullptr);
    }
    bool takesValue = a == "-H" || a == "-p" || a == "-t" || a == "--password-file" ||
                      a == "--load" || a == "--workers";
    if (!takesValue) break;
    if (i + 1 >= argc) return UsageError("option needs a value", a.c_str());
    const char* v = argv[++i];
    long long n = 0;
    if (a == "-H") {
      opt.host = v;
    } else if (a == "--password-file") {
      opt.passwordFile = v;
    } else if (a == "-p") {
      if (!ParseNumber(v, 1, 65535, n)) return UsageError("invalid port", v);
      opt.port = static_cast<int>(n);
    } else if (a == "-t") {
      if (!ParseNumber(v, 1, 3600000, n)) return UsageError("invalid time-out", v);
      opt.timeoutMs = static_cast<int>(n);
    } else if (a == "--load") {
      if (!ParseNumber(v, 1, 1000000000, n)) return UsageError("invalid request count", v);
      opt.load = n;
    } else {
      if (!ParseNumber(v, 1, 4096, n)) return UsageError("invalid worker count", v);
      opt.workers = static_cast<int>(n);
    }
  }
  if (i >= argc) return UsageError("no command given", nullptr);
  if (argv[i][0] == '-') return UsageError("unknown option", argv[i]);
  opt.command = argv[i++];
  for (; i < argc; ++i) opt.params.emplace_back(argv[i]);
  for (const std::string& p : opt.params) {
    if (p.find_first_of("\r\n") != std::string::npos) {
      return UsageError("a parameter holds a line break; write it as %0D%0A", nullptr);
    }
  }
  if (opt.command.find_first_of("\r\n") != std::string::npos) {
    return UsageError("the command holds a line break", nullptr);
  }
  return kExitOk;
}

// The password from --password-file (first line) or JEV_PASSWORD. 0 with a message when none.
int ReadPassword(const Options& opt, String& password) {
  std::string err;
  if (LoadPassword(opt.passwordFile, password, err)) return 1;
  std::fprintf(stderr, "jevq: %s\n", err.c_str());
  return 0;
}

String RequestText(const Options& opt) {
  TStrList params;
  for (const std::string& p : opt.params) {
    String s;
    s.CopyData(p.data(), static_cast<int>(p.size()));
    params.Add(s);
  }
  String command;
  command.CopyData(opt.command.data(), static_cast<int>(opt.command.size()));
  return ComposeRequestText(command, params);
}

void PrintLine(const String& line, const Options& opt) {
  String shown = line;
  if (!opt.showPassword && opt.command == "GetSettings" && shown.Pos("Password=") == 1) {
    shown = "Password=********";
  }
  if (!opt.raw) {
    shown = jevDecodeStrings(shown).ReplaceAll("\r\n", "\n", 1);
    while (shown.Length() > 0 && (shown[shown.Length()] == '\n' || shown[shown.Length()] == '\r')) {
      shown.SetLength(shown.Length() - 1);
    }
  }
  if (shown.Length() > 0) std::fwrite(shown.Data(), 1, static_cast<size_t>(shown.Length()), stdout);
  std::fputc('\n', stdout);
}

int RunOne(const Options& opt, const String& password) {
  ClientReply reply;
  String err;
  ExchangeStatus status = ExchangeRequest(opt.host.c_str(), opt.port, password, RequestText(opt),
                                          opt.timeoutMs, reply, err);
  if (status == ExchangeStatus::kClosedWithoutReply) {
    std::fprintf(stderr,
                 "jevq: the agent closed the connection without a reply (wrong password or "
                 "invalid request)\n");
    return kExitNoReply;
  }
  if (status != ExchangeStatus::kReplyReceived) {
    err.SetZero();
    std::fprintf(stderr, "jevq: %s\n", err.Length() ? err.Data() : "exchange failed");
    return kExitNoConnection;
  }
  reply.code.SetZero();
  std::printf("%s\n", reply.code.Data() ? reply.code.Data() : "");
  int lines = 0;
  for (int i = 1; i <= reply.body.Length(); ++i) {
    if (reply.body[i] == '\n') ++lines;
  }
  if (reply.body.Length() > 0 && reply.body[reply.body.Length()] != '\n') ++lines;
  for (int n = 1; n <= lines; ++n) PrintLine(reply.body.GetWord(n, '\n'), opt);
  std::fflush(stdout);
  return reply.code == "200" ? kExitOk : kExitOtherResult;
}

// Load mode: workers share a request counter; every request opens its own connection.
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
        ExchangeStatus s =
            ExchangeRequest(opt.host.c_str(), opt.port, password, text, opt.timeoutMs, reply, err);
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
  if (opt.command == "check") return RunCheck(opt.host, opt.port, opt.passwordFile, opt.params);
  // "upgrade --help" asks for the usage, not for a file named --help.
  if (opt.command == "upgrade" && !opt.params.empty() &&
      (opt.params[0] == "--help" || opt.params[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  String password;
  if (!ReadPassword(opt, password)) return kExitUsage;
  Twofish_initialise();
  if (opt.command == "upgrade" && opt.load == 0) {
    return RunUpgrade({opt.host, opt.port, opt.timeoutMs, password}, opt.params);
  }
  return opt.load > 0 ? RunLoad(opt, password) : RunOne(opt, password);
}
