#include "net/probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/iplib.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/timing.h"

namespace {

const std::string kUnresolvable = std::string(70, 'x') + ".invalid";

TEST(SendReceiveTCPPacket, PeerThatClosesAtOnceGivesZeroWithoutError) {
  int port = 0;
  UniqueFd listener = BoundLoopbackSocket(SOCK_STREAM, port);
  ASSERT_GE(listener.Get(), 0);
  std::thread service([&] {
    if (!WaitReadable(listener.Get(), 5000)) return;
    UniqueFd conn(::accept(listener.Get(), nullptr, nullptr));
  });
  char buf[16];
  String err("stale");
  EXPECT_EQ(SendReceiveTCPPacket("127.0.0.1", port, 3000, nullptr, buf, 0, sizeof buf, err), 0);
  EXPECT_EQ(ToStd(err), "");
  service.join();
}

TEST(SendReceiveTCPPacket, NothingToReceiveSucceedsRightAfterSending) {
  int port = 0;
  UniqueFd silent = BoundLoopbackSocket(SOCK_STREAM, port);
  ASSERT_GE(silent.Get(), 0);
  String err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendReceiveTCPPacket("127.0.0.1", port, 3000, "hi", nullptr, 2, 0, err), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(ToStd(err), "");
}

TEST(SendReceiveUDPPacket, NothingToReceiveGivesTheBytesSent) {
  int port = 0;
  UniqueFd sink = BoundLoopbackSocket(SOCK_DGRAM, port);
  ASSERT_GE(sink.Get(), 0);
  String err("stale");
  EXPECT_EQ(SendReceiveUDPPacket("127.0.0.1", port, 0, "hello", nullptr, 5, 0, err), 5);
  EXPECT_EQ(ToStd(err), "");
  std::vector<Arrival> got = Collect(sink.Get(), 1, 1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, "hello");

  EXPECT_EQ(SendReceiveUDPPacket(kUnresolvable.c_str(), port, 1, "x", nullptr, 1, 0, err), -2);
  EXPECT_EQ(ToStd(err), "Cannot resolve server name to IP address");
}

// A datagram from another address is no answer of the probed service, even when it comes
// first; the service's own answer is cut to the receive size. An IPv6 probe's socket may get
// IPv4 datagrams too (IPv4-mapped): from 127.0.0.1 they are no answer of ::1.
TEST(SendReceiveUDPPacket, TakesOnlyTheProbedHostsAnswer) {
  struct Case {
    const char* service;
    const char* stranger;
  };
  const Case kCases[] = {{"127.0.0.1", "127.0.0.2"}, {"::1", "127.0.0.1"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.service);
    if (std::string(c.service) == "::1" && !HasIPv6Loopback()) {
      GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
    }
    int port = 0, strangerPort = 0;
    UniqueFd service = BoundLoopbackSocket(SOCK_DGRAM, port, c.service);
    UniqueFd stranger = BoundLoopbackSocket(SOCK_DGRAM, strangerPort, c.stranger);
    ASSERT_GE(service.Get(), 0);
    ASSERT_GE(stranger.Get(), 0);
    std::thread answer([&] {
      if (!WaitReadable(service.Get(), 5000)) return;
      char buf[64];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      if (::recvfrom(service.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <
          0) {
        return;
      }
      // To the probe's port on the stranger's own loopback address.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = reinterpret_cast<sockaddr_in*>(&from)->sin_port;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (from.ss_family == AF_INET) to.sin_addr = reinterpret_cast<sockaddr_in*>(&from)->sin_addr;
      ::sendto(stranger.Get(), "forged", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::sendto(service.Get(), "genuine answer", 14, 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    char buf[7] = {};
    String err;
    EXPECT_EQ(SendReceiveUDPPacket(c.service, port, 3, "q", buf, 1, sizeof buf, err), 7);
    EXPECT_EQ(std::string(buf, sizeof buf), "genuine");
    EXPECT_EQ(ToStd(err), "");
    answer.join();
  }
}

TEST(SendReceiveUDPPacket, NoAnswerWithinTheTimeOut) {
  int port = 0;
  UniqueFd deaf = BoundLoopbackSocket(SOCK_DGRAM, port);
  ASSERT_GE(deaf.Get(), 0);
  char buf[512];
  String err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendReceiveUDPPacket("127.0.0.1", port, 1, "q", buf, 1, sizeof buf, err), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ToStd(err), "Timeout");
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::seconds(1) + Slack(1000));
}

}  // namespace
