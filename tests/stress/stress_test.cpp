// Load and faults against the running agent, on loopback: many clients at once, a thousand
// simultaneous connections, hundreds of silent peers, and hostile packets; afterwards the agent's
// descriptors, threads, children and memory are back where they started. At JEV_STRESS_SCALE=1
// the clients send 50 000 requests; the short form of each build sends a fraction of that.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/handles.h"
#include "protocol/client.h"
#include "stress_scale.h"
#include "support/processes.h"

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What the agent holds, read from /proc.
struct Level {
  int descriptors = 0;
  std::string targets;  // what each descriptor is, for the failure message
  int threads = 0;
  int children = 0;
  long rssKiB = 0;
};

Level LevelOf(pid_t pid) {
  Level level;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((proc + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++level.descriptors;
      char target[256] = {};
      std::string link = proc + "/fd/" + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) target[0] = '?';
      level.targets += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(d);
  }
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) level.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) level.rssKiB = std::atol(line.c_str() + 6);
  }
  level.children = static_cast<int>(ChildrenOf(pid).size());
  return level;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the agent closes, at most ms; what arrived, and whether the close came.
std::string ReadToClose(int fd, int ms, bool& closed) {
  std::string got;
  closed = false;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, std::max(left, 0)) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class StressTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // A thousand connections at once, on both ends; the agent inherits the limit.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    saved_ = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  void TearDown() override {
    AgentTest::TearDown();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  std::string RequestPacket(const std::string& command, const std::vector<std::string>& params) {
    TStrList list;
    for (const std::string& p : params) list.Add(FromStd(p));
    String packet;
    String err;
    String key = RandomSessionKey();
    EXPECT_EQ(BuildRequestPacket(FromStd(password), key, ComposeRequestText(FromStd(command), list),
                                 packet, err),
              1);
    return ToStd(packet);
  }

  // One request through the client library: the reply text or "" when none came.
  std::string Exchange(const std::string& command, const std::vector<std::string>& params = {}) {
    ClientReply reply;
    if (Send(command, params, reply) != ExchangeStatus::kReplyReceived) return "";
    return ToStd(reply.text);
  }

  rlimit saved_{};
};

TEST_F(StressTest, LoadFaultsAndHostilePeersLeaveTheAgentAsItWas) {
  StartAgent("timeout=1000\nlogfails=0\n");
  for (int i = 0; i < 8; ++i) WriteFile("f" + std::to_string(i), i % 2 == 0 ? "x" : "");
  for (int i = 1; i < 8; i += 2) std::filesystem::remove(PathOf("f" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Level start = LevelOf(pid);
  std::printf("%d clients x %d requests\n", 64, Scaled(50000 / 64 + 1, 20));
  long long requestsSent = 1;  // the one StartAgent sent

  {
    SCOPED_TRACE("64 clients");
    const int kClients = 64;
    const int perClient = Scaled(50000 / kClients + 1, 20);
    std::atomic<long long> lost{0};
    std::atomic<long long> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; n < perClient; ++n) {
          std::string reply;
          bool ok = false;
          switch (n % 3) {
            case 0:
              reply = Exchange("GetInfo");
              ok = reply.rfind("200\n", 0) == 0 &&
                   reply.find("\nOpenedConnections=") != std::string::npos;
              break;
            case 1: {
              // The command word names this client and request: a reply meant for another one
              // shows.
              std::string word = "Probe-" + std::to_string(c) + "-" + std::to_string(n);
              reply = Exchange(word);
              ok = reply == "500\nUnknown command \"" + word + "\"\n\r";
              break;
            }
            default: {
              int file = (c * 7 + n) % 8;
              reply = Exchange("TEST-FileExists", {PathOf("f" + std::to_string(file))});
              ok = reply.rfind(file % 2 == 0 ? "200\n" : "301\n", 0) == 0;
              break;
            }
          }
          if (reply.empty()) {
            ++lost;
          } else if (!ok) {
            ++wrong;
          }
        }
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    requestsSent += static_cast<long long>(kClients) * perClient;
    // This GetInfo is one more connection; every earlier one has ended.
    std::vector<std::string> info = Ask("GetInfo");
    ++requestsSent;
    EXPECT_EQ(ValueOf(info, "OpenedConnections"), std::to_string(requestsSent));
    EXPECT_EQ(ValueOf(info, "ActiveConnections"), "1");
    EXPECT_EQ(ValueOf(info, "FailedConnections"), "0");
  }

  {
    SCOPED_TRACE("1000 simultaneous connections");
    const int kAtOnce = 1000;
    std::vector<UniqueFd> conns;
    for (int i = 0; i < kAtOnce; ++i) {
      conns.emplace_back(ConnectLoopback(port));
      ASSERT_GE(conns.back().Get(), 0) << i;
    }
    const std::string packet = RequestPacket("GetInfo", {});
    for (UniqueFd& fd : conns) ASSERT_TRUE(SendAll(fd.Get(), packet));
    int answered = 0;
    for (UniqueFd& fd : conns) {
      bool closed = false;
      std::string reply = ReadToClose(fd.Get(), 20000, closed);
      if (closed && !reply.empty()) ++answered;
    }
    EXPECT_EQ(answered, kAtOnce);
    requestsSent += kAtOnce;
  }

  {
    SCOPED_TRACE("500 silent connections");
    const int kSilent = 500;
    std::vector<UniqueFd> silent;
    auto opened = Clock::now();
    for (int i = 0; i < kSilent; ++i) {
      silent.emplace_back(ConnectLoopback(port));
      ASSERT_GE(silent.back().Get(), 0) << i;
    }
    // Requests keep being answered meanwhile.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Exchange("GetInfo").substr(0, 4), "200\n") << i;
      ++requestsSent;
    }
    // Idle limit 1 s: every silent connection is closed within 1 s + 2 s of its opening.
    int cut = 0;
    for (UniqueFd& fd : silent) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      opened + std::chrono::milliseconds(3000) - Clock::now())
                                      .count());
      bool closed = false;
      std::string got = ReadToClose(fd.Get(), std::max(left, 0), closed);
      if (closed && got.empty()) ++cut;
    }
    EXPECT_EQ(cut, kSilent);
    requestsSent += kSilent;
  }

  const Level beforeHostile = LevelOf(pid);
  {
    SCOPED_TRACE("hostile packets");
    const std::string good = RequestPacket("GetInfo", {});
    std::vector<std::string> bad;
    // 2 GiB announced, with and without the rest of a header.
    bad.push_back(std::string("\xff\xff\xff\x7f\x03\x12\x00\x00\x00\x00\x00\x00\x00\x00", 14));
    bad.push_back(std::string("\x00\x00\x00\x80", 4) + std::string(10, '\0'));
    // Cut at every byte position, then the sender shuts its side.
    for (size_t cutAt = 0; cutAt < good.size(); ++cutAt) bad.push_back(good.substr(0, cutAt));
    // Random bytes.
    std::mt19937 random(14);
    for (int i = 0; i < 200; ++i) {
      std::string noise(1 + random() % 300, '\0');
      for (char& ch : noise) ch = static_cast<char>(random());
      bad.push_back(noise);
    }
    int silentlyClosed = 0;
    for (const std::string& bytes : bad) {
      UniqueFd fd(ConnectLoopback(port));
      ASSERT_GE(fd.Get(), 0);
      SendAll(fd.Get(), bytes);
      shutdown(fd.Get(), SHUT_WR);
      bool closed = false;
      std::string got = ReadToClose(fd.Get(), 5000, closed);
      if (closed && got.empty()) ++silentlyClosed;
      ++requestsSent;
    }
    EXPECT_EQ(silentlyClosed, static_cast<int>(bad.size()));
    std::printf("%zu hostile packets, %d closed without a reply\n", bad.size(), silentlyClosed);

    // Connections that announce just under the 1 MiB limit and send only their first bytes: the
    // agent holds what arrived, not what was announced, and cuts them at the idle limit.
    const int kAnnouncing = 300;
    std::string header = good.substr(0, 14);
    const uint32_t announced = (1u << 20) - 4;
    std::memcpy(header.data(), &announced, 4);
    std::vector<UniqueFd> announcing;
    for (int i = 0; i < kAnnouncing; ++i) {
      announcing.emplace_back(ConnectLoopback(port));
      ASSERT_GE(announcing.back().Get(), 0);
      ASSERT_TRUE(SendAll(announcing.back().Get(), header + std::string(100, 'a')));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Level holding = LevelOf(pid);
    if (!kSanitized) {
      EXPECT_LE(holding.rssKiB, beforeHostile.rssKiB + 32 * 1024)
          << kAnnouncing << " announced MiB may not be held";
    }
    int announcedCut = 0;
    for (UniqueFd& fd : announcing) {
      bool closed = false;
      if (ReadToClose(fd.Get(), 4000, closed).empty() && closed) ++announcedCut;
      ++requestsSent;
    }
    EXPECT_EQ(announcedCut, kAnnouncing);
    std::printf("%d connections announcing 1 MiB: agent VmRSS %ld KiB while held (%ld before)\n",
                kAnnouncing, holding.rssKiB, beforeHostile.rssKiB);

    // A whole packet trickled byte by byte (a byte every 50 ms) is cut at the request deadline,
    // ten idle limits after its first byte, and gets no reply.
    UniqueFd trickle(ConnectLoopback(port));
    ASSERT_GE(trickle.Get(), 0);
    const std::string slow = RequestPacket("GetInfo", {std::string(400, 'p')});
    bool closed = false;
    std::string got;
    auto first = Clock::now();
    for (size_t i = 0; i < slow.size() && !closed; ++i) {
      if (send(trickle.Get(), slow.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      got += ReadToClose(trickle.Get(), 50, closed);
    }
    if (!closed) got += ReadToClose(trickle.Get(), 3000, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_LT(Clock::now() - first, std::chrono::milliseconds(10000 + 1500));
    ++requestsSent;
  }
  const Level afterHostile = LevelOf(pid);
  if (!kSanitized) {
    EXPECT_LE(afterHostile.rssKiB, beforeHostile.rssKiB + 4096);
  }

  // Idle connection threads end five seconds after their last connection.
  Level end = LevelOf(pid);
  for (int waited = 0; waited < 15000 && end.threads > start.threads; waited += 250) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    end = LevelOf(pid);
  }
  std::vector<std::string> info = Ask("GetInfo");
  ++requestsSent;
  EXPECT_EQ(ValueOf(info, "OpenedConnections"), std::to_string(requestsSent));
  EXPECT_EQ(ValueOf(info, "FailedConnections"), "0");
  // The reply arrives with the end of the connection, just before the agent's close.
  end = LevelOf(pid);
  for (int waited = 0; waited < 2000 && end.descriptors > start.descriptors; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    end = LevelOf(pid);
  }
  EXPECT_LE(end.threads, start.threads + 1);
  EXPECT_EQ(end.descriptors, start.descriptors) << start.targets << "--\n" << end.targets;
  EXPECT_EQ(end.children, 0);
  // The allocator keeps some of what the peaks used; a leak of the hundreds of connections
  // would show as far more.
  if (!kSanitized) {
    EXPECT_LE(end.rssKiB, start.rssKiB + 16 * 1024);
  }
  std::printf("agent at start: %d descriptors, %d threads, %ld KiB; at the end: %d, %d, %ld KiB\n",
              start.descriptors, start.threads, start.rssKiB, end.descriptors, end.threads,
              end.rssKiB);
  // Nothing left in the temporary folder (the test's own folder) but the test's files.
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "jev.cfg" || name == "agent.out" || name[0] == 'f') << name;
  }
}

}  // namespace
