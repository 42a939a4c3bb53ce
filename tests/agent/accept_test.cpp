// Many connections at once through the real executable, from a listed and an unlisted loopback
// address, with the accept-time filter on and off: each is answered or refused as the filter
// says, and the connection counters add up afterwards, however the connections were accepted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "crypto/twofish.h"
#include "protocol/client.h"
#include "support/temp_dir.h"

namespace {

// A password of this test program's own: a request that reaches another test's agent fails.
const std::string kPassword = TestPassword();
const char kUnknownReply[] = "500\nUnknown command \"NoSuchCommand\"\n\r";

// One request from source to 127.0.0.1:port; the decoded reply, "" when the agent closed the
// connection without one, or a text saying what went wrong.
std::string Exchange(const char* source, int port, const std::string& packet, const String& key) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return "no socket";
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(sock);
    return "cannot connect";
  }
  // A refused peer may be closed before the request is out; that shows as no reply below.
  ssize_t sent = send(sock, packet.data(), packet.size(), MSG_NOSIGNAL);
  (void)sent;
  std::string got;
  bool closed = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed && std::chrono::steady_clock::now() < end) {
    pollfd pfd{sock, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(sock, buf, sizeof(buf), 0);
    if (n <= 0) {
      closed = true;
    } else {
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(sock);
  if (!closed) return "not closed";
  if (got.empty()) return "";
  ClientReply reply;
  String err;
  String raw;
  raw.CopyData(got.data(), static_cast<int>(got.size()));
  if (!ParseReplyPacket(raw, key, reply, err)) return "undecodable: " + ToStd(err);
  return ToStd(reply.text);
}

std::string ValueOf(const std::string& reply, const std::string& key) {
  size_t at = reply.find("\n" + key + "=");
  if (at == std::string::npos) return "missing";
  at += key.size() + 2;
  return reply.substr(at, reply.find('\n', at) - at);
}

class AcceptBurst : public TempDirTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AcceptBurst, EveryConnectionIsAnsweredOrRefusedAndCounted) {
  const bool filterOn = GetParam();
  constexpr int kClients = 8;
  constexpr int kRounds = 40;
  Twofish_initialise();
  String key = "0123456789abcdef";
  String packet;
  String err;
  ASSERT_EQ(BuildRequestPacket(FromStd(kPassword), key,
                               ComposeRequestText("NoSuchCommand", TStrList()), packet, err),
            1);
  const std::string request = ToStd(packet);

  int port = FreeLoopbackPort();
  std::string cfg =
      WriteFile("jev.cfg", AgentConfig(port, kPassword,
                                       std::string("filteractive=") + (filterOn ? "1" : "0") +
                                           "\nfilterlist=127.0.0.1\nfiltermarks=1\n"));
  AgentProcess agent({"-i", cfg});
  ASSERT_TRUE(agent.WaitForOutput("Listening...\n", 15000)) << agent.Output();

  // Every client alternates between the listed and an unlisted source address.
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::vector<std::string> firstWrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        bool listed = (c + i) % 2 == 0;
        std::string got = Exchange(listed ? "127.0.0.1" : "127.0.0.2", port, request, key);
        std::string want = listed || !filterOn ? kUnknownReply : "";
        if (got != want && wrong.fetch_add(1) == 0) firstWrong[c] = got;
      }
      done.fetch_add(1);
    });
  }
  // The console output is read meanwhile, so the agent never blocks on a full pipe.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.load() < kClients && std::chrono::steady_clock::now() < end) {
    agent.WaitForOutput("\x01", 50);
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0) << [&] {
    std::string all;
    for (const std::string& w : firstWrong) all += "[" + w + "]";
    return all;
  }();

  const int total = kClients * kRounds;
  const int refused = filterOn ? total / 2 : 0;
  std::string info = Request(port, kPassword, "GetInfo");
  // The GetInfo connection itself is the one open and counts as opened.
  EXPECT_EQ(ValueOf(info, "OpenedConnections"), std::to_string(total - refused + 1)) << info;
  EXPECT_EQ(ValueOf(info, "FailedConnections"), std::to_string(refused)) << info;
  EXPECT_EQ(ValueOf(info, "ActiveConnections"), "1") << info;
  EXPECT_EQ(Request(port, kPassword, "QUIT"), "200\nOk\n\r");
  EXPECT_EQ(agent.WaitForExit(10000), 0);
}

INSTANTIATE_TEST_SUITE_P(Filter, AcceptBurst, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
