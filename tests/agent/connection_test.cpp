// ClientExecute on one end of a socket pair: one request, one reply, the idle limit, invalid
// packets closed without a reply, and the connection counters.
#include "agent/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection_seams.h"
#include "config/settings.h"
#include "config/status.h"
#include "crypto/twofish.h"
#include "net/iplib.h"
#include "protocol/client.h"
#include "protocol/jev_const.h"
#include "support/temp_dir.h"
#include "support/timing.h"

namespace {

const char kPassword[] = "conn-test";

bool WaitForActive(int32_t want, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    if (ReadConnectionCounters().active == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    Twofish_initialise();
    TJEVSettings settings;
    settings.password = kPassword;
    settings.timeout = 1000;
    settings.allowmanage = 1;
    settings.manageaddr = "127.0.0.1";
    PublishSettings(settings);

    // The connections of earlier tests have ended by now.
    ASSERT_TRUE(WaitForActive(0, 3000));
    before_ = ReadConnectionCounters();
    ASSERT_EQ(StartPair("127.0.0.1"), 1);
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
  }

  // Replaces the fixture's connection with a new one served with the idle limit timeoutMs.
  void Reconnect(int timeoutMs) {
    TJEVSettings settings = *CurrentSettings();
    settings.timeout = timeoutMs;
    PublishSettings(settings);
    ASSERT_EQ(StartPair("127.0.0.1"), 1);
  }

  // Makes the fixture's client the end of a new socket pair whose other end StartConnection
  // gets as a connection from peer; what StartConnection returned, -1 without a pair.
  int StartPair(const char* peer) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return -1;
    }
    if (client_ >= 0) close(client_);
    client_ = fds[0];
    return StartConnection(fds[1], IpAddress::V4(inet_addr(peer)));
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string Packet(const char* password, const std::string& text) {
    String packet;
    String err;
    EXPECT_EQ(BuildRequestPacket(password, key_, String(text.c_str()), packet, err), 1);
    return ToStd(packet);
  }
  // Everything the agent sends until it closes, at most timeoutMs.
  std::string ReadUntilClosed(int timeoutMs, bool& closed) {
    std::string got;
    closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      pollfd pfd{client_, POLLIN, 0};
      if (poll(&pfd, 1, left < 0 ? 0 : left) <= 0) break;
      char buf[4096];
      ssize_t n = recv(client_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  std::string ReplyText(const std::string& packet) {
    ClientReply reply;
    String err;
    String raw;
    raw.CopyData(packet.data(), static_cast<int>(packet.size()));
    if (!ParseReplyPacket(raw, key_, reply, err)) return "undecodable: " + ToStd(err);
    return ToStd(reply.text);
  }

  int client_ = -1;
  ConnectionCounters before_;
  String key_ = "0123456789abcdef";
};

TEST_F(Connection, OneRequestGetsOneReplyThenTheAgentCloses) {
  // The packet arrives in two pieces: nothing is answered before the last byte.
  std::string packet = Packet(kPassword, "NoSuchCommand\n\r");
  Send(packet.substr(0, 9));
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(200, closed), "");
  EXPECT_FALSE(closed);
  Send(packet.substr(9));
  std::string reply = ReadUntilClosed(3000, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ReplyText(reply), "500\nUnknown command \"NoSuchCommand\"\n\r");
}

TEST_F(Connection, CountersFollowTheConnection) {
  ASSERT_TRUE(WaitForActive(1, 2000));
  EXPECT_EQ(ReadConnectionCounters().opened, before_.opened + 1);
  Send(Packet(kPassword, "NoSuchCommand\n\r"));
  bool closed = false;
  ReadUntilClosed(3000, closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WaitForActive(0, 2000));
  EXPECT_EQ(ReadConnectionCounters().opened, before_.opened + 1);
}

TEST_F(Connection, InvalidPacketsAreClosedWithoutReply) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string good = Packet(kPassword, "GetInfo\n\r");
  std::string oversized("\x01\x00\x10\x00\x03\x12\x00\x00\x00\x00\x00\x00\x00\x00", 14);
  const Case kCases[] = {
      {"wrong password", Packet("other", "GetInfo\n\r")},
      {"one byte too many", good + "x"},
      {"announces more than 1 MiB", oversized},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    close(client_);
    client_ = fds[0];
    ASSERT_EQ(StartConnection(fds[1], IpAddress::V4(inet_addr("127.0.0.1"))), 1);
    Send(c.bytes);
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadUntilClosed(3000, closed), "");
    EXPECT_TRUE(closed);
    // Closed at once, not by the idle limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  }
}

TEST_F(Connection, SilentPeerIsDisconnectedByTheIdleLimit) {
  // Never before the limit and soon after it, whatever the wall clock's second.
  for (int timeoutMs : {1000, 500, 1300}) {
    SCOPED_TRACE(timeoutMs);
    // The agent counts from the moment it has the connection, so the clock starts before it does.
    auto start = std::chrono::steady_clock::now();
    Reconnect(timeoutMs);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(timeoutMs + 3000, closed), "");
    EXPECT_TRUE(closed);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(timeoutMs));
    // The margin above the limit allows for a machine busy with other tests.
    EXPECT_LT(elapsed, std::chrono::milliseconds(timeoutMs) + Slack(500));
  }
}

TEST_F(Connection, ARequestTrickledByteByByteEndsAtTenIdleLimits) {
  // Limit 400 ms: a byte every 100 ms never lets the connection go idle, but the request as a
  // whole must arrive within 4 s of the accept.
  // The agent counts from the moment it has the connection, so the clock starts before it does.
  auto start = std::chrono::steady_clock::now();
  Reconnect(400);
  std::string packet = Packet(kPassword, std::string(200, 'G') + "\n\r");
  bool closed = false;
  std::string got;
  for (size_t i = 0; i + 1 < packet.size() && !closed; ++i) {
    if (send(client_, packet.data() + i, 1, MSG_NOSIGNAL) != 1) break;
    got += ReadUntilClosed(100, closed);
  }
  if (!closed) got += ReadUntilClosed(1000, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4000));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000) + Slack(1000));
}

// The threads of this process.
int ThreadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(Connection, AParkedThreadEndsAfterItsRestAndALaterConnectionIsServed) {
  Send(Packet(kPassword, "NoSuchCommand\n\r"));
  bool closed = false;
  ReadUntilClosed(3000, closed);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(WaitForActive(0, 3000));
  auto served = std::chrono::steady_clock::now();
  const int parked = ThreadCount();
  // Parked for five seconds after its connection, which ended before the close was seen here.
  std::this_thread::sleep_until(served + std::chrono::seconds(4));
  EXPECT_EQ(ThreadCount(), parked) << "the parked thread ended before its rest was over";
  bool ended = false;
  while (!ended &&
         std::chrono::steady_clock::now() < served + std::chrono::seconds(5) + Slack(3000)) {
    ended = ThreadCount() == parked - 1;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << ThreadCount() << " threads, " << parked << " with the parked one";
  // A new thread, on the slot the ended one left, serves the next connection.
  Reconnect(1000);
  Send(Packet(kPassword, "NoSuchCommand\n\r"));
  EXPECT_EQ(ReplyText(ReadUntilClosed(3000, closed)), "500\nUnknown command \"NoSuchCommand\"\n\r");
  EXPECT_TRUE(closed);
}

TEST_F(Connection, AThreadThatCannotStartClosesItsConnectionAndTheNextIsServed) {
  const std::string badLog = testing::TempDir() + "/jev-bad-" + std::to_string(getpid()) + ".log";
  std::remove(badLog.c_str());
  TJEVSettings settings = *CurrentSettings();
  settings.logfails = 1;
  settings.badlogfile = badLog.c_str();
  PublishSettings(settings);
  // The fixture's connection ends first, so that its thread is parked: the failed start must
  // not depend on there being no thread to hand the connection to.
  Send(Packet(kPassword, "NoSuchCommand\n\r"));
  bool closed = false;
  ReadUntilClosed(3000, closed);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(WaitForActive(0, 3000));

  FailNextConnectionThread(EAGAIN);
  EXPECT_EQ(StartPair("127.0.0.2"), 0);
  EXPECT_EQ(ReadConnectionCounters().active, 0);
  // The peer sees its connection closed without a reply, at once, not after an idle limit.
  EXPECT_EQ(ReadUntilClosed(500, closed), "");
  EXPECT_TRUE(closed);
  std::ifstream log(badLog);
  std::stringstream logged;
  logged << log.rdbuf();
  // One line that names the peer, the failure and its cause.
  bool reported = false;
  std::istringstream lines(logged.str());
  for (std::string line; !reported && std::getline(lines, line);) {
    reported = line.find("127.0.0.2") != std::string::npos &&
               line.find("Cannot start connection thread: " + ToStd(GetErrorStr(EAGAIN))) !=
                   std::string::npos;
  }
  EXPECT_TRUE(reported) << logged.str();
  std::remove(badLog.c_str());

  Reconnect(1000);
  Send(Packet(kPassword, "NoSuchCommand\n\r"));
  EXPECT_EQ(ReplyText(ReadUntilClosed(3000, closed)), "500\nUnknown command \"NoSuchCommand\"\n\r");
  EXPECT_TRUE(closed);
}

// The connection that the hook below hands to a thread just as its rest runs out: the client's
// end, and what StartConnection returned.
std::atomic<int> racedClient{-1};
std::atomic<int> racedStarted{-1};

// Hands a connection over from the thread whose rest is running out, once that thread is the
// only one parked, so the hand-over can only go to it. Earlier, another parked thread expires:
// the hook waits for the next.
void HandOverAsTheRestRunsOut() {
  if (ReadConnectionSlots().parked != 1) {
    OnNextParkExpiry(HandOverAsTheRestRunsOut);
    return;
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    racedStarted = 0;
    return;
  }
  racedClient = fds[0];
  racedStarted = StartConnection(fds[1], IpAddress::V4(inet_addr("127.0.0.1")));
}

TEST_F(Connection, AConnectionHandedToAThreadAsItsRestRunsOutIsServed) {
  racedClient = -1;
  racedStarted = -1;
  OnNextParkExpiry(HandOverAsTheRestRunsOut);
  Send(Packet(kPassword, "NoSuchCommand\n\r"));
  bool closed = false;
  ReadUntilClosed(3000, closed);
  ASSERT_TRUE(closed);
  const ConnectionSlots before = ReadConnectionSlots();
  const int threadsBefore = ThreadCount();

  // The fixture's thread parks now and its rest ends within five seconds (earlier threads' before).
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5) + Slack(3000);
  while (racedStarted.load() < 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(racedStarted.load(), 1) << "no parked thread's rest ran out, or the hand-over failed";
  close(client_);
  client_ = racedClient.load();
  // Served by the expiring thread: no thread or slot was added for it.
  EXPECT_EQ(ReadConnectionSlots().made, before.made);
  EXPECT_LE(ThreadCount(), threadsBefore);
  Send(Packet(kPassword, "NoSuchCommand\n\r"));
  EXPECT_EQ(ReplyText(ReadUntilClosed(3000, closed)), "500\nUnknown command \"NoSuchCommand\"\n\r");
  EXPECT_TRUE(closed);

  // That thread parks again, and ends after its next rest; every slot is then spare.
  ASSERT_TRUE(WaitForActive(0, 3000));
  end = std::chrono::steady_clock::now() + std::chrono::seconds(5) + Slack(3000);
  ConnectionSlots after = ReadConnectionSlots();
  while ((after.parked != 0 || after.spare != after.made) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = ReadConnectionSlots();
  }
  EXPECT_EQ(after.parked, 0);
  EXPECT_EQ(after.spare, after.made) << "a slot whose thread neither serves nor parks";
  EXPECT_EQ(after.made, before.made);
  OnNextParkExpiry(nullptr);
}

TEST_F(Connection, TheIdleLimitCountsFromTheLastBytes) {
  // A byte every 700 ms keeps a connection with a one-second limit open well past the limit.
  std::string packet = Packet(kPassword, "GetInfo\n\r");
  bool closed = false;
  for (int i = 0; i < 5; ++i) {
    Send(packet.substr(static_cast<size_t>(i), 1));
    ReadUntilClosed(700, closed);
    ASSERT_FALSE(closed) << "closed after byte " << i;
  }
  EXPECT_EQ(ReadUntilClosed(5000, closed), "");
  EXPECT_TRUE(closed);
}

}  // namespace

// More connections at once than threads left from earlier connections: each one is served by a
// thread of its own while all of them are open, and the threads parked afterwards serve a second
// round with fresh state.
TEST_F(Connection, ConnectionsAtOnceAreEachServedAndThreadsAreReused) {
  constexpr int kAtOnce = 24;
  std::string packet = Packet(kPassword, "NoSuchCommand\n\r");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      clients.push_back(fds[0]);
      ASSERT_EQ(StartConnection(fds[1], IpAddress::V4(inet_addr("127.0.0.1"))), 1);
    }
    // Nothing has been sent yet, so every connection holds its thread.
    EXPECT_TRUE(WaitForActive(kAtOnce + 1, 3000));
    const int fixtureClient = client_;
    for (int fd : clients) {
      client_ = fd;
      Send(packet);
      bool closed = false;
      EXPECT_EQ(ReplyText(ReadUntilClosed(3000, closed)),
                "500\nUnknown command \"NoSuchCommand\"\n\r");
      EXPECT_TRUE(closed);
      close(fd);
    }
    client_ = fixtureClient;
    EXPECT_TRUE(WaitForActive(1, 3000));
  }
}
