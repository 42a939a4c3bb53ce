// TEST-TextLog in read-all mode over a large log of new lines, against grep -c -F on the same
// file in the same run, with the file in the page cache. Makes its own log in a temporary
// directory: JEV_TEXTLOG_BENCH_MB sets its size (default 1024), lines of about 100 bytes of
// which 1 in 10 000 matches. Targets, each the best of a few runs:
//   a plain text                                  <= 1.5 x grep -c -F
//   an expression of three operands               <= 3 x grep -c -F
//   the agent's peak resident memory (VmHWM)      < 16 MiB, whatever the log's size, also
//                                                  after a log that is one line of a quarter
//                                                  of that size and expressions of 1 040 000
//                                                  "(" and of 8 001 operands
//   a crafted search (a 64 KiB text of 65 535 "a" and one "b" in 256 KiB of "b" and 4 MiB of
//   "a", which makes every comparison at the text's rare byte fail late), TEST-TextLog and
//   TEST-FileCompare mode 3      <= 10 x the same text in as much of the ordinary log
// JEV_BENCH_SMOKE=1 makes the default size 16 MiB and does not judge the targets
// (bench/smoke.h). Exit status 1 when a target is missed, 2 when the run cannot be made or an
// answer is wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_agent.h"
#include "crypto/twofish.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kMatchEvery = 10000;
const char kPlainText[] = "disk failure";
const char kExpression[] = "'ERROR' and 'disk' and not 'retry'";

// A log of about mib MiB: ordinary lines, a warning about a retry every 1000th line (it holds
// two of the expression's operands), and the line both searches look for every 10 000th. Returns
// the number of matching lines, or -1.
long long WriteLog(const std::string& path, long long mib) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return -1;
  const long long target = mib << 20;
  std::string block;
  block.reserve(1 << 21);
  unsigned long long seed = 88172645463325252ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  long long written = 0, matches = 0;
  char line[256];
  for (long long n = 1; written < target; ++n) {
    unsigned long long r = next();
    int len;
    if (n % kMatchEvery == 0) {
      len = std::snprintf(line, sizeof(line),
                          "2026-12-21 04:%02llu:%02llu.%03llu host42 app[%05llu]: ERROR disk "
                          "failure on /dev/sdb1 sector %llu\n",
                          r % 60, (r >> 8) % 60, (r >> 16) % 1000, (r >> 26) % 100000,
                          (r >> 32) % 100000000);
      ++matches;
    } else if (n % 1000 == 0) {
      len =
          std::snprintf(line, sizeof(line),
                        "2026-12-21 04:%02llu:%02llu.%03llu host42 app[%05llu]: ERROR disk "
                        "busy, retry %llu of 5\n",
                        r % 60, (r >> 8) % 60, (r >> 16) % 1000, (r >> 26) % 100000, (r >> 40) % 5);
    } else {
      // Words of every letter, among them the searched ones, so that no byte of the texts is
      // absent from the ordinary lines.
      static const char* const kWords[] = {
          "kernel",  "disk", "queue", "backlog", "failed", "jobs",   "worker", "flush",
          "network", "link", "ok",    "quota",   "zone",   "vacuum", "index",  "sync",
          "error",   "fail", "cache", "hit",     "size",   "bytes",  "user",   "login"};
      constexpr unsigned long long kCount = sizeof(kWords) / sizeof(kWords[0]);
      len = std::snprintf(line, sizeof(line),
                          "2026-12-21 04:%02llu:%02llu.%03llu host42 app[%05llu]: INFO %s %s %s "
                          "%s %llu ms status=200 path=/api/v1/items/%llu\n",
                          r % 60, (r >> 8) % 60, (r >> 16) % 1000, (r >> 26) % 100000,
                          kWords[(r >> 12) % kCount], kWords[(r >> 20) % kCount],
                          kWords[(r >> 28) % kCount], kWords[(r >> 36) % kCount], (r >> 44) % 900,
                          (r >> 20) % 100000);
    }
    block.append(line, static_cast<size_t>(len));
    written += len;
    if (block.size() >= (1u << 20)) {
      if (::write(fd.Get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        return -1;
      }
      block.clear();
    }
  }
  if (!block.empty() &&
      ::write(fd.Get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
    return -1;
  }
  return matches;
}

// One line of about mib MiB, words without a line break, ending with the searched text.
bool WriteOneLine(const std::string& path, long long mib) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return false;
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) block += i % 7 ? "disk ok " : "failure ";
  for (long long i = 0; i < mib; ++i) {
    if (::write(fd.Get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      return false;
    }
  }
  const char end[] = "disk failure\n";
  return ::write(fd.Get(), end, sizeof(end) - 1) == static_cast<ssize_t>(sizeof(end) - 1);
}

// Seconds for grep -c -F text path with its output to a file (GNU grep stops at the first
// match when its output is /dev/null); -1 when grep fails. count gets grep's answer.
double TimeGrep(const std::string& text, const std::string& path, const std::string& out,
                long long& count) {
  Clock::time_point start = Clock::now();
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
    ::execlp("grep", "grep", "-c", "-F", "--", text.c_str(), path.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  std::ifstream in(out);
  in >> count;
  return seconds;
}

struct AgentScan {
  double seconds = -1;
  std::vector<std::string> lines;
};

// One TEST-TextLog request in read-all mode from the file's first byte.
AgentScan TimeAgent(const bench::Agent& agent, const std::string& path, const char* text,
                    int expression, int caseSensitive = 1, int wholeWord = 0) {
  TStrList params;
  const std::string values[] = {path,
                                text,
                                "0",
                                "1",
                                "1",
                                std::to_string(expression),
                                "1",
                                std::to_string(caseSensitive),
                                std::to_string(wholeWord)};
  for (const std::string& v : values) params.Add(bench::Text(v));
  String request = ComposeRequestText("TEST-TextLog", params);
  AgentScan scan;
  ClientReply reply;
  Clock::time_point start = Clock::now();
  if (!bench::Ask(agent, request, reply, 600000)) return scan;
  scan.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string all(reply.text.Data(), static_cast<size_t>(reply.text.Length()));
  size_t from = 0;
  for (size_t lf; (lf = all.find('\n', from)) != std::string::npos; from = lf + 1) {
    scan.lines.push_back(all.substr(from, lf - from));
  }
  return scan;
}

// One TEST-FileCompare mode 3 request: does path hold text (case-sensitive).
double TimeCompareText(const bench::Agent& agent, const std::string& path,
                       const std::string& text) {
  TStrList params;
  for (const std::string& v : {std::string("3"), path, text, std::string("1"), std::string("0")}) {
    params.Add(bench::Text(v));
  }
  ClientReply reply;
  Clock::time_point start = Clock::now();
  if (!bench::Ask(agent, ComposeRequestText("TEST-FileCompare", params), reply, 600000)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The crafted file of the header and a file of as many bytes of the ordinary log.
bool WriteCraftedPair(const std::string& log, const std::string& crafted,
                      const std::string& ordinary) {
  const std::string data = std::string(262144, 'b') + "\n" + std::string(4194304, 'a') + "\n";
  std::ifstream in(log, std::ios::binary);
  std::string same(data.size(), '\0');
  in.read(same.data(), static_cast<std::streamsize>(same.size()));
  if (in.gcount() != static_cast<std::streamsize>(same.size())) return false;
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  };
  return write(crafted, data) && write(ordinary, same);
}

long VmHwmKib(pid_t pid) { return bench::ProcStatusKib(pid, "VmHWM:"); }

int failedTargets = 0;

void Report(const char* what, double value, const char* unit, double target) {
  bool ok = value <= target;
  if (!ok) ++failedTargets;
  std::printf("%-52s %10.3f %-10s target <= %-8g ratio %.2f  %s\n", what, value, unit, target,
              value / target, ok ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Twofish_initialise();
  ::signal(SIGPIPE, SIG_IGN);
  const char* sizeEnv = std::getenv("JEV_TEXTLOG_BENCH_MB");
  long long mib = sizeEnv != nullptr ? std::atoll(sizeEnv) : bench::SmokeSize(1024, 16);
  if (mib <= 0) mib = 1;

  bench::Agent agent;
  std::string binary = bench::DefaultAgentBinary(argv[0]);
  if (argc > 2 && std::string(argv[1]) == "--agent") binary = argv[2];
  if (!bench::StartAgent(binary, agent)) {
    std::fprintf(stderr, "cannot start the agent %s\n", binary.c_str());
    bench::StopAgent(agent);
    return 2;
  }
  const std::string log = agent.dir + "/app.log";
  const std::string grepOut = agent.dir + "/grep.out";
  std::printf("writing a log of %lld MiB ...\n", mib);
  long long matches = WriteLog(log, mib);
  if (matches < 0) {
    std::fprintf(stderr, "cannot write %s\n", log.c_str());
    bench::StopAgent(agent);
    return 2;
  }
  long long hwmBefore = VmHwmKib(agent.pid);

  // Both read the file once first, so that every timed run finds it in the page cache.
  long long count = 0;
  TimeGrep(kPlainText, log, grepOut, count);
  TimeAgent(agent, log, kPlainText, 0);
  double grepBest = 1e9, plainBest = 1e9, exprBest = 1e9;
  bool answersOk = true;
  for (int run = 1; run <= kRuns; ++run) {
    double g = TimeGrep(kPlainText, log, grepOut, count);
    AgentScan plain = TimeAgent(agent, log, kPlainText, 0);
    AgentScan expr = TimeAgent(agent, log, kExpression, 1);
    std::printf("  run %d: grep -c -F %.3f s (%lld lines), plain text %.3f s, expression %.3f s\n",
                run, g, count, plain.seconds, expr.seconds);
    if (g < 0 || plain.seconds < 0 || expr.seconds < 0) {
      std::fprintf(stderr, "a run failed\n");
      bench::StopAgent(agent);
      return 2;
    }
    // Both report the same last line, which grep counted matches times.
    answersOk = answersOk && count == matches && plain.lines.size() >= 3 &&
                expr.lines.size() >= 3 && plain.lines[0] == "200" && expr.lines[0] == "200" &&
                plain.lines[2] == expr.lines[2] &&
                plain.lines[2].find(kPlainText) != std::string::npos;
    grepBest = std::min(grepBest, g);
    plainBest = std::min(plainBest, plain.seconds);
    exprBest = std::min(exprBest, expr.seconds);
  }
  // Other kinds of search, for the record (no targets): letter case ignored with whole words,
  // and an expression that most lines satisfy, so that every line is tested.
  AgentScan folded = TimeAgent(agent, log, "DISK FAILURE", 0, 0, 1);
  AgentScan dense = TimeAgent(agent, log, "not 'retry'", 1);
  std::printf("  case ignored, whole words: %.3f s; \"not 'retry'\": %.3f s\n", folded.seconds,
              dense.seconds);

  // A log that is one long line: the agent's memory must not follow it.
  const std::string one = agent.dir + "/one-line.log";
  const long long oneMib = std::max(1LL, mib / 4);
  AgentScan oneLine;
  if (WriteOneLine(one, oneMib)) oneLine = TimeAgent(agent, one, kPlainText, 0);
  const std::string wantResult = std::to_string((oneMib << 20) + 1);
  const bool oneLineOk = oneLine.lines.size() >= 3 && oneLine.lines[0] == "200" &&
                         oneLine.lines[1].find(wantResult) != std::string::npos &&
                         oneLine.lines[2].size() == 1024;
  std::printf("  one line of %lld MiB: %.3f s, result %s\n", oneMib, oneLine.seconds,
              oneLine.lines.size() > 1 ? oneLine.lines[1].c_str() : "none");
  // The crafted search against the same text in ordinary data of the same size.
  const std::string crafted = agent.dir + "/crafted.log";
  const std::string ordinary = agent.dir + "/ordinary.log";
  const std::string craftedText = std::string(65535, 'a') + "b";
  double craftedLog = 1e9, ordinaryLog = 1e9, craftedCompare = 1e9, ordinaryCompare = 1e9;
  const bool craftedMade = mib >= 5 && WriteCraftedPair(log, crafted, ordinary);
  for (int run = 1; craftedMade && run <= kRuns; ++run) {
    craftedLog = std::min(craftedLog, TimeAgent(agent, crafted, craftedText.c_str(), 0).seconds);
    ordinaryLog = std::min(ordinaryLog, TimeAgent(agent, ordinary, craftedText.c_str(), 0).seconds);
    craftedCompare = std::min(craftedCompare, TimeCompareText(agent, crafted, craftedText));
    ordinaryCompare = std::min(ordinaryCompare, TimeCompareText(agent, ordinary, craftedText));
  }
  if (craftedMade) {
    std::printf(
        "  crafted search: TEST-TextLog %.3f s (ordinary %.3f s), TEST-FileCompare %.3f s "
        "(ordinary %.3f s)\n",
        craftedLog, ordinaryLog, craftedCompare, ordinaryCompare);
  }
  // Expressions near the request size limit: the memory they take is part of the peak below.
  const std::string small = agent.dir + "/small.log";
  std::ofstream(small) << "first line\nsecond line\n";
  std::string manyOperands;
  for (int i = 0; i < 8000; ++i) manyOperands += "'w" + std::to_string(i) + "' or ";
  manyOperands += "'line'";
  AgentScan parens = TimeAgent(agent, small, std::string(1040000, '(').c_str(), 1);
  AgentScan operands = TimeAgent(agent, small, manyOperands.c_str(), 1);
  std::printf("  expressions: 1 040 000 \"(\" %.3f s, 8 001 operands %.3f s\n", parens.seconds,
              operands.seconds);
  long hwm = VmHwmKib(agent.pid);
  bench::StopAgent(agent);

  double gib = static_cast<double>(mib) / 1024.0;
  std::printf("\n%.2f GiB, %lld matching lines; grep -c -F %.3f s (%.1f GB/s)\n", gib, matches,
              grepBest, static_cast<double>(mib << 20) / grepBest / 1e9);
  std::printf("plain text %.3f s (%.1f GB/s), expression %.3f s (%.1f GB/s)\n", plainBest,
              static_cast<double>(mib << 20) / plainBest / 1e9, exprBest,
              static_cast<double>(mib << 20) / exprBest / 1e9);
  std::printf("agent VmHWM %.1f MiB before the scans, %.1f MiB after\n\n",
              static_cast<double>(hwmBefore) / 1024.0, static_cast<double>(hwm) / 1024.0);
  if (!answersOk) std::printf("the agent's answers disagree with grep's count: WRONG\n");
  if (!oneLineOk) std::printf("the one-line log was not answered as expected: WRONG\n");
  Report("TEST-TextLog plain text / grep -c -F", plainBest / grepBest, "x grep", 1.5);
  Report("TEST-TextLog three-operand expression / grep -c -F", exprBest / grepBest, "x grep", 3.0);
  Report("agent peak resident memory (VmHWM)", static_cast<double>(hwm) / 1024.0, "MiB", 16.0);
  if (craftedMade) {
    Report("TEST-TextLog crafted search / ordinary data", craftedLog / ordinaryLog, "x", 10.0);
    Report("TEST-FileCompare 3 crafted search / ordinary data", craftedCompare / ordinaryCompare,
           "x", 10.0);
  }
  if (!answersOk || !oneLineOk) return 2;
  return bench::TargetStatus(failedTargets);
}
