// The file and folder tests of the real agent against the system's own tools, on data made here
// in a temporary folder and measured in the same run, warm cache, best of a few runs each:
//   TEST-FileCRC of one file                          <= 1.0 x cksum of the same file
//   TEST-FolderSize over the tree, sub-folders        <= 1.2 x du -sb of the tree
//   TEST-CountFiles over the tree, sub-folders        <= 1.5 x du -sb of the tree
//     (mode AllFiles, and mode BiggerThan, which needs every file's size)
//   the agent's peak resident memory (VmHWM)          < 16 MiB, whatever the file and tree sizes
// Sizes (so that it also runs small): JEV_BENCH_CRC_MIB (default 1024), JEV_BENCH_FILES
// (200000) and JEV_BENCH_FOLDERS (2000); JEV_BENCH_DIR chooses where the data goes (default
// TMPDIR or /tmp); JEV_BENCH_SMOKE=1 makes the defaults 16 MiB, 2000 files and 20 folders and
// does not judge the targets (bench/smoke.h). Exit status 1 when a target is missed, 2 when the
// run cannot be made or the agent answers a wrong total.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/dzstring.h"
#include "base/handles.h"
#include "bench_agent.h"
#include "crypto/twofish.h"
#include "protocol/client.h"
#include "smoke.h"

namespace {

using bench::Agent;
using bench::Ask;
using bench::Text;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;
constexpr int kRequestTimeoutMs = 600000;

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const long n = std::atol(v);
  return n > 0 ? n : fallback;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs argv with its output thrown away; the wall time in seconds, or -1 when it fails.
double TimeTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const double s = Seconds(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// One request through the client library: the wall time in seconds (-1 on failure) and the
// reply's lines after the code into lines.
double TimeRequest(const Agent& agent, const char* command, const std::vector<std::string>& params,
                   std::vector<std::string>& lines) {
  TStrList list;
  for (const std::string& p : params) list.Add(Text(p));
  const String request = ComposeRequestText(command, list);
  ClientReply reply;
  const Clock::time_point start = Clock::now();
  const bool ok = Ask(agent, request, reply, kRequestTimeoutMs);
  const double s = Seconds(start);
  lines.clear();
  if (!ok) return -1;
  const std::string body =
      reply.body.Length() > 0 ? std::string(reply.body.Data(), reply.body.Length()) : "";
  size_t from = 0;
  for (size_t lf; (lf = body.find('\n', from)) != std::string::npos; from = lf + 1) {
    lines.push_back(body.substr(from, lf - from));
  }
  if (from < body.size()) lines.push_back(body.substr(from));
  return reply.code == "200" ? s : -1;
}

// Each of runs kRuns times, in turn, so that a busy spell of the machine weighs on all of them
// alike: the best (lowest) timing of each, or -1 for one that ever failed.
std::vector<double> BestInTurn(const std::vector<std::function<double()>>& runs) {
  std::vector<double> best(runs.size(), 0);
  for (int round = 0; round < kRuns; ++round) {
    for (size_t i = 0; i < runs.size(); ++i) {
      if (best[i] < 0) continue;
      const double s = runs[i]();
      best[i] = s < 0 ? -1 : (round == 0 ? s : std::min(best[i], s));
    }
  }
  return best;
}

bool MakeDataFile(const std::string& path, long mib) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.Get() < 0) return false;
  std::vector<unsigned char> block(1 << 20);
  unsigned long long x = 0x9E3779B97F4A7C15ull;
  for (unsigned char& b : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x >> 24);
  }
  for (long i = 0; i < mib; ++i) {
    block[0] = static_cast<unsigned char>(i);  // no two blocks alike
    if (::write(fd.Get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      return false;
    }
  }
  return true;
}

// folders folders in two levels under root (a fiftieth of them at the top), files files spread
// over them, of 0 to 1999 bytes. Their total size goes to bytes.
bool MakeTree(const std::string& root, long files, long folders, long long& bytes) {
  const long top = std::max(1L, folders / 50);
  std::vector<std::string> dirs;
  for (long i = 0; i < folders; ++i) {
    std::string dir = i < top ? root + "/t" + std::to_string(i)
                              : root + "/t" + std::to_string(i % top) + "/s" + std::to_string(i);
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    dirs.push_back(dir);
  }
  bytes = 0;
  for (long j = 0; j < files; ++j) {
    std::string path = dirs[static_cast<size_t>(j % folders)] + "/f" + std::to_string(j);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const long size = j % 2000;
    if (fd.Get() < 0 || ::ftruncate(fd.Get(), size) != 0) return false;
    bytes += size;
  }
  return true;
}

int failedTargets = 0;
int wrongAnswers = 0;

void Report(const char* what, double agent, const char* tool, double reference, double target) {
  if (agent < 0 || reference < 0) {
    ++failedTargets;
    std::printf("%-44s FAILED (agent %.3f s, %s %.3f s)\n", what, agent, tool, reference);
    return;
  }
  const double ratio = agent / reference;
  const bool ok = ratio <= target + 1e-9;
  if (!ok) ++failedTargets;
  std::printf("%-44s agent %8.3f s  %-8s %8.3f s  ratio %.2f  target <= %.1f  %s\n", what, agent,
              tool, reference, ratio, target, ok ? "ok" : "MISSED");
}

void Check(const char* what, const std::vector<std::string>& lines, long long want) {
  if (lines.size() == 1 && std::atoll(lines[0].c_str()) == want) return;
  ++wrongAnswers;
  std::printf("%s: wrong reply (%s), want %lld\n", what, lines.empty() ? "none" : lines[0].c_str(),
              want);
}

}  // namespace

int main(int argc, char** argv) {
  Twofish_initialise();
  ::signal(SIGPIPE, SIG_IGN);
  const long mib = EnvNumber("JEV_BENCH_CRC_MIB", bench::SmokeSize(1024, 16));
  const long files = EnvNumber("JEV_BENCH_FILES", bench::SmokeSize(200000, 2000));
  const long folders = EnvNumber("JEV_BENCH_FOLDERS", bench::SmokeSize(2000, 20));
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
  if (const char* d = std::getenv("JEV_BENCH_DIR"); d != nullptr && *d != '\0') base = d;
  std::string binary = bench::DefaultAgentBinary(argv[0]);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--agent") == 0) binary = argv[i + 1];
  }

  std::string pattern = base + "/jevfilesbench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a folder in %s\n", base.c_str());
    return 2;
  }
  const std::string data = pattern;
  const std::string file = data + "/data.bin";
  const std::string tree = data + "/tree";
  long long treeBytes = 0;
  std::printf("making %ld MiB file and %ld files in %ld folders under %s\n", mib, files, folders,
              data.c_str());
  std::fflush(stdout);  // the forked children must not print it again
  Agent agent;
  int result = 2;
  if (!MakeDataFile(file, mib) || ::mkdir(tree.c_str(), 0755) != 0 ||
      !MakeTree(tree, files, folders, treeBytes)) {
    std::fprintf(stderr, "cannot make the data under %s\n", data.c_str());
  } else if (!bench::StartAgent(binary, agent)) {
    std::fprintf(stderr, "cannot start the agent %s\n", binary.c_str());
  } else {
    std::printf("agent pid %d on 127.0.0.1:%d\n\n", static_cast<int>(agent.pid), agent.port);
    std::vector<std::string> lines;
    // Warm the cache and check the answers once.
    TimeTool({"cksum", file});
    TimeTool({"du", "-sb", tree});
    TimeRequest(agent, "TEST-FileCRC", {file}, lines);
    TimeRequest(agent, "TEST-FolderSize", {tree, "1"}, lines);
    Check("TEST-FolderSize", lines, treeBytes);
    TimeRequest(agent, "TEST-CountFiles", {tree, "*", "1", "0", "0"}, lines);
    Check("TEST-CountFiles AllFiles", lines, files);
    TimeRequest(agent, "TEST-CountFiles", {tree, "*", "1", "3", "999"}, lines);
    Check("TEST-CountFiles BiggerThan 999", lines,
          files / 2000 * 1000 + std::max(0L, files % 2000 - 1000));

    const std::vector<double> crcTimes =
        BestInTurn({[&] {
                      return TimeTool({"cksum", file});
                    },
                    [&] { return TimeRequest(agent, "TEST-FileCRC", {file}, lines); }});
    const double cksum = crcTimes[0], crc = crcTimes[1];
    const std::vector<double> treeTimes = BestInTurn({
        [&] {
          return TimeTool({"du", "-sb", tree});
        },
        [&] {
          return TimeRequest(agent, "TEST-FolderSize", {tree, "1"}, lines);
        },
        [&] {
          return TimeRequest(agent, "TEST-CountFiles", {tree, "*", "1", "0", "0"}, lines);
        },
        [&] {
          return TimeRequest(agent, "TEST-CountFiles", {tree, "*", "1", "3", "999"}, lines);
        },
    });
    const double du = treeTimes[0], size = treeTimes[1], count = treeTimes[2],
                 bigger = treeTimes[3];
    const long hwmKib = bench::ProcStatusKib(agent.pid, "VmHWM:");

    std::printf("file %ld MiB: cksum %.0f MB/s, TEST-FileCRC %.0f MB/s\n", mib,
                static_cast<double>(mib) * 1.048576 / cksum,
                static_cast<double>(mib) * 1.048576 / crc);
    Report("TEST-FileCRC", crc, "cksum", cksum, 1.0);
    Report("TEST-FolderSize, sub-folders", size, "du -sb", du, 1.2);
    Report("TEST-CountFiles AllFiles, sub-folders", count, "du -sb", du, 1.5);
    Report("TEST-CountFiles BiggerThan, sub-folders", bigger, "du -sb", du, 1.5);
    const bool memoryOk = hwmKib > 0 && hwmKib < 16 * 1024;
    if (!memoryOk) ++failedTargets;
    std::printf("%-44s %8.1f MiB  target < 16 MiB  %s\n", "agent peak resident memory (VmHWM)",
                static_cast<double>(hwmKib) / 1024.0, memoryOk ? "ok" : "MISSED");
    result = wrongAnswers > 0 ? 2 : bench::TargetStatus(failedTargets);
  }
  bench::StopAgent(agent);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return result;
}
