// The running agent under load and under broken and hostile peers: many clients at once, a
// thousand connections open together, silent peers, cut, oversized, random and trickled
// packets. Every reply must be the one its request asks for, no bad packet gets a reply, and
// afterwards the agent holds no more descriptors, threads, children or memory than at the start.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "stress_scale.h"
#include "support/processes.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// What the agent holds, from /proc.
struct Levels {
  int fds = 0;
  int threads = 0;
  int children = 0;
  long rssKb = 0;
};

Levels LevelsOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Levels l;
  l.fds = CountEntries(proc + "/fd");
  l.threads = CountEntries(proc + "/task");
  l.children = static_cast<int>(ChildrenOf(pid).size());
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) l.rssKb = std::atol(line.c_str() + 6);
  }
  return l;
}

// What the descriptors of pid are, for a failure message.
std::string DescriptorsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string all;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256] = {};
      if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0) {
        all += std::string(" ") + e->d_name + "=" + target;
      }
    }
    ::closedir(d);
  }
  return all;
}

std::string Describe(const Levels& l) {
  return std::to_string(l.fds) + " descriptors, " + std::to_string(l.threads) + " threads, " +
         std::to_string(l.children) + " children, " + std::to_string(l.rssKb / 1024) + " MiB";
}

// The counters move with every request: they are compared on their own.
Lines WithoutCounters(Lines lines) {
  std::erase_if(lines, [](const std::string& line) {
    return line.rfind("ActiveConnections=", 0) == 0 || line.rfind("OpenedConnections=", 0) == 0;
  });
  return lines;
}

// How one raw connection ended.
struct Outcome {
  size_t replyBytes = 0;
  long long closedAfterMs = -1;  // since the connect; -1: still open at the deadline
};

class StressTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // A thousand connections on each side: the agent, our child, inherits the limit.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    saved_ = limit;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096 && ::geteuid() == 0) {
      limit.rlim_max = 4096;
    }
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2600) GTEST_SKIP() << "the descriptor limit cannot be raised to 2600";
  }
  void TearDown() override {
    AgentTest::TearDown();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // The scratch folder of the file and log tests, and the requests on it with their replies,
  // taken one at a time before any load.
  void PrepareRequests() {
    ASSERT_EQ(::mkdir(PathOf("scratch").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(PathOf("scratch/sub").c_str(), 0755), 0);
    std::string log;
    for (int k = 0; k < 8; ++k) {
      std::string content;
      for (int i = 0; i <= k; ++i) content += "file " + std::to_string(k) + "\n";
      WriteFile("scratch/f" + std::to_string(k), content);
      log += "line " + std::to_string(k) + " needle" + std::to_string(k % 4) + "\n";
    }
    const std::string logPath = WriteFile("scratch/app.log", log);
    const std::string scratch = PathOf("scratch");
    requests = {{"GetInfo", {}, {}}, {"GetSettings", {}, {}}};
    for (int k = 0; k < 8; ++k) {
      const std::string f = scratch + "/f" + std::to_string(k);
      requests.push_back({"TEST-FileExists", {f}, {}});
      requests.push_back({"TEST-FileCRC", {f}, {}});
    }
    requests.push_back({"TEST-FileExists", {scratch + "/none"}, {}});
    requests.push_back({"TEST-CountFiles", {scratch, "*", "0", "0", "0"}, {}});
    requests.push_back({"TEST-FolderSize", {scratch, "1"}, {}});
    requests.push_back({"GetFilesList", {scratch, "f*", "1", "1", "0", "0", "0", "0", "0"}, {}});
    for (int k = 0; k < 4; ++k) {
      requests.push_back(
          {"TEST-TextLog",
           {logPath, "needle" + std::to_string(k), "0", "0", "0", "0", "1", "1", "0"},
           {}});
    }
    for (Request& r : requests) {
      r.want = WithoutCounters(Ask(r.command, r.params));
      ASSERT_FALSE(r.want.empty()) << r.command;
      // A result (200, or 301 for the missing file), not a refusal or a parameter error.
      ASSERT_TRUE(r.want[0] == "200" || r.want[0] == "301")
          << r.want[0] << " " << r.command << " " << (r.params.empty() ? "" : r.params[0]);
    }
  }

  // Request number i of the load: every fifth an unknown command word of its own, whose reply
  // names it; the others go round the prepared requests.
  bool Answer(int i, std::string& failure) {
    ClientReply reply;
    String err;
    std::string command;
    const std::vector<std::string>* params = &kNoParams;
    Lines want;
    if (i % 5 == 0) {
      command = "Nope" + std::to_string(i);
      want = {"500", "Unknown command \"" + command + "\""};
    } else {
      const Request& r = requests[static_cast<size_t>(i) % requests.size()];
      command = r.command;
      params = &r.params;
      want = r.want;
    }
    TStrList list;
    for (const std::string& p : *params) list.Add(FromStd(p));
    if (ExchangeRequest("127.0.0.1", port, FromStd(password),
                        ComposeRequestText(FromStd(command), list), 30000, reply,
                        err) != ExchangeStatus::kReplyReceived) {
      failure = "request " + std::to_string(i) + " (" + command + ") lost: " + ToStd(err);
      return false;
    }
    Lines got = WithoutCounters(ReplyLines(reply));
    if (got != want) {
      failure = "request " + std::to_string(i) + " (" + command + ") got";
      for (const std::string& line : got) failure += " \"" + line + "\"";
      return false;
    }
    return true;
  }

  // Opens one connection per payload, sends it (as much as the agent takes), half-closes it
  // when halfClose, calls whileOpen (when given) once all are sent, and watches every
  // connection until it closes or deadlineMs pass.
  std::vector<Outcome> Expose(const std::vector<std::string>& payloads, bool halfClose,
                              int deadlineMs, const std::function<void()>& whileOpen = {}) {
    std::vector<Outcome> outcomes(payloads.size());
    std::vector<ClientConnection> conns(payloads.size());
    std::vector<Clock::time_point> opened(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      String err;
      opened[i] = Clock::now();
      if (!conns[i].Connect("127.0.0.1", port, 5000, err)) {
        ADD_FAILURE() << "connect " << i << ": " << ToStd(err);
        return outcomes;
      }
      if (!payloads[i].empty()) {
        ::send(conns[i].fd.Get(), payloads[i].data(), payloads[i].size(),
               MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      if (halfClose) ::shutdown(conns[i].fd.Get(), SHUT_WR);
    }
    if (whileOpen) whileOpen();
    const Clock::time_point start = Clock::now();
    size_t open = payloads.size();
    while (open > 0 && MsSince(start) < deadlineMs) {
      std::vector<pollfd> fds;
      std::vector<size_t> index;
      for (size_t i = 0; i < conns.size(); ++i) {
        if (outcomes[i].closedAfterMs >= 0) continue;
        fds.push_back({conns[i].fd.Get(), POLLIN, 0});
        index.push_back(i);
      }
      if (::poll(fds.data(), fds.size(), 50) < 0) break;
      for (size_t j = 0; j < fds.size(); ++j) {
        if (fds[j].revents == 0) continue;
        Outcome& o = outcomes[index[j]];
        char buf[4096];
        ssize_t n = ::recv(fds[j].fd, buf, sizeof buf, 0);
        if (n > 0) {
          o.replyBytes += static_cast<size_t>(n);
        } else {
          o.closedAfterMs = MsSince(opened[index[j]]);
          --open;
        }
      }
    }
    return outcomes;
  }

  // Every connection closed within deadlineMs, none with a reply byte.
  static void ExpectClosedUnanswered(const std::vector<Outcome>& outcomes, const char* what) {
    int open = 0, answered = 0;
    for (const Outcome& o : outcomes) {
      if (o.closedAfterMs < 0) ++open;
      if (o.replyBytes > 0) ++answered;
    }
    EXPECT_EQ(open, 0) << what << ": connections left open";
    EXPECT_EQ(answered, 0) << what << ": connections answered";
  }

  String Packet(const std::string& text) {
    String packet, err;
    EXPECT_EQ(BuildRequestPacket(FromStd(password), RandomSessionKey(), FromStd(text), packet, err),
              1);
    return packet;
  }

  // Waits (bounded) until the agent holds no more than base: parked threads end after a few
  // seconds of rest.
  Levels Settled(const Levels& base, int ms) {
    Levels now = LevelsOf(pid);
    for (int waited = 0; waited < ms; waited += 100) {
      if (now.fds <= base.fds && now.threads <= base.threads && now.children <= base.children) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = LevelsOf(pid);
    }
    return now;
  }

  struct Request {
    std::string command;
    std::vector<std::string> params;
    Lines want;
  };
  std::vector<Request> requests;
  const std::vector<std::string> kNoParams{};
  rlimit saved_{};
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Descriptors, threads and children must be back at their level in every build. Resident memory
// may settle a little above it (the allocator's few arenas, pages of code touched since); a leak
// of the hundreds of connections, or arenas that keep what the concurrent read buffers took,
// would show as far more. Memory is compared only without the sanitizers: their allocators keep
// freed memory aside (AddressSanitizer's quarantine, ThreadSanitizer's own pools) for a long
// time, so resident memory there does not follow what the agent holds; their leak and error
// reports on the agent's console are checked instead.
void ExpectBackToLevels(const Levels& now, const Levels& before, const char* what) {
  EXPECT_LE(now.fds, before.fds) << what;
  EXPECT_LE(now.threads, before.threads) << what;
  EXPECT_LE(now.children, before.children) << what;
  if (kSanitized) {
    std::printf("%s: memory not compared under the sanitizers\n", what);
  } else {
    EXPECT_LE(now.rssKb, before.rssKb + 8 * 1024) << what;
  }
}

TEST_F(StressTest, LoadFaultsAndHostilePeersLeaveTheAgentAsItWas) {
  ASSERT_EQ(::mkdir(PathOf("tmp").c_str(), 0700), 0);
  StartAgent("tmpdir=" + PathOf("tmp") + "\ncomment=under load\n");
  PrepareRequests();
  ASSERT_FALSE(HasFailure());
  // A refused packet and an unknown command first: the log of failed requests is opened with
  // them, and stays open.
  ASSERT_EQ(Ask("NoSuchCommand").at(0), "500");
  String ignored;
  String wrongPassword;
  ASSERT_EQ(BuildRequestPacket("not the password", RandomSessionKey(), "GetInfo\n\r", wrongPassword,
                               ignored),
            1);
  ASSERT_EQ(SendRaw(wrongPassword, wrongPassword.Length(), 0, ignored),
            ExchangeStatus::kClosedWithoutReply);
  // The warm-up's last connection may still be closing: the start is where the levels rest.
  Levels base = LevelsOf(pid);
  for (int waited = 0; waited < 2000; waited += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Levels now = LevelsOf(pid);
    if (now.fds == base.fds && now.threads == base.threads) break;
    base = now;
  }
  const std::string baseFds = DescriptorsOf(pid);
  std::printf("start: %s\n", Describe(base).c_str());

  // 1. Many clients at once, every reply checked; the counters account for every connection.
  {
    const int total = Scaled(50000, 1000), clients = 64;
    Lines before = Ask("GetInfo");
    std::atomic<int> next{0}, lost{0};
    std::vector<std::string> failures(clients);
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i; (i = next++) < total;) {
          std::string failure;
          if (!Answer(i, failure)) {
            ++lost;
            if (failures[c].empty()) failures[c] = failure;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    long long ms = MsSince(start);
    Lines after = Ask("GetInfo");
    std::printf("load: %d requests from %d clients in %lld ms (%.0f/s), %d wrong or lost\n", total,
                clients, ms, total * 1000.0 / static_cast<double>(std::max(ms, 1LL)), lost.load());
    EXPECT_EQ(lost, 0);
    for (const std::string& f : failures) {
      if (!f.empty()) ADD_FAILURE() << f;
    }
    EXPECT_EQ(std::stoll(ValueOf(after, "OpenedConnections")),
              std::stoll(ValueOf(before, "OpenedConnections")) + total + 1);
    EXPECT_EQ(ValueOf(after, "FailedConnections"), ValueOf(before, "FailedConnections"));
    // A connection counts as active until its thread has closed it, a moment after the reply.
    for (int waited = 0; waited < 5000 && ValueOf(after, "ActiveConnections") != "1";
         waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      after = Ask("GetInfo");
    }
    EXPECT_EQ(ValueOf(after, "ActiveConnections"), "1");
  }

  // 2. A thousand connections open at the same time, then all asked and all answered.
  {
    const int count = kSanitized ? Scaled(1000, 250) : 1000;
    Clock::time_point start = Clock::now();
    std::vector<ClientConnection> conns(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      String err;
      ASSERT_TRUE(conns[static_cast<size_t>(i)].Connect("127.0.0.1", port, 10000, err))
          << i << ": " << ToStd(err);
    }
    std::string active;
    for (int waited = 0; waited < 20000; waited += 100) {
      active = ValueOf(Ask("GetInfo"), "ActiveConnections");
      if (active == std::to_string(count + 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(active, std::to_string(count + 1)) << "connections served at the same time";
    std::vector<String> keys(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      keys[static_cast<size_t>(i)] = RandomSessionKey();
      String packet, err;
      ASSERT_EQ(BuildRequestPacket(FromStd(password), keys[static_cast<size_t>(i)],
                                   FromStd("Open" + std::to_string(i) + "\n\r"), packet, err),
                1);
      conns[static_cast<size_t>(i)].ExtendDeadline(20000);
      ASSERT_EQ(conns[static_cast<size_t>(i)].SendAll(packet, err), 1) << i << ": " << ToStd(err);
    }
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      String bytes, err;
      ClientReply reply;
      if (conns[static_cast<size_t>(i)].ReadReply(bytes, err) == ExchangeStatus::kReplyReceived &&
          ParseReplyPacket(bytes, keys[static_cast<size_t>(i)], reply, err) == 1 &&
          ReplyLines(reply) == Lines{"500", "Unknown command \"Open" + std::to_string(i) + "\""}) {
        ++answered;
      }
    }
    std::printf("simultaneous: %d connections open at once (%s active), %d answered, %lld ms\n",
                count, active.c_str(), answered, MsSince(start));
    EXPECT_EQ(answered, count);
  }

  // From here the idle limit is short, so that silent and cut peers are dropped soon.
  const int idleMs = 500;
  ASSERT_EQ(Ask("SetSettings", {"Timeout=" + std::to_string(idleMs)}), Lines{"200"});
  const Levels beforeFaults = Settled(base, 10000);

  // 3. A packet trickled a byte at a time, never idle long enough for the idle limit: the
  // whole-request deadline (ten idle limits) drops it, unanswered.
  Outcome trickled;
  long long longestPauseMs = 0;  // between two bytes: over the idle limit on a starved machine
  std::thread trickler([&] {
    ClientConnection conn;
    String err;
    String packet = Packet("GetInfo\n" + std::string(100, 'p') + "\n\r");
    Clock::time_point start = Clock::now(), lastByte = start;
    if (!conn.Connect("127.0.0.1", port, 5000, err)) {
      ADD_FAILURE() << "trickle: " << ToStd(err);
      return;
    }
    for (int i = 0; i <= packet.Length() + 20 && trickled.closedAfterMs < 0; ++i) {
      if (i < packet.Length()) {
        longestPauseMs = std::max(longestPauseMs, MsSince(lastByte));
        lastByte = Clock::now();
        ::send(conn.fd.Get(), packet.Data() + i, 1, MSG_NOSIGNAL);
      }
      pollfd p{conn.fd.Get(), POLLIN, 0};
      if (::poll(&p, 1, idleMs / 5) > 0) {
        char buf[256];
        ssize_t n = ::recv(conn.fd.Get(), buf, sizeof buf, 0);
        if (n > 0) {
          trickled.replyBytes += static_cast<size_t>(n);
        } else {
          trickled.closedAfterMs = MsSince(start);
        }
      }
    }
  });

  // 4. Silent peers are all dropped within the idle limit plus 2 s, never before it, while
  // normal requests keep being answered.
  {
    const int silent = kSanitized ? Scaled(500, 100) : 500;
    std::atomic<bool> done{false};
    std::atomic<int> asked{0}, answeredMeanwhile{0};
    std::thread asker([&] {
      while (!done) {
        ++asked;
        if (Ask("GetSettings").size() > 1) ++answeredMeanwhile;
      }
    });
    std::vector<Outcome> outcomes =
        Expose(std::vector<std::string>(static_cast<size_t>(silent)), false, idleMs + 2000);
    done = true;
    asker.join();
    long long first = -1, last = -1;
    for (const Outcome& o : outcomes) {
      if (o.closedAfterMs < 0) continue;
      if (first < 0 || o.closedAfterMs < first) first = o.closedAfterMs;
      last = std::max(last, o.closedAfterMs);
    }
    std::printf(
        "silent: %d peers dropped after %lld to %lld ms (limit %d ms); %d of %d requests "
        "answered meanwhile\n",
        silent, first, last, idleMs, answeredMeanwhile.load(), asked.load());
    ExpectClosedUnanswered(outcomes, "silent peers");
    EXPECT_GE(first, idleMs) << "a silent peer was dropped before the idle limit";
    EXPECT_GT(asked, 0);
    EXPECT_EQ(answeredMeanwhile, asked);
  }

  // 5. Malformed packets: announced lengths of about 2 GiB, a valid packet cut at every byte
  // (half-closed, and left open until the idle limit), random bytes. None gets a reply.
  {
    std::mt19937 random(20261221);
    std::vector<std::string> huge;
    const String valid = Packet("GetInfo\n\r");
    for (uint32_t announced : {0x7fffffffu, 0x80000000u, 0xffffffffu, 0x7ffffff0u}) {
      std::string p = ToStd(valid);
      std::memcpy(p.data(), &announced, 4);  // little-endian, as on the wire
      p += std::string(64 * 1024, 'x');
      for (int i = 0; i < 25; ++i) huge.push_back(p);
    }
    // The length alone, and the length with an empty header.
    huge.push_back(std::string("\x00\x00\x00\x80", 4));
    huge.push_back(std::string("\xff\xff\xff\x7f\x03\x12", 6) + std::string(8, '\0'));
    ExpectClosedUnanswered(Expose(huge, false, idleMs + 2000), "announced 2 GiB");

    // Just under the 1 MiB limit announced, and only the first bytes sent: the agent holds what
    // arrived, not what was announced, and cuts them at the idle limit.
    std::string header = ToStd(valid).substr(0, 14);
    const uint32_t nearLimit = (1u << 20) - 4;
    std::memcpy(header.data(), &nearLimit, 4);
    const int announcing = kSanitized ? Scaled(300, 100) : 300;
    Levels holding;
    ExpectClosedUnanswered(
        Expose(std::vector<std::string>(static_cast<size_t>(announcing),
                                        header + std::string(100, 'a')),
               false, idleMs + 2000,
               [&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(idleMs / 2));
                 holding = LevelsOf(pid);
               }),
        "announced 1 MiB");
    std::printf("%d connections announcing 1 MiB held: %s\n", announcing,
                Describe(holding).c_str());
    // Each connection's thread costs its stack; 300 announced MiB held would be far more.
    if (!kSanitized) {
      EXPECT_LE(holding.rssKb, beforeFaults.rssKb + 32 * 1024);
    }

    std::vector<std::string> cut;
    for (int n = 0; n < valid.Length(); ++n) cut.push_back(ToStd(valid.Copy(1, n)));
    ExpectClosedUnanswered(Expose(cut, true, idleMs + 2000), "cut, half-closed");
    ExpectClosedUnanswered(Expose(cut, false, idleMs + 2000), "cut, left open");

    const int randomCount = Scaled(2000, 200);
    int sent = 0;
    while (sent < randomCount) {
      std::vector<std::string> noise;
      for (int i = 0; i < 100 && sent < randomCount; ++i, ++sent) {
        std::string p(1 + random() % 2000, '\0');
        for (char& c : p) c = static_cast<char>(random());
        if (i % 2 == 0 && p.size() >= 14) {
          // A frame that announces its own length and carries the signature goes deeper.
          uint32_t length = static_cast<uint32_t>(p.size() - 4);
          std::memcpy(p.data(), &length, 4);
          p[4] = 0x03;
          p[5] = 0x12;
        }
        noise.push_back(p);
      }
      ExpectClosedUnanswered(Expose(noise, true, idleMs + 2000), "random bytes");
    }
    trickler.join();
    std::printf(
        "malformed: %zu of 2 GiB, %zu cut twice, %d random; trickle dropped after %lld "
        "ms\n",
        huge.size(), cut.size(), sent, trickled.closedAfterMs);
    EXPECT_EQ(trickled.replyBytes, 0u);
    if (longestPauseMs < idleMs) {
      EXPECT_GE(trickled.closedAfterMs, 10 * idleMs) << "cut before the request deadline";
    }
    EXPECT_LE(trickled.closedAfterMs, 10 * idleMs + 2000);
    EXPECT_EQ(Ask("GetInfo").at(0), "200") << "the agent still answers";
    Levels after = Settled(beforeFaults, 10000);
    std::printf("after the faults: %s (before them %s)\n", Describe(after).c_str(),
                Describe(beforeFaults).c_str());
    ExpectBackToLevels(after, beforeFaults, "the faults");
  }

  // 6. Back to where it started.
  Levels end = Settled(base, 15000);
  std::printf("end: %s\n", Describe(end).c_str());
  EXPECT_LE(end.fds, base.fds) << DescriptorsOf(pid) << " at the start:" << baseFds;
  ExpectBackToLevels(end, base, "the whole run");
  EXPECT_EQ(CountEntries(PathOf("tmp")), 0) << "the temporary folder";
  EXPECT_EQ(Console().find("Sanitizer"), std::string::npos) << Console();
}

}  // namespace
