#include "net/iplib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/handles.h"
#include "support/temp_dir.h"

namespace {

// A name the resolver refuses by itself: its first label is longer than 63 characters.
const std::string kUnresolvable = std::string(70, 'x') + ".invalid";
const unsigned int kLoopback = htonl(INADDR_LOOPBACK);

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int PortOf(int sock) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

// A loopback listener on a free port, closed at the end of the test.
struct Listener {
  Listener() {
    String err;
    fd.Reset(TcpListen("127.0.0.1", 0, nullptr, err));
    port = PortOf(fd.Get());
  }
  UniqueFd fd;
  int port = -1;
};

// A loopback port that nobody listens on: bound once, then released.
int ClosedPort() {
  Listener l;
  return l.port;
}

TEST(TcpListen, BindsLoopbackAndRefusesABusyPort) {
  String err("stale");
  unsigned int addrLen = 0;
  UniqueFd first(TcpListen("127.0.0.1", "0", &addrLen, err));
  ASSERT_GT(first.Get(), 0) << ToStd(err);
  EXPECT_EQ(ToStd(err), "");
  EXPECT_EQ(addrLen, sizeof(sockaddr_in));
  EXPECT_TRUE(IsCloseOnExec(first.Get()));
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(getsockopt(first.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);

  const int port = PortOf(first.Get());
  ASSERT_GT(port, 0);
  String busyErr;
  EXPECT_EQ(TcpListen("127.0.0.1", port, nullptr, busyErr), 0);
  EXPECT_EQ(ToStd(busyErr), "socket() or bind() error: bind 127.0.0.1:" + std::to_string(port) +
                                ": Address already in use");
}

TEST(TcpListen, TheListenQueueTakesABurstOfAThousandConnections) {
  // Each connection is complete once it sits in the queue; nothing is accepted meanwhile.
  constexpr int kBurst = 1000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kBurst + 64) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, kBurst + 256);
    setrlimit(RLIMIT_NOFILE, &raised);
    getrlimit(RLIMIT_NOFILE, &raised);
    if (raised.rlim_cur < kBurst + 64) GTEST_SKIP() << "the descriptor limit is below " << kBurst;
  }
  Listener l;
  ASSERT_GT(l.fd.Get(), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(l.port));
  to.sin_addr.s_addr = kLoopback;
  std::vector<UniqueFd> clients;
  std::vector<pollfd> pending;
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_GE(clients.back().Get(), 0);
    int rc = connect(clients.back().Get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    pending.push_back({clients.back().Get(), POLLOUT, 0});
  }
  // A connection whose SYN found the queue full would still be waiting for its retry (1 s).
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int connected = 0;
  while (connected < kBurst && std::chrono::steady_clock::now() < end) {
    if (poll(pending.data(), pending.size(), 50) <= 0) continue;
    for (pollfd& p : pending) {
      if (p.fd < 0 || p.revents == 0) continue;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0) ++connected;
      p.fd = -1;
    }
  }
  EXPECT_EQ(connected, kBurst);
  if (limit.rlim_cur < kBurst + 64) {
    clients.clear();
    l.fd.Reset();
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(TcpListen, FailuresReturnZeroWithTheirText) {
  struct Case {
    const char* host;
    const char* service;
    const char* err;  // nullptr: the resolver's own message
  };
  const Case kCases[] = {
      // not an address of this machine
      {"192.0.2.1", "0",
       "socket() or bind() error: bind 192.0.2.1:0: Cannot assign requested address"},
      {"127.0.0.1", "no-such-service-jev", nullptr},
      {"127.0.0.1", "99999", nullptr},  // beyond the port range: refused, not wrapped
      {"127.0.0.1", "65536", nullptr},
      {"127.0.0.1", "-1", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.service);
    String err;
    unsigned int addrLen = 12345;
    int fd = TcpListen(c.host, c.service, &addrLen, err);
    if (fd > 0) close(fd);
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(addrLen, 12345u);
    if (c.err != nullptr) {
      EXPECT_EQ(ToStd(err), c.err);
    } else {
      EXPECT_NE(ToStd(err), "");
      EXPECT_FALSE(ToStd(err).starts_with("socket() or bind() error"));
    }
  }
}

TEST(PerformConnect, ConnectsToALoopbackListener) {
  Listener l;
  ASSERT_GT(l.port, 0);
  for (int timeoutMs : {0, 2000}) {
    SCOPED_TRACE(timeoutMs);
    int sock = -1;
    String err("stale");
    EXPECT_EQ(PerformConnect(sock, "127.0.0.1", l.port, timeoutMs, err), 1);
    UniqueFd owned(sock);
    EXPECT_EQ(ToStd(err), "");
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(IsCloseOnExec(sock));
    EXPECT_EQ((fcntl(sock, F_GETFL) & O_NONBLOCK) != 0, timeoutMs != 0);
  }
  String err;
  EXPECT_EQ(TCPConnect("127.0.0.1", l.port, 0, err), 1);
  EXPECT_EQ(TCPConnect("127.0.0.1", l.port, 1000, err), 1);
}

TEST(PerformConnect, ClosedPortGivesConnectFailedWithTheSystemText) {
  const int port = ClosedPort();
  const std::string refused = ToStd(GetErrorStr(ECONNREFUSED));
  ASSERT_NE(refused, "");
  for (int timeoutMs : {0, 3000}) {
    SCOPED_TRACE(timeoutMs);
    int sock = -1;
    String err;
    EXPECT_EQ(PerformConnect(sock, "127.0.0.1", port, timeoutMs, err), -6);
    UniqueFd owned(sock);
    EXPECT_GE(sock, 0);  // the socket exists and is the caller's to close
    EXPECT_EQ(ToStd(err), refused);
    String tcpErr;
    EXPECT_EQ(TCPConnect("127.0.0.1", port, timeoutMs, tcpErr), -6);
    EXPECT_EQ(ToStd(tcpErr), refused);
  }
}

TEST(PerformConnect, TimesOutWhenTheListenerDropsConnections) {
  // A listener with a full accept queue drops further connection requests unanswered.
  UniqueFd server(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = kLoopback;
  ASSERT_EQ(bind(server.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(server.Get(), 0), 0);
  const int port = PortOf(server.Get());

  std::vector<UniqueFd> queued;
  int rc = 1;
  String err;
  int sock = -1;
  for (int attempt = 0; attempt < 16 && rc == 1; ++attempt) {
    rc = PerformConnect(sock, "127.0.0.1", port, 300, err);
    queued.emplace_back(sock);
  }
  ASSERT_EQ(rc, 0) << "the accept queue never filled";
  EXPECT_EQ(ToStd(err), "Timeout");

  auto start = std::chrono::steady_clock::now();
  rc = PerformConnect(sock, "127.0.0.1", port, 700, err);
  auto elapsed = std::chrono::steady_clock::now() - start;
  UniqueFd owned(sock);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ToStd(err), "Timeout");
  EXPECT_GE(elapsed, std::chrono::milliseconds(650));
  EXPECT_NE(fcntl(sock, F_GETFD), -1) << "the socket stays open for the caller";
}

TEST(PerformConnect, UnresolvableNameCreatesNoSocket) {
  for (int timeoutMs : {0, 500}) {
    int sock = 99;
    String err;
    EXPECT_EQ(PerformConnect(sock, kUnresolvable.c_str(), 80, timeoutMs, err), -2);
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(ToStd(err), "Cannot resolve server name to IP address");
  }
}

TEST(GetHostIP, DottedAddressesAndLookups) {
  struct Case {
    std::string name;
    int want;
    unsigned int ip;
  };
  const Case kCases[] = {
      {"127.0.0.1", 1, kLoopback},
      {"10.1.2.3", 1, htonl(0x0a010203)},
      {"127.1", 1, kLoopback},              // the short dotted forms of the system conversion
      {"255.255.255.255", 1, 0xffffffffu},  // goes through the lookup, which takes it as is
      {kUnresolvable, -2, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    unsigned int ip = 0;
    String err("stale");
    EXPECT_EQ(GetHostIP(c.name.c_str(), &ip, err), c.want);
    if (c.want == 1) {
      EXPECT_EQ(ip, c.ip);
      EXPECT_EQ(ToStd(err), "");
    } else {
      EXPECT_EQ(ToStd(err), "Cannot resolve server name to IP address");
    }
  }
}

TEST(GetHostByName, FillsTheRecordInsideTheCallersBuffer) {
  hostent he{};
  hostent* result = nullptr;
  char buf[2048];
  int herr = -1;
  ASSERT_EQ(jev::gethostbyname_r("127.0.0.1", &he, buf, sizeof buf, &result, &herr), 0);
  ASSERT_EQ(result, &he);
  EXPECT_EQ(herr, 0);
  EXPECT_EQ(he.h_addrtype, AF_INET);
  EXPECT_EQ(he.h_length, 4);
  ASSERT_NE(he.h_addr_list[0], nullptr);
  EXPECT_EQ(std::memcmp(he.h_addr_list[0], &kLoopback, 4), 0);
  EXPECT_EQ(he.h_addr_list[1], nullptr);
  EXPECT_EQ(he.h_aliases[0], nullptr);
  EXPECT_GE(he.h_addr_list[0], buf);
  EXPECT_LT(he.h_addr_list[0], buf + sizeof buf);

  char small[8];
  EXPECT_EQ(jev::gethostbyname_r("127.0.0.1", &he, small, sizeof small, &result, &herr), -1);
  EXPECT_NE(herr, 0);
  EXPECT_EQ(jev::gethostbyname_r(kUnresolvable.c_str(), &he, buf, sizeof buf, &result, &herr), -1);
  EXPECT_EQ(result, nullptr);
  EXPECT_NE(herr, 0);
}

TEST(AddressText, InetNtoaSafeCutsToTheBuffer) {
  in_addr a{};
  a.s_addr = inet_addr("192.168.100.200");
  struct Case {
    int size;
    const char* want;
  };
  const Case kCases[] = {{24, "192.168.100.200"},
                         {16, "192.168.100.200"},
                         {15, "192.168.100.20"},
                         {8, "192.168"},
                         {1, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    char buf[24];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(inet_ntoa_safe(a, buf, c.size), buf);
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(buf[c.size - 1], '\0');
    EXPECT_EQ(buf[c.size < 24 ? c.size : 23], c.size < 24 ? 'z' : '\0');
  }
  EXPECT_EQ(ToStd(IP2String(kLoopback)), "127.0.0.1");
  EXPECT_EQ(ToStd(IP2String(htonl(0x0a000005))), "10.0.0.5");
  EXPECT_EQ(ToStd(IP2String(0xffffffffu)), "255.255.255.255");
  EXPECT_EQ(ToStd(IP2String(0)), "0.0.0.0");
}

TEST(AddressText, GetErrorStrGivesTheSystemMessage) {
  EXPECT_EQ(ToStd(GetErrorStr(ECONNREFUSED)), std::strerror(ECONNREFUSED));
  EXPECT_EQ(ToStd(GetErrorStr(ETIMEDOUT)), std::strerror(ETIMEDOUT));
}

TEST(TcpAccept, AcceptsAPeerOrTimesOut) {
  Listener l;
  int sock = 5;
  unsigned int peer = 5;
  String err;
  EXPECT_EQ(TcpAccept(l.fd.Get(), 50, sock, peer, err), 0);
  EXPECT_EQ(ToStd(err), "Timeout");
  EXPECT_EQ(sock, -1);

  int client = -1;
  ASSERT_EQ(PerformConnect(client, "127.0.0.1", l.port, 0, err), 1);
  UniqueFd ownedClient(client);
  ASSERT_EQ(TcpAccept(l.fd.Get(), 2000, sock, peer, err), 1) << ToStd(err);
  UniqueFd accepted(sock);
  EXPECT_EQ(peer, kLoopback);
  EXPECT_TRUE(IsCloseOnExec(sock));
  EXPECT_EQ(ToStd(err), "");
}

class SyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(listener.port, 0);
    ASSERT_EQ(client.Connect("127.0.0.1", listener.port, 1000), 1) << ToStd(client.lastError);
    int sock = -1;
    unsigned int peer = 0;
    String err;
    ASSERT_EQ(TcpAccept(listener.fd.Get(), 2000, sock, peer, err), 1);
    server.Reset(sock);
  }

  Listener listener;
  TSyncSocket client{1};
  UniqueFd server;
};

TEST_F(SyncSocketTest, SendsAndReads) {
  EXPECT_EQ(client.Connected(), 1);
  EXPECT_EQ(client.SendBuf("x", 0, 0), 0);
  EXPECT_EQ(client.SendString(String("hello"), 0), 5);
  EXPECT_EQ(ToStd(client.lastError), "");
  char buf[16] = {};
  ASSERT_EQ(recv(server.Get(), buf, sizeof buf, 0), 5);  // the empty send sent nothing
  EXPECT_STREQ(buf, "hello");

  String out("old");
  EXPECT_EQ(client.ReadString(out, 100), 0);
  EXPECT_EQ(ToStd(client.lastError), "Timeout");
  EXPECT_EQ(ToStd(out), "");

  ASSERT_EQ(send(server.Get(), "re\0ly", 5, 0), 5);
  EXPECT_EQ(client.ReadString(out, 2000), 5);
  EXPECT_EQ(ToStd(out), std::string("re\0ly", 5));
  EXPECT_EQ(ToStd(client.lastError), "");
}

TEST_F(SyncSocketTest, PeerCloseReadsZeroWithoutErrorAndSendFails) {
  server.Reset();
  String out;
  EXPECT_EQ(client.ReadString(out, 2000), 0);
  EXPECT_EQ(ToStd(client.lastError), "");
  // The first send may still be taken by the system; a later one must fail, not end the process.
  int rc = 0;
  for (int i = 0; i < 20 && rc != -4; ++i) rc = client.SendString(String("data"), 0);
  EXPECT_EQ(rc, -4);
  EXPECT_NE(ToStd(client.lastError), "");
}

TEST_F(SyncSocketTest, DisconnectClosesTheSocket) {
  const int fd = client.sock;
  client.Disconnect();
  EXPECT_EQ(client.sock, -1);
  EXPECT_EQ(client.Connected(), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(SyncSocket, DestructorClosesTheSocket) {
  Listener l;
  int fd = -1;
  {
    TSyncSocket s(1);
    ASSERT_EQ(s.Connect("127.0.0.1", l.port, 0), 1);
    fd = s.sock;
    EXPECT_TRUE(IsCloseOnExec(fd));
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(SyncSocket, ConnectAgainClosesThePreviousSocket) {
  Listener l;
  TSyncSocket s(1);
  ASSERT_EQ(s.Connect("127.0.0.1", l.port, 0), 1);
  int firstPeer = -1;
  unsigned int peer = 0;
  String err;
  ASSERT_EQ(TcpAccept(l.fd.Get(), 2000, firstPeer, peer, err), 1);
  UniqueFd first(firstPeer);
  ASSERT_EQ(s.Connect("127.0.0.1", l.port, 0), 1);
  // The first connection was closed: its accepted end reads end-of-stream.
  TSyncSocket reader(1);
  reader.sock = first.Release();
  String out;
  EXPECT_EQ(reader.ReadString(out, 2000), 0);
  EXPECT_EQ(ToStd(reader.lastError), "");
}

TEST(SyncSocket, DatagramSocketSendsToItsDestination) {
  UniqueFd receiver(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = kLoopback;
  ASSERT_EQ(bind(receiver.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const int port = PortOf(receiver.Get());

  TSyncSocket s(2);
  ASSERT_EQ(s.Connect("127.0.0.1", port, 0), 1) << ToStd(s.lastError);
  EXPECT_TRUE(IsCloseOnExec(s.sock));
  EXPECT_EQ(s.SendString(String("ping"), 0), 4);
  char buf[16] = {};
  ASSERT_EQ(recv(receiver.Get(), buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "ping");
}

TEST(SyncSocket, UnresolvableNameCreatesNoSocket) {
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    TSyncSocket s(type);
    EXPECT_EQ(s.Connect(kUnresolvable.c_str(), 514, 100), -2);
    EXPECT_EQ(s.sock, -1);
    EXPECT_EQ(ToStd(s.lastError), "Cannot resolve server name to IP address");
  }
}

TEST(SyncSocket, OperationsWithoutASocketFailCleanly) {
  TSyncSocket s(1);
  String out;
  EXPECT_EQ(s.ReadString(out, 10), 0);
  EXPECT_EQ(ToStd(s.lastError), "Timeout");
  EXPECT_EQ(s.SendString(String("x"), 0), -4);
  EXPECT_NE(ToStd(s.lastError), "");
}

TEST(AddressText, LookupAndTextAreSafeOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        const unsigned int ip = htonl(0x0a000000u | static_cast<unsigned int>(t * 256 + i));
        String err;
        unsigned int got = 0;
        String text = IP2String(ip);
        text.SetZero();
        if (GetHostIP(text.Data(), &got, err) != 1 || got != ip) ++wrong;
        hostent he{};
        hostent* result = nullptr;
        char buf[2048];
        int herr = 0;
        if (jev::gethostbyname_r("127.0.0.1", &he, buf, sizeof buf, &result, &herr) != 0 ||
            std::memcmp(he.h_addr_list[0], &kLoopback, 4) != 0) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

bool HasIPv6() {
  UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  return fd.Get() >= 0 && bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// The peer that TcpAccept-like accept sees when host connects to the listener on port.
IpAddress PeerSeenBy(int listenFd, const char* host, int port) {
  int client = -1;
  String err;
  if (PerformConnect(client, host, port, 2000, err) != 1) {
    if (client >= 0) close(client);
    return IpAddress();
  }
  UniqueFd owned(client);
  if (WaitFd(listenFd, POLLIN, 2000) != 1) return IpAddress();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  UniqueFd conn(accept(listenFd, reinterpret_cast<sockaddr*>(&peer), &len));
  return IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), len);
}

int PortOfAny(int sock) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

}  // namespace

TEST(TcpListen, IPv6AddressesAndTheDualStackWildcard) {
  if (!HasIPv6()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
  String err;
  unsigned int addrLen = 0;
  UniqueFd six(TcpListen("::1", "0", &addrLen, err));
  ASSERT_GT(six.Get(), 0) << ToStd(err);
  EXPECT_EQ(addrLen, sizeof(sockaddr_in6));
  const int sixPort = PortOfAny(six.Get());
  EXPECT_EQ(ToStd(PeerSeenBy(six.Get(), "::1", sixPort).Text()), "::1");
  EXPECT_FALSE(PeerSeenBy(six.Get(), "127.0.0.1", sixPort).IsSet());

  // "::" takes both families, the IPv4 peers as IPv4 addresses; without dualStack IPv6 only,
  // whatever the system's default.
  UniqueFd any(TcpListen("::", "0", nullptr, err));
  ASSERT_GT(any.Get(), 0) << ToStd(err);
  const int anyPort = PortOfAny(any.Get());
  EXPECT_EQ(PeerSeenBy(any.Get(), "127.0.0.1", anyPort), IpAddress::V4(kLoopback));
  EXPECT_EQ(ToStd(PeerSeenBy(any.Get(), "::1", anyPort).Text()), "::1");
  UniqueFd only(TcpListen("::", "0", nullptr, err, false));
  ASSERT_GT(only.Get(), 0) << ToStd(err);
  const int onlyPort = PortOfAny(only.Get());
  EXPECT_FALSE(PeerSeenBy(only.Get(), "127.0.0.1", onlyPort).IsSet());
  EXPECT_TRUE(PeerSeenBy(only.Get(), "::1", onlyPort).IsV6());

  // An IPv6 address of another machine cannot be bound; an unknown name keeps its text.
  String bindErr;
  EXPECT_EQ(TcpListen("2001:db8::1", "0", nullptr, bindErr), 0);
  EXPECT_EQ(ToStd(bindErr),
            "socket() or bind() error: bind [2001:db8::1]:0: Cannot assign requested address");
}

TEST(ListenHosts, ItemsSeparatedByCommasOrBlanks) {
  struct Case {
    const char* host;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", {""}},
      {"  ", {""}},
      {"127.0.0.1", {"127.0.0.1"}},
      {"::", {"::"}},
      {"127.0.0.1,::1", {"127.0.0.1", "::1"}},
      {" 127.0.0.1 , [::1]\t[2001:db8::1] ", {"127.0.0.1", "::1", "2001:db8::1"}},
      {"host.example,,[]", {"host.example", "[]"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> got;
    for (const String& item : ListenHosts(String(c.host))) got.push_back(ToStd(item));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ResolveHost, LiteralsOfBothFamiliesAndNamesIPv4First) {
  struct Case {
    std::string name;
    const char* want;  // nullptr: does not resolve
  };
  const Case kCases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"2001:DB8:0::1", "2001:db8::1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      // localhost names ::1 and 127.0.0.1 alike; the IPv4 address comes first.
      {"localhost", "127.0.0.1"},
      {kUnresolvable, nullptr},
      {"[" + kUnresolvable + "]", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IpAddress got;
    String err("stale");
    if (c.want == nullptr) {
      EXPECT_EQ(ResolveHost(c.name.c_str(), got, err), -2);
      EXPECT_EQ(ToStd(err), "Cannot resolve server name to IP address");
      continue;
    }
    EXPECT_EQ(ResolveHost(c.name.c_str(), got, err), 1);
    EXPECT_EQ(ToStd(got.Text()), c.want);
    EXPECT_EQ(ToStd(err), "");
  }
}
