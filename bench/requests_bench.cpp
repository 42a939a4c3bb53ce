// Requests per second, latency and the agent's CPU and memory under load. Starts the built
// agent as a daemon on a free loopback port (or uses a running one: --port P with JEV_PASSWORD),
// opens one connection per request from concurrent workers and prints every figure against its
// target, each the best of a few runs:
//   GetInfo from 16 workers                          >= 30000 requests/s
//   an unknown command                               <= 60 us agent CPU per request
//   GetInfo from one client                          p99 < 1 ms
//   GetInfo while 100 idle connections are held      p99 < 2 ms
//   the 100 idle connections                         < 1% of one core, VmRSS < 16 MiB
// --scale F multiplies the request counts (default 1; 0.02 in a smoke run, JEV_BENCH_SMOKE=1,
// which does not judge the targets: bench/smoke.h). Exit status 1 when a target is missed, 2
// when the run cannot be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
using bench::CpuUs;
using bench::DefaultAgentBinary;
using bench::Request;
using bench::StartAgent;
using bench::StopAgent;
using Clock = std::chrono::steady_clock;

struct LoadResult {
  long long requests = 0;
  long long failures = 0;
  double seconds = 0;
  double p50Us = 0;
  double p99Us = 0;
  double agentCpuUs = 0;    // utime + stime of the agent during the run
  double stealPercent = 0;  // CPU time the hypervisor gave to others, of the machine's time
};

// The machine's total and stolen CPU time so far, in clock ticks (all CPUs): steal is the time
// a hypervisor ran other guests while this one wanted to run, which slows every figure here.
struct MachineTicks {
  long long total = 0;
  long long steal = 0;
};

MachineTicks ReadMachineTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  MachineTicks t;
  in >> cpu;
  for (int i = 0; i < 10; ++i) {
    long long v = 0;
    if (!(in >> v)) break;
    t.total += v;
    if (i == 7) t.steal = v;
  }
  return t;
}

long VmRssKib(pid_t pid) { return bench::ProcStatusKib(pid, "VmRSS:"); }

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// total requests from workers threads, one connection each.
LoadResult RunLoad(const Agent& agent, const String& request, int workers, long long total) {
  std::atomic<long long> next{0}, failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(workers));
  double cpuBefore = CpuUs(agent.pid);
  MachineTicks machineBefore = ReadMachineTicks();
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<double>& mine = latencies[static_cast<size_t>(w)];
      mine.reserve(static_cast<size_t>(total / workers + 1));
      while (next.fetch_add(1) < total) {
        ClientReply reply;
        Clock::time_point t0 = Clock::now();
        bool ok = Ask(agent, request, reply);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  LoadResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.agentCpuUs = CpuUs(agent.pid) - cpuBefore;
  MachineTicks machineAfter = ReadMachineTicks();
  long long ticks = machineAfter.total - machineBefore.total;
  if (ticks > 0) {
    r.stealPercent = 100.0 * static_cast<double>(machineAfter.steal - machineBefore.steal) /
                     static_cast<double>(ticks);
  }
  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  r.requests = total;
  r.failures = failures;
  r.p50Us = Percentile(all, 0.50);
  r.p99Us = Percentile(all, 0.99);
  return r;
}

// Each load is measured this many times and its best figures are kept: other work on the
// machine only ever adds time, so the best run is the one that shows the agent's own cost. The
// reference is measured the same way.
constexpr int kRuns = 3;

// The best of runs results of measure: the most requests per second, the lowest latencies and
// the lowest agent CPU, each from whichever run had it. Every run is printed.
template <typename Measure>
LoadResult BestOf(int runs, Measure measure) {
  LoadResult best;
  for (int i = 0; i < runs; ++i) {
    LoadResult r = measure();
    std::printf("    run %d: %.0f req/s, p99 %.0f us, agent CPU %.1f us/request, steal %.1f%%\n",
                i + 1, static_cast<double>(r.requests) / r.seconds, r.p99Us,
                r.agentCpuUs / static_cast<double>(r.requests), r.stealPercent);
    if (i == 0) {
      best = r;
      continue;
    }
    best.failures += r.failures;
    best.seconds = std::min(best.seconds, r.seconds);
    best.p50Us = std::min(best.p50Us, r.p50Us);
    best.p99Us = std::min(best.p99Us, r.p99Us);
    best.agentCpuUs = std::min(best.agentCpuUs, r.agentCpuUs);
  }
  return best;
}

int failedTargets = 0;

void Report(const char* what, double value, const char* unit, const char* op, double target) {
  bool ok = std::strcmp(op, ">=") == 0 ? value >= target : value < target + 1e-9;
  if (!ok) ++failedTargets;
  std::printf("%-52s %12.1f %-8s target %s %-8g ratio %.2f  %s\n", what, value, unit, op, target,
              target != 0 ? value / target : 0.0, ok ? "ok" : "MISSED");
}

void PrintRun(const char* name, const LoadResult& r) {
  std::printf(
      "  [%s] %lld requests in %.2f s, %lld failed, p50 %.0f us, p99 %.0f us, agent CPU "
      "%.1f us/request (%.1f ms per 1000)\n",
      name, r.requests, r.seconds, r.failures, r.p50Us, r.p99Us,
      r.agentCpuUs / static_cast<double>(r.requests),
      r.agentCpuUs / static_cast<double>(r.requests));
}

}  // namespace

int main(int argc, char** argv) {
  Twofish_initialise();
  ::signal(SIGPIPE, SIG_IGN);
  Agent agent;
  std::string binary = DefaultAgentBinary(argv[0]);
  double scale = bench::SmokeRun() ? 0.02 : 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--agent") binary = argv[i + 1];
    if (a == "--port") agent.port = std::atoi(argv[i + 1]);
    if (a == "--pid") agent.pid = static_cast<pid_t>(std::atoi(argv[i + 1]));
    if (a == "--scale") scale = std::atof(argv[i + 1]);
  }
  if (agent.port > 0) {
    const char* pw = std::getenv("JEV_PASSWORD");
    if (pw == nullptr || agent.pid <= 0) {
      std::fprintf(stderr, "a running agent needs --port P --pid PID and JEV_PASSWORD\n");
      return 2;
    }
    agent.password = pw;
  } else if (!StartAgent(binary, agent)) {
    std::fprintf(stderr, "cannot start the agent %s\n", binary.c_str());
    StopAgent(agent);
    return 2;
  }
  auto count = [&](long long n) { return std::max(100LL, static_cast<long long>(n * scale)); };
  std::printf("agent pid %d on 127.0.0.1:%d\n", static_cast<int>(agent.pid), agent.port);

  RunLoad(agent, Request("GetInfo"), 16, count(2000));  // warm-up
  LoadResult many =
      BestOf(kRuns, [&] { return RunLoad(agent, Request("GetInfo"), 16, count(60000)); });
  PrintRun("GetInfo, 16 workers", many);
  LoadResult unknown =
      BestOf(kRuns, [&] { return RunLoad(agent, Request("NoSuchCommand"), 16, count(30000)); });
  PrintRun("unknown command, 16 workers", unknown);
  LoadResult one =
      BestOf(kRuns, [&] { return RunLoad(agent, Request("GetInfo"), 1, count(5000)); });
  PrintRun("GetInfo, 1 client", one);

  Agent ref;
  LoadResult floor;
  bool haveFloor = bench::StartReference(ref);
  if (haveFloor) {
    floor = BestOf(kRuns, [&] { return RunLoad(ref, Request("NoSuchCommand"), 16, count(30000)); });
    ::kill(ref.pid, SIGKILL);
    ::waitpid(ref.pid, nullptr, 0);
    std::printf(
        "  [reference: single-threaded accept/recv/send/close, no crypto, 16 workers] %lld "
        "connections in %.2f s, server CPU %.1f us/connection\n",
        floor.requests, floor.seconds, floor.agentCpuUs / static_cast<double>(floor.requests));
  }

  std::vector<UniqueFd> idle;  // closed when the vector is cleared
  for (int i = 0; i < 100; ++i) {
    ClientConnection c;
    String err;
    if (c.Connect("127.0.0.1", agent.port, 2000, err)) idle.push_back(std::move(c.fd));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double idleBefore = CpuUs(agent.pid);
  Clock::time_point idleStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
  double idleCpuPercent = (CpuUs(agent.pid) - idleBefore) / (idleSeconds * 1e6) * 100.0;
  long rssKib = VmRssKib(agent.pid);
  LoadResult busy =
      BestOf(kRuns, [&] { return RunLoad(agent, Request("GetInfo"), 1, count(3000)); });
  PrintRun("GetInfo, 1 client, 100 idle connections", busy);
  std::printf("  [idle] %zu connections held for %.1f s\n", idle.size(), idleSeconds);
  idle.clear();

  std::printf("\n");
  Report("GetInfo with 16 concurrent clients", static_cast<double>(many.requests) / many.seconds,
         "req/s", ">=", 30000);
  Report("unknown command: agent CPU per request",
         unknown.agentCpuUs / static_cast<double>(unknown.requests), "us", "<=", 60);
  if (haveFloor) {
    double floorUs = floor.agentCpuUs / static_cast<double>(floor.requests);
    std::printf("%-52s %12.1f %-8s (agent %.2f x the reference)\n",
                "reference server: CPU per connection", floorUs, "us",
                unknown.agentCpuUs / static_cast<double>(unknown.requests) / floorUs);
  }
  Report("GetInfo from one client: p99 latency", one.p99Us / 1000.0, "ms", "<", 1.0);
  Report("GetInfo beside 100 idle connections: p99 latency", busy.p99Us / 1000.0, "ms", "<", 2.0);
  Report("100 idle connections: agent CPU", idleCpuPercent, "% core", "<", 1.0);
  Report("100 idle connections: agent VmRSS", static_cast<double>(rssKib) / 1024.0, "MiB", "<",
         16.0);

  StopAgent(agent);
  return bench::TargetStatus(failedTargets);
}
