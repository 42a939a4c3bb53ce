// jevq's fan-out over many agents against one request to one agent, measured in the same run:
// 500 agents on loopback ports (daemons of the built agent, each in its own folder) answer one
// GetInfo each through "jevq --hosts FILE", and the figures are
//   the fan-out's wall time / the wall time of "jevq GetInfo" to one agent   <= 20
//   jevq's CPU per host in the fan-out / its CPU for the single request      <= 1.5
// each the best of a few runs, and for comparison the fan-out's wall time with other --parallel
// values. JEV_BENCH_SMOKE=1: 20 agents, and the exit status is 0 even when a
// target is missed. Exit 1 on a miss, 2 when it cannot run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "crypto/twofish.h"
#include "smoke.h"

namespace {

struct RunFigures {
  double wallMs = 0;
  double cpuMs = 0;  // user + system time of the jevq process
  int status = -1;
};

// Runs jevq with args, its output to /dev/null, and measures it.
RunFigures RunJevq(const std::string& jevq, const std::vector<std::string>& args) {
  RunFigures f;
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) return f;
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(jevq.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(jevq.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return f;
  f.wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  f.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

// The best (smallest) wall and CPU time of runs runs.
RunFigures Best(const std::string& jevq, const std::vector<std::string>& args, int runs) {
  RunFigures best;
  best.wallMs = best.cpuMs = 1e18;
  for (int i = 0; i < runs; ++i) {
    RunFigures f = RunJevq(jevq, args);
    if (f.status != 0) return f;
    best.wallMs = std::min(best.wallMs, f.wallMs);
    best.cpuMs = std::min(best.cpuMs, f.cpuMs);
    best.status = 0;
  }
  return best;
}

// work(i) for every i < count on 32 threads.
void ForEach(size_t count, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

bool Report(const char* what, double value, double target) {
  bool ok = value <= target;
  std::printf("%-58s %8.2f  target <= %-5g %s\n", what, value, target, ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = bench::SmokeRun();
  const int count = static_cast<int>(bench::SmokeSize(500, 20));
  std::string agentBinary = bench::DefaultAgentBinary(argv[0]);
  std::string jevq =
      agentBinary.substr(0, agentBinary.size() - std::string("src/agent/jev").size()) +
      "tools/jevq/jevq";
  (void)argc;
  Twofish_initialise();

  // The agents, started and stopped many at a time.
  std::vector<bench::Agent> agents(static_cast<size_t>(count));
  std::vector<char> started(agents.size(), 0);
  ForEach(agents.size(), [&](size_t i) {
    // A second try for a port that another program took between its choice and the bind.
    for (int attempt = 0; attempt < 2 && !started[i]; ++attempt) {
      if (attempt > 0) bench::StopAgent(agents[i]);
      agents[i] = bench::Agent{};
      started[i] = bench::StartAgent(agentBinary, agents[i]) ? 1 : 0;
    }
  });
  int code = 0;
  if (std::count(started.begin(), started.end(), 1) != count) {
    std::fprintf(stderr, "cannot start %d agents of %s (%d started)\n", count, agentBinary.c_str(),
                 static_cast<int>(std::count(started.begin(), started.end(), 1)));
    for (size_t i = 0; i < agents.size(); ++i) {
      if (started[i]) continue;
      std::ifstream in(agents[i].dir + "/agent.out");
      std::fprintf(stderr, "agent %zu on port %d:\n", i, agents[i].port);
      for (std::string line; std::getline(in, line);) std::fprintf(stderr, "%s\n", line.c_str());
      break;
    }
    code = 2;
  }

  std::string hostsFile;
  if (code == 0) {
    char dir[] = "/tmp/jevbench-hosts-XXXXXX";
    if (::mkdtemp(dir) == nullptr) code = 2;
    hostsFile = std::string(dir) + "/hosts";
    std::ofstream out(hostsFile);
    for (const bench::Agent& a : agents) out << "127.0.0.1:" << a.port << "\n";
  }
  if (code == 0) {
    ::setenv("JEV_PASSWORD", agents[0].password.c_str(), 1);
    std::string one = "127.0.0.1:" + std::to_string(agents[0].port);
    RunFigures single = Best(jevq, {"-H", one, "GetInfo"}, smoke ? 5 : 20);
    RunFigures fan = Best(jevq, {"--hosts", hostsFile, "GetInfo"}, smoke ? 2 : 5);
    if (single.status != 0 || fan.status != 0) {
      std::fprintf(stderr, "jevq failed: single %d, fan-out %d\n", single.status, fan.status);
      code = 2;
    } else {
      std::printf(
          "%d agents; one request: %.2f ms wall, %.2f ms CPU; fan-out: %.1f ms wall, "
          "%.1f ms CPU (%.3f ms per host)\n",
          count, single.wallMs, single.cpuMs, fan.wallMs, fan.cpuMs, fan.cpuMs / count);
      bool ok =
          Report("fan-out wall time / one request's wall time", fan.wallMs / single.wallMs, 20.0);
      ok = Report("jevq CPU per host in the fan-out / CPU of one request",
                  (fan.cpuMs / count) / single.cpuMs, 1.5) &&
           ok;
      if (!ok && !smoke) code = 1;
      for (const char* parallel : {"16", "128", "256"}) {
        if (smoke) break;
        RunFigures other = Best(jevq, {"--hosts", hostsFile, "--parallel", parallel, "GetInfo"}, 3);
        std::printf("  (--parallel %s: %.1f ms wall, %.1f ms CPU)\n", parallel, other.wallMs,
                    other.cpuMs);
      }
    }
    std::remove(hostsFile.c_str());
    ::rmdir(hostsFile.substr(0, hostsFile.rfind('/')).c_str());
  }
  // Every agent, also one that started but did not answer.
  ForEach(agents.size(), [&](size_t i) { bench::StopAgent(agents[i]); });
  return code;
}
