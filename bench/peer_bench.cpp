// jev beside the Zabbix agent (zabbix_agentd, a peer the administrators would run instead) on
// the same host in the same run: both started here as our own children on loopback ports, each
// with a configuration of its own in a temporary folder. Each pair of requests is loaded from
// 16 clients, one connection per request, alternating between the agents, three rounds; the
// best round of each counts. The agent CPU per request comes from the agents' own /proc
// counters (the whole process tree, reaped children included). Targets:
//   GetInfo: agent CPU per request                              <= 80 us
//   TEST-Process against proc.num[NAME] (36 processes of NAME)  <= 1.0 x the peer's CPU
//   TEST-FileCRC of 1 MiB against vfs.file.cksum                <= 1.0 x
//   TEST-CountFiles of a 10 000-file tree against vfs.dir.count <= 1.0 x
//   TEST-FolderSize of the tree against vfs.dir.size            <= 1.0 x
//   jev's PSS 20 s after a 64-client FileCRC and TextLog load   <= 8 MiB
// Also printed: requests per second, agent.ping against GetInfo, the peer's PSS after the same
// load, and the native process helpers against the example shell scripts (TEST-Process,
// GetProcessesList, TEST-CPU; a second jev runs with the scripts). Without zabbix_agentd the
// benchmark says so and measures jev alone. JEV_BENCH_SMOKE=1: small sizes, seconds, exit 0
// even on a miss. Exit 1 on a missed target, 2 when the run cannot be made or a request gets no
// answer or a wrong one. --only pairs|helpers|memory runs one part. Beside GetInfo, whose target
// is absolute, the run prints how fast the machine is meanwhile: the reference server of
// bench_agent.h (accept, receive, send, close; no crypto, no threads) under the same clients,
// and one cipher block after another (each byte of a reply costs one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "crypto/twofish.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr int kClients = 16;
constexpr int kMemoryClients = 64;
constexpr int kNamedProcesses = 36;
const char kProcessName[] = "jevpeerproc";

bool smoke = false;
int failedTargets = 0;
long long wrongAnswers = 0;  // requests that got no answer or a wrong one

// ---- process trees from /proc

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  long long ticks = 0;  // utime + stime + cutime + cstime
};

std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    ProcStat s;
    s.pid = static_cast<pid_t>(std::atol(name.c_str()));
    for (int i = 3; i <= 17 && fields >> f; ++i) {
      if (i == 4) s.ppid = static_cast<pid_t>(std::atol(f.c_str()));
      if (i >= 14) s.ticks += std::atoll(f.c_str());
    }
    all.push_back(s);
  }
  return all;
}

// root and every process below it.
std::vector<ProcStat> Tree(pid_t root) {
  std::vector<ProcStat> all = AllProcesses();
  std::vector<ProcStat> tree;
  std::vector<pid_t> open{root};
  while (!open.empty()) {
    const pid_t p = open.back();
    open.pop_back();
    for (const ProcStat& s : all) {
      if (s.pid == p) tree.push_back(s);
      if (s.ppid == p && s.pid != p) open.push_back(s.pid);
    }
  }
  return tree;
}

double TreeCpuUs(pid_t root) {
  long long ticks = 0;
  for (const ProcStat& s : Tree(root)) ticks += s.ticks;
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double TreePssMib(pid_t root) {
  long kib = 0;
  for (const ProcStat& s : Tree(root)) kib += std::max(0L, bench::PssKib(s.pid));
  return static_cast<double>(kib) / 1024.0;
}

// ---- the peer and its passive-check protocol

struct Peer {
  std::string binary;
  std::string dir;
  pid_t pid = -1;
  int port = 0;
};

// Connects to the loopback port, sends request and reads what comes back until the server
// closes, each step bounded by timeoutMs; false when the connection or the send failed.
bool LoopbackExchange(int port, const std::string& request, std::string& got,
                      int timeoutMs = 30000) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return false;
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  got.clear();
  char buf[4096];
  for (ssize_t r; (r = ::recv(fd.Get(), buf, sizeof(buf), 0)) > 0;) got.append(buf, size_t(r));
  return true;
}

// One passive check: "ZBXD\1", the key's length as 8 bytes little-endian, the key; the reply
// comes in the same frame and the peer closes the connection. The value, or false when no
// frame arrived.
bool PeerAsk(int port, const std::string& key, std::string& value, int timeoutMs = 30000) {
  std::string frame = "ZBXD\x01";
  unsigned long long n = key.size();
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame += key;
  std::string got;
  if (!LoopbackExchange(port, frame, got, timeoutMs)) return false;
  if (got.size() < 13 || got.compare(0, 5, "ZBXD\x01") != 0) return false;
  unsigned long long len = 0;
  for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(got[5 + i]);
  value = got.substr(13, std::min<unsigned long long>(len, got.size() - 13));
  return true;
}

bool PeerOk(int port, const std::string& key) {
  std::string value;
  return PeerAsk(port, key, value) && value.rfind("ZBX_NOTSUPPORTED", 0) != 0;
}

// A loopback port below 32768 (the peer takes no higher one) that was free a moment ago; 0 when
// none was found.
int FreeLowPort(unsigned seed) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port =
        20000 + static_cast<int>((seed + 7919u * static_cast<unsigned>(attempt)) % 12000u);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return port;
  }
  return 0;
}

// Starts the peer in the foreground as our child on a free port; a port taken by someone else
// between the check and the start makes the peer exit, and the next port is tried.
bool StartPeerOnce(Peer& peer, unsigned seed);

bool StartPeer(Peer& peer) {
  char pattern[] = "/tmp/jevpeer-zbx-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  peer.dir = pattern;
  for (unsigned attempt = 0; attempt < 5; ++attempt) {
    if (StartPeerOnce(peer, static_cast<unsigned>(::getpid()) * 31u + attempt * 1009u)) return true;
    if (peer.pid > 0) return false;  // running but not answering
  }
  return false;
}

bool StartPeerOnce(Peer& peer, unsigned seed) {
  peer.port = FreeLowPort(seed);
  if (peer.port == 0) return false;
  const std::string cfg = peer.dir + "/agentd.conf";
  {
    std::ofstream out(cfg);
    out << "LogType=file\nLogFile=" << peer.dir << "/agentd.log\nPidFile=" << peer.dir
        << "/agentd.pid\nServer=127.0.0.1\nListenIP=127.0.0.1\nListenPort=" << peer.port
        << "\nStartAgents=16\nServerActive=\nHostname=jev-bench\nAllowRoot=1\nTimeout=30\n"
        << "DebugLevel=2\n";
  }
  peer.pid = ::fork();
  if (peer.pid < 0) return false;
  if (peer.pid == 0) {
    const std::string out = peer.dir + "/console.out";
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(127);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execl(peer.binary.c_str(), peer.binary.c_str(), "-f", "-c", cfg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    if (PeerOk(peer.port, "agent.ping")) return true;
    if (::waitpid(peer.pid, nullptr, WNOHANG) == peer.pid) {
      peer.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void StopPeer(Peer& peer) {
  if (peer.pid > 0) {
    ::kill(peer.pid, SIGTERM);
    for (int i = 0; i < 250 && ::waitpid(peer.pid, nullptr, WNOHANG) != peer.pid; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (i == 249) {
        ::kill(peer.pid, SIGKILL);
        ::waitpid(peer.pid, nullptr, 0);
      }
    }
    peer.pid = -1;
  }
  std::error_code ec;
  if (!peer.dir.empty()) std::filesystem::remove_all(peer.dir, ec);
}

// ---- load

struct Load {
  double cpuUsPerRequest = 0;
  double requestsPerSecond = 0;
  long long failures = 0;
};

// total requests from clients threads, each one call of ask; the CPU of root's process tree.
Load RunLoad(pid_t root, int clients, long long total, const std::function<bool(long long)>& ask) {
  std::atomic<long long> next{0}, failures{0};
  const double cpuBefore = TreeCpuUs(root);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (long long i; (i = next.fetch_add(1)) < total;) {
        if (!ask(i)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Load r;
  r.cpuUsPerRequest = (TreeCpuUs(root) - cpuBefore) / static_cast<double>(total);
  r.requestsPerSecond = static_cast<double>(total) / seconds;
  r.failures = failures;
  return r;
}

// The best of the rounds: the least CPU and the most requests per second, failures summed.
void KeepBest(Load& best, const Load& r, int round) {
  if (round == 0) {
    best = r;
    return;
  }
  best.cpuUsPerRequest = std::min(best.cpuUsPerRequest, r.cpuUsPerRequest);
  best.requestsPerSecond = std::max(best.requestsPerSecond, r.requestsPerSecond);
  best.failures += r.failures;
}

struct Pair {
  Pair(std::string what, std::function<bool(long long)> first,
       std::function<bool(long long)> second, long long n, double goal, bool isAbsolute = false,
       pid_t tree = -1)
      : label(std::move(what)),
        jev(std::move(first)),
        peer(std::move(second)),
        requests(n),
        target(goal),
        absolute(isAbsolute),
        root(tree) {}
  std::string label;
  std::function<bool(long long)> jev;   // one request to the first agent
  std::function<bool(long long)> peer;  // one request to the second (empty: none)
  long long requests;
  double target;  // CPU ratio target, or an absolute CPU target in us when absolute
  bool absolute;
  pid_t root = -1;  // the process tree that serves jev's side, when not the first agent
  Load a, b;
};

void MeasurePairs(std::vector<Pair>& pairs, pid_t first, pid_t second) {
  const int rounds = smoke ? 1 : kRounds;
  for (int round = 0; round < rounds; ++round) {
    for (Pair& p : pairs) {
      Load a = RunLoad(p.root > 0 ? p.root : first, kClients, p.requests, p.jev);
      KeepBest(p.a, a, round);
      std::printf("  round %d %-34s %9.1f us/request %8.0f req/s", round + 1, p.label.c_str(),
                  a.cpuUsPerRequest, a.requestsPerSecond);
      if (p.peer) {
        Load b = RunLoad(second, kClients, p.requests, p.peer);
        KeepBest(p.b, b, round);
        std::printf("   | peer %9.1f us/request %8.0f req/s", b.cpuUsPerRequest,
                    b.requestsPerSecond);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

// a / b; a reference that measured nothing (too few clock ticks in a smoke run) counts as equal.
double Ratio(double a, double b) { return b > 0 ? a / b : 1.0; }

void Report(const char* what, double value, const char* unit, double target) {
  const bool ok = value <= target + 1e-9;
  if (!ok) ++failedTargets;
  std::printf("%-56s %10.2f %-10s target <= %-6g %s\n", what, value, unit, target,
              ok ? "ok" : "MISSED");
}

void PrintPair(const Pair& p, const char* first, const char* second) {
  std::printf("%-44s %s %8.1f us %8.0f req/s", p.label.c_str(), first, p.a.cpuUsPerRequest,
              p.a.requestsPerSecond);
  if (p.peer) {
    std::printf(" | %s %8.1f us %8.0f req/s", second, p.b.cpuUsPerRequest, p.b.requestsPerSecond);
  }
  if (p.a.failures + p.b.failures > 0) {
    std::printf("  (%lld failed)", p.a.failures + p.b.failures);
    wrongAnswers += p.a.failures + p.b.failures;
  }
  std::printf("\n");
}

// One connection to the reference server: a request packet of 100 bytes in, its 20-byte
// reply out, then the server closes.
bool ReferenceAsk(int port) {
  std::string packet(100, '\0');
  packet[0] = 96;
  std::string got;
  return LoopbackExchange(port, packet, got) && got.size() == 20;
}

// Nanoseconds of one block of the cipher when each block's input is the one before it: the
// cost of each byte of a reply.
double DependentBlockNs() {
  Twofish_key key;
  unsigned char keyBytes[20] = {1, 2, 3};
  Twofish_prepare_key(keyBytes, sizeof keyBytes, &key);
  unsigned char block[16] = {};
  const int n = smoke ? 20000 : 2000000;
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
      Twofish_encrypt(&key, block, block);
      // The blocks count as used, so the chain is not optimised away.
      asm volatile("" : : "r"(block) : "memory");
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
    if (run == 0 || ns < best) best = ns;
  }
  return best;
}

// ---- fixtures

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  unsigned long long x = 0x9E3779B97F4A7C15ULL;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// folders x files small files under root.
bool MakeTree(const std::string& root, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    for (int f = 0; f < files; ++f) {
      if (!WriteBytes(dir + "/f" + std::to_string(f) + ".dat", std::string(100 + f, 'x'))) {
        return false;
      }
    }
  }
  return true;
}

std::string LogText(size_t bytes) {
  std::string log;
  for (long n = 0; log.size() < bytes; ++n) {
    log += "2026-01-01 12:00:00 service[" + std::to_string(n % 977) + "]: request served in " +
           std::to_string(n % 313) + " ms from 10.0.0." + std::to_string(n % 250) + "\n";
  }
  return log;
}

// Copies of /bin/sleep under name, so that name counts that many processes.
struct Sleepers {
  ~Sleepers() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
  bool Start(const std::string& path, int n) {
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", path, ec);
    if (ec) return false;
    for (int i = 0; i < n; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        ::execl(path.c_str(), path.c_str(), "3600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (p < 0) return false;
      pids.push_back(p);
    }
    return true;
  }
  std::vector<pid_t> pids;
};

std::string SourceDir() { return JEV_SOURCE_DIR; }

bool JevOk(const bench::Agent& agent, const char* command, const std::vector<std::string>& params) {
  TStrList list;
  for (const std::string& p : params) list.Add(bench::Text(p));
  ClientReply reply;
  return bench::Ask(agent, ComposeRequestText(command, list), reply, 30000) &&
         reply.code == String("200");
}

}  // namespace

int main(int argc, char** argv) {
  Twofish_initialise();
  ::signal(SIGPIPE, SIG_IGN);
  smoke = bench::SmokeRun();
  std::string binary = bench::DefaultAgentBinary(argv[0]);
  Peer peer;
  peer.binary = "/usr/sbin/zabbix_agentd";
  std::string only;  // one part: pairs, helpers or memory
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--agent") binary = argv[i + 1];
    if (a == "--peer") peer.binary = argv[i + 1];
    if (a == "--only") only = argv[i + 1];
  }
  const bool pairsPart = only.empty() || only == "pairs";
  const bool helpersPart = only.empty() || only == "helpers";
  const bool memoryPart = only.empty() || only == "memory";
  const double scale = smoke ? 0.02 : 1.0;
  auto count = [&](long long n) { return std::max(32LL, static_cast<long long>(n * scale)); };

  char pattern[] = "/tmp/jevpeer-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::string work = pattern;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{work};

  const std::string file = work + "/one-mib.bin";
  const std::string tree = work + "/tree";
  const std::string log = work + "/service.log";
  const int folders = smoke ? 10 : 100;
  if (!WriteBytes(file, RandomBytes(1 << 20)) || ::mkdir(tree.c_str(), 0755) != 0 ||
      !MakeTree(tree, folders, 100) || !WriteBytes(log, LogText(1 << 20))) {
    std::fprintf(stderr, "cannot write the files under %s\n", work.c_str());
    return 2;
  }
  Sleepers sleepers;
  if (!sleepers.Start(work + "/" + kProcessName, kNamedProcesses)) {
    std::fprintf(stderr, "cannot start the processes named %s\n", kProcessName);
    return 2;
  }

  const std::filesystem::path buildDir =
      std::filesystem::path(binary).parent_path().parent_path().parent_path();
  const std::string helpers = (buildDir / "tools/proc/").string();
  const std::string scripts = SourceDir() + "/packaging/";
  // The reference server is forked before any thread of ours runs.
  bench::Agent reference;
  struct EndReference {
    bench::Agent& server;
    ~EndReference() {
      if (server.pid <= 0) return;
      ::kill(server.pid, SIGKILL);
      ::waitpid(server.pid, nullptr, 0);
    }
  } endReference{reference};
  if (!bench::StartReference(reference)) {
    std::fprintf(stderr, "cannot start the reference server\n");
    return 2;
  }
  bench::Agent jev, jevScripts;
  if (!bench::StartAgent(binary, jev,
                         "proccntscript=" + helpers + "jev-proccnt\nproclistscript=" + helpers +
                             "jev-proclist\ncpuusagescript=" + helpers + "jev-cpuusage\n") ||
      !bench::StartAgent(binary, jevScripts,
                         "proccntscript=" + scripts + "proccnt.sh\nproclistscript=" + scripts +
                             "proclist.sh\ncpuusagescript=" + scripts + "cpuusage.sh\n")) {
    std::fprintf(stderr, "cannot start the agent %s\n", binary.c_str());
    bench::StopAgent(jev);
    bench::StopAgent(jevScripts);
    return 2;
  }
  bool havePeer = ::access(peer.binary.c_str(), X_OK) == 0;
  if (!havePeer) {
    std::printf("%s is missing (Debian package zabbix-agent): measuring jev alone\n",
                peer.binary.c_str());
  } else if (!StartPeer(peer)) {
    std::fprintf(stderr, "cannot start %s (see %s)\n", peer.binary.c_str(), peer.dir.c_str());
    bench::StopAgent(jev);
    bench::StopAgent(jevScripts);
    StopPeer(peer);
    return 2;
  }
  std::printf("jev pid %d port %d; jev with the example scripts pid %d port %d", jev.pid, jev.port,
              jevScripts.pid, jevScripts.port);
  if (havePeer) std::printf("; peer pid %d port %d", peer.pid, peer.port);
  std::printf("\n%d files in %d folders, %d processes named %s%s\n", folders * 100, folders,
              kNamedProcesses, kProcessName, smoke ? " (smoke run)" : "");

  const std::string dirKey = tree;
  auto peerKey = [&](std::string key) {
    return [key, &peer](long long) { return PeerOk(peer.port, key); };
  };
  std::vector<Pair> pairs = {
      {"GetInfo / agent.ping", [&](long long) { return JevOk(jev, "GetInfo", {}); },
       peerKey("agent.ping"), count(30000), 80, true},
      // How fast this machine's kernel serves a connection in this run, beside the absolute
      // GetInfo target.
      {"reference server", [&](long long) { return ReferenceAsk(reference.port); }, nullptr,
       count(30000), 0, false, reference.pid},
      {"TEST-Process / proc.num[NAME]",
       [&](long long) {
         return JevOk(jev, "TEST-Process", {"", kProcessName});
       },
       peerKey(std::string("proc.num[") + kProcessName + "]"), count(2000), 1.0},
      {"TEST-FileCRC 1 MiB / vfs.file.cksum",
       [&](long long) { return JevOk(jev, "TEST-FileCRC", {file}); },
       peerKey("vfs.file.cksum[" + file + "]"), count(4000), 1.0},
      {"TEST-CountFiles / vfs.dir.count",
       [&](long long) {
         return JevOk(jev, "TEST-CountFiles", {tree, "*", "1", "0", ""});
       },
       peerKey("vfs.dir.count[" + dirKey + ",,,file]"), count(300), 1.0},
      {"TEST-FolderSize / vfs.dir.size",
       [&](long long) {
         return JevOk(jev, "TEST-FolderSize", {tree, "1"});
       },
       peerKey("vfs.dir.size[" + dirKey + "]"), count(300), 1.0},
  };
  if (!havePeer) {
    for (Pair& p : pairs) p.peer = nullptr;
  }
  if (pairsPart) MeasurePairs(pairs, jev.pid, havePeer ? peer.pid : -1);

  std::vector<Pair> helperPairs = {
      {"TEST-Process: helper / script",
       [&](long long) {
         return JevOk(jev, "TEST-Process", {"", kProcessName});
       },
       [&](long long) {
         return JevOk(jevScripts, "TEST-Process", {"", kProcessName});
       },
       count(1000), 0},
      {"GetProcessesList: helper / script",
       [&](long long) { return JevOk(jev, "GetProcessesList", {}); },
       [&](long long) { return JevOk(jevScripts, "GetProcessesList", {}); }, count(1000), 0},
      {"TEST-CPU: helper / script", [&](long long) { return JevOk(jev, "TEST-CPU", {}); },
       [&](long long) { return JevOk(jevScripts, "TEST-CPU", {}); }, kClients, 0},
  };
  if (helpersPart) MeasurePairs(helperPairs, jev.pid, jevScripts.pid);
  bench::StopAgent(jevScripts);

  // Memory after load: checksums and log scans from 64 clients, then a pause, one agent after
  // the other.
  const int settleSeconds = smoke ? 2 : 20;
  const long long memoryRequests = count(20000);
  double jevPssBefore = 0, jevPss = 0, peerPssBefore = 0, peerPss = 0;
  long jevThreads = 0;
  Load jevMemory, peerMemory;
  if (memoryPart) {
    jevPssBefore = TreePssMib(jev.pid);
    jevMemory = RunLoad(jev.pid, kMemoryClients, memoryRequests, [&](long long i) {
      if (i % 2 == 0) return JevOk(jev, "TEST-FileCRC", {file});
      return JevOk(jev, "TEST-TextLog", {log, "no such words", "0", "1", "1", "0", "1", "0", "0"});
    });
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
    jevPss = TreePssMib(jev.pid);
    jevThreads = bench::ProcStatusKib(jev.pid, "Threads:");
  }
  if (memoryPart && havePeer) {
    peerPssBefore = TreePssMib(peer.pid);
    peerMemory = RunLoad(peer.pid, kMemoryClients, memoryRequests, [&](long long i) {
      if (i % 2 == 0) return PeerOk(peer.port, "vfs.file.cksum[" + file + "]");
      std::string value;
      return PeerAsk(peer.port, "vfs.file.regexp[" + log + ",no such words]", value);
    });
    std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
    peerPss = TreePssMib(peer.pid);
  }

  const double blockNs = pairsPart ? DependentBlockNs() : 0;
  std::printf("\n");
  if (pairsPart) {
    for (const Pair& p : pairs) PrintPair(p, "jev", "peer");
  }
  if (helpersPart) {
    for (const Pair& p : helperPairs) PrintPair(p, "helper", "script");
  }
  if (memoryPart) {
    std::printf(
        "%-44s jev %.1f MiB before, %.1f MiB %d s after %lld requests (%lld failed, %.1f us "
        "CPU and %.0f req/s), %ld threads",
        "PSS after a 64-client FileCRC+TextLog load", jevPssBefore, jevPss, settleSeconds,
        memoryRequests, jevMemory.failures, jevMemory.cpuUsPerRequest, jevMemory.requestsPerSecond,
        jevThreads);
    if (havePeer) {
      std::printf(" | peer %.1f MiB before, %.1f MiB after (%lld failed)", peerPssBefore, peerPss,
                  peerMemory.failures);
    }
    wrongAnswers += jevMemory.failures + peerMemory.failures;
  }
  std::printf("\n\n");

  for (const Pair& p : pairs) {
    if (!pairsPart) break;
    if (p.root > 0) {
      std::printf("%-56s %10.2f us        (GetInfo %.2f x the reference)\n",
                  "reference server: CPU per connection", p.a.cpuUsPerRequest,
                  Ratio(pairs[0].a.cpuUsPerRequest, p.a.cpuUsPerRequest));
      std::printf("%-56s %10.2f ns        (each byte of a reply costs one)\n",
                  "cipher: one block after another", blockNs);
    } else if (p.absolute) {
      Report((p.label.substr(0, p.label.find(" /")) + ": agent CPU per request").c_str(),
             p.a.cpuUsPerRequest, "us", p.target);
      if (havePeer) {
        std::printf("%-56s %10.2f x\n", (p.label + ": CPU ratio").c_str(),
                    Ratio(p.a.cpuUsPerRequest, p.b.cpuUsPerRequest));
      }
    } else if (havePeer) {
      Report((p.label + ": CPU ratio").c_str(), Ratio(p.a.cpuUsPerRequest, p.b.cpuUsPerRequest),
             "x", p.target);
    }
  }
  for (const Pair& p : helperPairs) {
    if (!helpersPart) break;
    std::printf("%-56s %10.2f x\n", (p.label + ": CPU ratio").c_str(),
                Ratio(p.a.cpuUsPerRequest, p.b.cpuUsPerRequest));
  }
  if (memoryPart) Report("jev PSS after the load", jevPss, "MiB", 8.0);
  if (memoryPart && havePeer) {
    std::printf("%-56s %10.2f x\n", "PSS after the load: jev / peer", Ratio(jevPss, peerPss));
  }

  bench::StopAgent(jev);
  StopPeer(peer);
  if (wrongAnswers > 0) {
    std::printf("%lld requests got no answer or a wrong one\n", wrongAnswers);
    return 2;
  }
  return bench::TargetStatus(failedTargets);
}
