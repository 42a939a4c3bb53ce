// jev-exporter side by side with the blackbox exporter, both started here as children on
// loopback, each probe on a new HTTP connection as Prometheus makes them:
//   exporter CPU per probe (one file check against one agent) / the blackbox exporter's CPU
//   per tcp_connect probe (against one loopback listener)        <= 1.0
//   probes per second from 100 agents behind one exporter         (printed)
//   the exporter's PSS after 10 000 probes of the 100 agents      <= 16 MiB
// JEV_BENCH_SMOKE=1: 5 agents and a few hundred probes; prints the same lines and exits 0 even
// when a target is missed. Exit 2 when it cannot run or a probe fails (a wrong answer).
#include <httplib.h>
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

#include "bench_agent.h"
#include "crypto/twofish.h"
#include "smoke.h"

namespace {

using bench::CpuUs;
using bench::PssKib;
using Clock = std::chrono::steady_clock;

const char kBlackbox[] = "/usr/bin/prometheus-blackbox-exporter";

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    FILE* err = std::freopen(log.c_str(), "a", stderr);
    (void)out;
    (void)err;
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

int Get(int port, const std::string& path, std::string* body = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(false);
  client.set_read_timeout(10, 0);
  auto res = client.Get(path.c_str());
  if (!res) return -1;
  if (body != nullptr) *body = res->body;
  return res->status;
}

bool WaitHttp(int port, pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (Get(port, "/metrics") == 200) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Load {
  long long probes = 0;
  long long failures = 0;
  double seconds = 0;
  double cpuUs = 0;  // the server's CPU during the run
};

// total probes from workers, path(i) naming the i-th; a probe fails unless it answers 200 with
// success (the line given) in its body.
template <typename Path>
Load Run(int port, pid_t server, int workers, long long total, Path path, const char* success) {
  std::atomic<long long> next{0}, failures{0};
  double before = CpuUs(server);
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (long long i; (i = next.fetch_add(1)) < total;) {
        std::string body;
        if (Get(port, path(i), &body) != 200 || body.find(success) == std::string::npos) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Load r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuUs = CpuUs(server) - before;
  r.probes = total;
  r.failures = failures;
  return r;
}

// The best of a few runs: other work on the machine only ever adds time.
template <typename F>
Load Best(int runs, F f) {
  Load best;
  for (int i = 0; i < runs; ++i) {
    Load r = f();
    std::printf("    run %d: %lld probes in %.2f s, %lld failed, %.1f us CPU per probe\n", i + 1,
                r.probes, r.seconds, r.failures, r.cpuUs / static_cast<double>(r.probes));
    if (i == 0 || r.cpuUs < best.cpuUs) {
      long long failures = best.failures + r.failures;
      best = r;
      best.failures = failures;
    } else {
      best.failures += r.failures;
    }
  }
  return best;
}

int failedTargets = 0;

void Report(const char* what, double value, const char* unit, const char* op, double target) {
  bool ok = std::strcmp(op, ">=") == 0 ? value >= target : value <= target + 1e-9;
  if (!ok) ++failedTargets;
  std::printf("%-56s %10.2f %-6s target %s %-6g ratio %.2f  %s\n", what, value, unit, op, target,
              target != 0 ? value / target : 0.0, ok ? "ok" : "MISSED");
}

std::string BinaryDir(const char* argv0) {
  if (const char* dir = std::getenv("JEV_BINARY_DIR")) return dir;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  return self.parent_path().parent_path().string();
}

}  // namespace

int main(int, char** argv) {
  Twofish_initialise();
  ::signal(SIGPIPE, SIG_IGN);
  const bool smoke = bench::SmokeRun();
  const int agentCount = smoke ? 5 : 100;
  const long long cpuProbes = smoke ? 200 : 3000;
  const long long memoryProbes = smoke ? 300 : 10000;
  const int runs = smoke ? 1 : 3;
  std::string bin = BinaryDir(argv[0]);
  std::string agentBinary = bin + "/src/agent/jev";
  std::string exporterBinary = bin + "/tools/exporter/jev-exporter";
  if (::access(kBlackbox, X_OK) != 0) {
    std::printf("%s is missing (package prometheus-blackbox-exporter): no reference to compare\n",
                kBlackbox);
    return smoke ? 0 : 2;
  }

  char pattern[] = "/tmp/jevexpbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  std::string dir = pattern;
  std::vector<bench::Agent> agents(static_cast<size_t>(agentCount));
  pid_t exporter = -1, blackbox = -1, listener = -1;
  int code = 2;
  auto cleanup = [&] {
    Stop(exporter);
    Stop(blackbox);
    Stop(listener);
    for (bench::Agent& a : agents) bench::StopAgent(a);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  for (bench::Agent& a : agents) {
    if (!bench::StartAgent(agentBinary, a)) {
      std::fprintf(stderr, "cannot start the agent %s\n", agentBinary.c_str());
      cleanup();
      return 2;
    }
  }
  std::string checked = dir + "/checked.txt";
  std::ofstream(checked) << "a file of some size\n";
  std::ofstream(dir + "/pw") << agents[0].password << "\n";
  std::ofstream(dir + "/exporter.yml")
      << "modules:\n  file:\n    checks:\n      - file: " << checked << "\n";
  std::ofstream(dir + "/blackbox.yml") << "modules:\n  tcp:\n    prober: tcp\n    timeout: 5s\n";

  // The loopback listener of the tcp_connect probes: accepts and closes, in a child of its own.
  int servicePort = 0;
  {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd.Get(), 512) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      cleanup();
      return 2;
    }
    servicePort = ntohs(addr.sin_port);
    listener = ::fork();
    if (listener == 0) {
      for (;;) {
        int c = ::accept(fd.Get(), nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    }
  }

  int exporterPort = bench::FreeLoopbackPort();
  int blackboxPort = bench::FreeLoopbackPort();
  exporter = Spawn(
      {exporterBinary, "--config.file=" + dir + "/exporter.yml", "--password-file=" + dir + "/pw",
       "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort)},
      dir + "/exporter.out");
  blackbox = Spawn({kBlackbox, "--config.file=" + dir + "/blackbox.yml",
                    "--web.listen-address=127.0.0.1:" + std::to_string(blackboxPort)},
                   dir + "/blackbox.out");
  if (!WaitHttp(exporterPort, exporter) || !WaitHttp(blackboxPort, blackbox)) {
    std::fprintf(stderr, "an exporter does not answer; see %s\n", dir.c_str());
    cleanup();
    return 2;
  }
  std::printf("%d agents, jev-exporter pid %d, blackbox exporter pid %d\n", agentCount,
              static_cast<int>(exporter), static_cast<int>(blackbox));

  auto jevProbe = [&](long long i) {
    const bench::Agent& a = agents[static_cast<size_t>(i % agentCount)];
    return "/probe?module=file&target=127.0.0.1:" + std::to_string(a.port);
  };
  auto oneAgent = [&](long long) {
    return "/probe?module=file&target=127.0.0.1:" + std::to_string(agents[0].port);
  };
  std::string tcpPath = "/probe?module=tcp&target=127.0.0.1:" + std::to_string(servicePort);
  auto tcpProbe = [&](long long) { return tcpPath; };

  Run(exporterPort, exporter, 4, cpuProbes / 4, oneAgent, "jev_probe_success 1");  // warm-up
  Run(blackboxPort, blackbox, 4, cpuProbes / 4, tcpProbe, "probe_success 1");
  std::printf("  [jev-exporter: one file check against one agent, 4 clients]\n");
  Load jev = Best(runs, [&] {
    return Run(exporterPort, exporter, 4, cpuProbes, oneAgent, "jev_probe_success 1");
  });
  std::printf("  [blackbox exporter: tcp_connect to one loopback listener, 4 clients]\n");
  Load ref = Best(
      runs, [&] { return Run(blackboxPort, blackbox, 4, cpuProbes, tcpProbe, "probe_success 1"); });
  std::printf("  [jev-exporter: %d agents, 16 clients]\n", agentCount);
  Load fleet = Run(exporterPort, exporter, 16, memoryProbes, jevProbe, "jev_probe_success 1");
  std::printf("    %lld probes in %.2f s, %lld failed\n", fleet.probes, fleet.seconds,
              fleet.failures);
  long pss = PssKib(exporter);

  double jevUs = jev.cpuUs / static_cast<double>(jev.probes);
  double refUs = ref.cpuUs / static_cast<double>(ref.probes);
  std::printf("\n%-56s %10.1f us\n", "jev-exporter CPU per file-check probe", jevUs);
  std::printf("%-56s %10.1f us\n", "blackbox exporter CPU per tcp_connect probe", refUs);
  Report("CPU per probe: jev-exporter / blackbox exporter", refUs > 0 ? jevUs / refUs : 99, "x",
         "<=", 1.0);
  std::printf("%-56s %10.0f probes/s (%d agents)\n", "probes per second behind one exporter",
              static_cast<double>(fleet.probes) / fleet.seconds, agentCount);
  Report("exporter PSS after the fleet's probes", static_cast<double>(pss) / 1024.0, "MiB",
         "<=", 16.0);
  long long failures = jev.failures + ref.failures + fleet.failures;
  code = bench::TargetStatus(failedTargets);
  if (failures > 0) {
    // A probe that did not succeed is a wrong answer, not a missed target.
    std::printf("%lld probes failed\n", failures);
    code = 2;
  }
  cleanup();
  return code;
}
