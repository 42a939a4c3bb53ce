// Shared by the benchmarks that talk to the real agent: starting the built agent as a daemon on
// a free loopback port in a temporary directory, one request through the client library, and
// stopping it again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/dzstring.h"
#include "base/handles.h"
#include "protocol/client.h"

namespace bench {

struct Agent {
  int port = 0;
  pid_t pid = -1;
  std::string password;
  std::string dir;  // our temporary directory, empty for an agent we did not start
};

inline int FreeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 0;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

inline String Text(const std::string& s) {
  String out;
  out.CopyData(s.data(), static_cast<int>(s.size()));
  return out;
}

inline bool Ask(const Agent& agent, const String& request, ClientReply& reply,
                int timeoutMs = 5000) {
  String err;
  return ExchangeRequest("127.0.0.1", agent.port, Text(agent.password), request, timeoutMs, reply,
                         err) == ExchangeStatus::kReplyReceived;
}

inline String Request(const char* command) { return ComposeRequestText(command, TStrList()); }

// Starts binary as a daemon with a configuration of its own; extra holds further "name=value"
// lines.
inline bool StartAgent(const std::string& binary, Agent& agent, const std::string& extra = "") {
  char pattern[] = "/tmp/jevbench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  agent.dir = pattern;
  agent.port = FreeLoopbackPort();
  agent.password = "bench password";
  std::string cfg = agent.dir + "/jev.cfg";
  std::string pidfile = agent.dir + "/jev.pid";
  {
    std::ofstream out(cfg);
    out << "password=" << agent.password << "\nport=" << agent.port << "\nhost=127.0.0.1\n"
        << "jevpath=" << binary << "\npidfile=" << pidfile << "\ntmpdir=" << agent.dir
        << "\ntimeout=60000\n"
        << extra;
  }
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    std::string log = agent.dir + "/agent.out";
    FILE* f = std::freopen(log.c_str(), "w", stdout);
    (void)f;
    ::execl(binary.c_str(), binary.c_str(), "-d", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  for (int i = 0; i < 100 && agent.pid <= 0; ++i) {
    std::ifstream in(pidfile);
    long pid = 0;
    if (in >> pid && pid > 0) agent.pid = static_cast<pid_t>(pid);
    if (agent.pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ClientReply reply;
  for (int i = 0; i < 100; ++i) {
    if (Ask(agent, Request("GetInfo"), reply)) return agent.pid > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The kernel's share of a connection: a single-threaded server in a child process that
// accepts, reads one request packet (its announced length), sends a fixed 16-byte reply packet,
// shuts down and closes, with no crypto and no threads. Its CPU per connection is the floor
// that no server of this shape goes below on this machine.
inline bool StartReference(Agent& ref) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  if (::listen(fd.Get(), 512) != 0) return false;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  ref.port = ntohs(addr.sin_port);
  ref.password = "reference";
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const char reply[20] = {16, 0, 0, 0};
    for (;;) {
      int c = ::accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[1024];
      long got = 0, want = -1;
      while (want < 0 || got < want) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        if (got == 0 && n >= 4) {
          want = 4 + static_cast<long>(static_cast<unsigned char>(buf[0]) |
                                       static_cast<unsigned char>(buf[1]) << 8 |
                                       static_cast<unsigned char>(buf[2]) << 16);
        }
        got += n;
      }
      ssize_t sent = ::send(c, reply, sizeof(reply), MSG_NOSIGNAL);
      (void)sent;
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }
  ref.pid = child;
  return true;
}

inline void StopAgent(Agent& agent) {
  if (agent.dir.empty()) return;
  // Only a known pid is signalled: kill(-1, ...) would reach every process we may signal.
  if (agent.pid > 0) {
    ClientReply reply;
    Ask(agent, Request("QUIT"), reply);
    for (int i = 0; i < 150 && ::kill(agent.pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::kill(agent.pid, 0) == 0) ::kill(agent.pid, SIGKILL);
  }
  std::error_code ec;
  std::filesystem::remove_all(agent.dir, ec);
}

inline std::string DefaultAgentBinary(const char* argv0) {
  const char* dir = std::getenv("JEV_BINARY_DIR");
  if (dir) return std::string(dir) + "/src/agent/jev";
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  return (self.parent_path().parent_path() / "src/agent/jev").string();
}

// utime + stime of pid in microseconds, or -1.
inline double CpuUs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(in, all);
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atoll(f.c_str());
    if (i == 15) stime = std::atoll(f.c_str());
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Name:  value kB" line of /proc/<pid>/status (field with its colon), in KiB; -1 if absent.
inline long ProcStatusKib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// The "Pss:" line of /proc/<pid>/smaps_rollup (the process's proportional share of the memory
// it maps) in KiB, or -1.
inline long PssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return -1;
}

}  // namespace bench
