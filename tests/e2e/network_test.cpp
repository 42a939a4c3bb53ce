// The network tests and actions through the running agent, against services that the tests
// play on loopback: TCP and UDP probes, sending data, syslog messages, and a real syslog
// daemon filing the agent's message.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "net/iplib.h"
#include "support/loopback.h"
#include "support/timing.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// A name the resolver refuses by itself: its first label is longer than 63 characters.
const std::string kUnresolvable = std::string(70, 'x') + ".invalid";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a service body on its own thread; joined when the test's scope ends. Every body waits
// boundedly, so the join is bounded too.
class Service {
 public:
  explicit Service(std::function<void()> body) : thread_(std::move(body)) {}
  ~Service() { thread_.join(); }

 private:
  std::thread thread_;
};

// Accepts count connections one after the other; from each it reads one request into
// requests, answers with answer and closes.
void AnswerTcp(int listenFd, int count, const std::string& answer,
               std::vector<std::string>& requests) {
  for (int i = 0; i < count && WaitReadable(listenFd, 5000); ++i) {
    UniqueFd conn(::accept(listenFd, nullptr, nullptr));
    if (conn.Get() < 0) return;
    std::vector<Arrival> got = Collect(conn.Get(), 1, 5000);
    requests.push_back(got.empty() ? "" : got[0].bytes);
    ::send(conn.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

// Waits for one datagram on fd, keeps it in request and answers its sender with answer.
void AnswerUdp(int fd, const std::string& answer, std::string& request) {
  if (!WaitReadable(fd, 5000)) return;
  char buf[512];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return;
  request.assign(buf, static_cast<size_t>(n));
  ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

class NetworkTest : public AgentTest {
 protected:
  void SyslogDaemonFilesTheMessage(const std::string& logAddress);
};

TEST_F(NetworkTest, TcpProbeOfAnAnsweringService) {
  StartAgent();
  int svcPort = 0;
  UniqueFd listener = BoundLoopbackSocket(SOCK_STREAM, svcPort);
  ASSERT_GE(listener.Get(), 0);
  const std::string big(9000, 'b');
  struct Case {
    const char* limit;
    std::string want;
  };
  const Case kCases[] = {
      {"100", "pong%0D%0Aline 2"}, {"4", "pong"}, {"-5", big.substr(0, 8192)}, {"", ""}};
  std::vector<std::string> requests;
  {
    Service svc([&] {
      AnswerTcp(listener.Get(), 2, "pong\r\nline 2", requests);
      AnswerTcp(listener.Get(), 1, big, requests);
      AnswerTcp(listener.Get(), 1, "pong", requests);
    });
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.limit);
      Lines got =
          Ask("TEST-TCP", {"127.0.0.1", std::to_string(svcPort), "3000", "ping%0D%0A", c.limit});
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], "200");
      EXPECT_LT(std::stoi(got[1]), 2000);
      EXPECT_EQ(got[2], c.want);
    }
  }
  // The data went out decoded; with a largest answer of 0 the agent waited for no answer.
  ASSERT_EQ(requests.size(), 4u);
  for (const std::string& r : requests) EXPECT_EQ(r, "ping\r\n");
}

TEST_F(NetworkTest, TcpProbeWithLargestAnswerZeroOnlyConnects) {
  StartAgent();
  int svcPort = 0;
  UniqueFd silent = BoundLoopbackSocket(SOCK_STREAM, svcPort);  // never accepts, never answers
  ASSERT_GE(silent.Get(), 0);
  Lines got = Ask("TEST-TCP", {"127.0.0.1", std::to_string(svcPort), "3000", "", "0"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "200");
  // The elapsed milliseconds are a plain decimal number, not padded.
  EXPECT_EQ(got[1].find_first_not_of("0123456789"), std::string::npos) << got[1];
  EXPECT_LT(std::stoi(got[1]), 1000);
  EXPECT_EQ(got[2], "");
}

TEST_F(NetworkTest, TcpProbeOfAClosedPort) {
  StartAgent();
  int closedPort = 0;
  { BoundLoopbackSocket(SOCK_STREAM, closedPort); }
  Lines got = Ask("TEST-TCP", {"127.0.0.1", std::to_string(closedPort), "2000", "x", "10"});
  EXPECT_EQ(got, (Lines{"301", std::strerror(ECONNREFUSED), "-6"}));
}

TEST_F(NetworkTest, TcpProbeOfASilentServiceTimesOutWhileOthersAreServed) {
  StartAgent();
  int svcPort = 0;
  UniqueFd listener = BoundLoopbackSocket(SOCK_STREAM, svcPort);
  ASSERT_GE(listener.Get(), 0);
  Lines probe;
  double probeSeconds = 0;
  std::vector<Arrival> heard;
  {
    Service svc([&] {
      Clock::time_point start = Clock::now();
      probe = Ask("TEST-TCP", {"127.0.0.1", std::to_string(svcPort), "1500", "hello", "100"});
      probeSeconds = SecondsSince(start);
    });
    ASSERT_TRUE(WaitReadable(listener.Get(), 5000));
    UniqueFd conn(::accept(listener.Get(), nullptr, nullptr));
    ASSERT_GE(conn.Get(), 0);
    // The waiting probe holds only its own connection: another request is answered meanwhile.
    Clock::time_point start = Clock::now();
    Lines info = Ask("GetInfo");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0], "200");
    EXPECT_LT(SecondsSince(start), 1.0);
    heard = Collect(conn.Get(), 3, 5000);  // the data, then the agent's close
  }
  EXPECT_EQ(probe, (Lines{"301", "Timeout", "0"}));
  EXPECT_GE(probeSeconds, 1.45);
  EXPECT_LT(probeSeconds, 3.0);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].bytes, "hello");
}

TEST_F(NetworkTest, UdpProbeOfAnAnsweringService) {
  StartAgent();
  int svcPort = 0;
  UniqueFd svcSock = BoundLoopbackSocket(SOCK_DGRAM, svcPort);
  ASSERT_GE(svcSock.Get(), 0);
  std::string request;
  {
    Service svc([&] { AnswerUdp(svcSock.Get(), "pong\n", request); });
    Lines got =
        Ask("TEST-UDP", {"127.0.0.1", std::to_string(svcPort), "2000", "3", "ping%0A", "100"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "200");
    EXPECT_LT(std::stoi(got[1]), 1000);
    EXPECT_EQ(got[2], "pong%0A");
  }
  EXPECT_EQ(request, "ping\n");
}

TEST_F(NetworkTest, UdpProbeUnansweredTriesEveryAttempt) {
  StartAgent();
  int svcPort = 0;
  UniqueFd deaf = BoundLoopbackSocket(SOCK_DGRAM, svcPort);  // receives, never answers
  ASSERT_GE(deaf.Get(), 0);
  Clock::time_point start = Clock::now();
  Lines got = Ask("TEST-UDP", {"127.0.0.1", std::to_string(svcPort), "1000", "3", "ping", "64"});
  double seconds = SecondsSince(start);
  EXPECT_EQ(got, (Lines{"301", "Timeout", "0"}));
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 3.0 + SlackSeconds(1.5));
  std::vector<Arrival> sent = Collect(deaf.Get(), 4, 100);
  ASSERT_EQ(sent.size(), 3u);
  for (const Arrival& a : sent) EXPECT_EQ(a.bytes, "ping");
}

TEST_F(NetworkTest, WrongParametersAreRefused) {
  StartAgent("tcpudpaction=1\nsyslogaction=1\n");
  struct Case {
    const char* command;
    Lines params;
  };
  const Case kCases[] = {
      {"TEST-TCP", {"127.0.0.1", "x", "1000", "", "10"}},
      {"TEST-TCP", {"127.0.0.1", "70000", "1000", "", "10"}},
      {"TEST-TCP", {"127.0.0.1", "80", "1s", "", "10"}},
      {"TEST-TCP", {"127.0.0.1", "80", "1000", "", "ten"}},
      {"TEST-UDP", {"127.0.0.1", "53", "1000", "0", "ping", "10"}},
      {"TEST-UDP", {"127.0.0.1", "53", "1000", "-1", "ping", "10"}},
      {"TEST-UDP", {"127.0.0.1", "53", "1000", "1", "", "10"}},
      {"TEST-UDP", {"127.0.0.1", "53", "x", "1", "ping", "10"}},
      {"ACT-TCPUDPsend", {"", "80", "0", "data", "0", ""}},
      {"ACT-TCPUDPsend", {"127.0.0.1", "80", "0", "", "0", ""}},
      {"ACT-TCPUDPsend", {"127.0.0.1", "80", "0", "data", "x", ""}},
      {"ACT-Syslog", {"", "514", "1", "5", "hello"}},
      {"ACT-Syslog", {"127.0.0.1", "514", "x", "5", "hello"}},
      {"ACT-Syslog", {"127.0.0.1", "514", "1", "8", "hello"}},
      {"ACT-Syslog", {"127.0.0.1", "514", "1", "-1", "hello"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.params[1] + " " + c.params[2] + " " +
                 c.params[3]);
    EXPECT_EQ(Ask(c.command, c.params), (Lines{"501", "Wrong parameter"}));
  }
}

TEST_F(NetworkTest, SwitchedOffCommandsAreRefused) {
  StartAgent("tcp=0\nudp=0\n");  // the actions are off by default
  EXPECT_EQ(Ask("TEST-TCP", {"127.0.0.1", "1", "1000", "", "0"}),
            (Lines{"600", "test is not allowed"}));
  EXPECT_EQ(Ask("TEST-UDP", {"127.0.0.1", "1", "1000", "1", "x", "0"}),
            (Lines{"600", "test is not allowed"}));
  EXPECT_EQ(Ask("ACT-TCPUDPsend", {"127.0.0.1", "1", "0", "x", "0", ""}),
            (Lines{"600", "operation is not allowed"}));
  EXPECT_EQ(Ask("ACT-Syslog", {"127.0.0.1", "1", "1", "5", "x"}),
            (Lines{"600", "operation is not allowed"}));
}

TEST_F(NetworkTest, SendOverTcpWithAFollowUpAfterThePause) {
  StartAgent("tcpudpaction=1\n");
  int svcPort = 0;
  UniqueFd listener = BoundLoopbackSocket(SOCK_STREAM, svcPort);
  ASSERT_GE(listener.Get(), 0);
  std::vector<Arrival> got;
  {
    Service svc([&] {
      if (!WaitReadable(listener.Get(), 5000)) return;
      UniqueFd conn(::accept(listener.Get(), nullptr, nullptr));
      if (conn.Get() >= 0) got = Collect(conn.Get(), 3, 5000);
    });
    EXPECT_EQ(Ask("ACT-TCPUDPsend",
                  {"127.0.0.1", std::to_string(svcPort), "0", "hello%0D%0A", "1", "world%0A"}),
              (Lines{"200", "Data has been sent"}));
  }
  // Two pieces, the second about a second after the first, then the agent closed.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, "hello\r\n");
  EXPECT_EQ(got[1].bytes, "world\n");
  EXPECT_GE(got[1].seconds - got[0].seconds, 0.9);
}

TEST_F(NetworkTest, SendOverUdpOneDatagramPerPiece) {
  StartAgent("tcpudpaction=1\n");
  int svcPort = 0;
  UniqueFd svcSock = BoundLoopbackSocket(SOCK_DGRAM, svcPort);
  ASSERT_GE(svcSock.Get(), 0);
  Lines reply;
  std::vector<Arrival> got;
  {
    Service svc([&] {
      reply = Ask("ACT-TCPUDPsend",
                  {"127.0.0.1", std::to_string(svcPort), "1", "one%0D%0A two", "2", "three"});
    });
    got = Collect(svcSock.Get(), 2, 5000);
  }
  EXPECT_EQ(reply, (Lines{"200", "Data has been sent"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, "one\r\n two");
  EXPECT_EQ(got[1].bytes, "three");
  EXPECT_GE(got[1].seconds - got[0].seconds, 1.9);
  EXPECT_LT(got[1].seconds - got[0].seconds, 2.0 + SlackSeconds(1.0));
}

// A request that ends before a data value holds none of it: the end-of-transmission CR after
// the last line is no data to send.
TEST_F(NetworkTest, DataValuesTheRequestLeavesOutAreEmpty) {
  StartAgent("tcpudpaction=1\nsyslogaction=1\n");
  int svcPort = 0;
  UniqueFd svcSock = BoundLoopbackSocket(SOCK_DGRAM, svcPort);
  ASSERT_GE(svcSock.Get(), 0);
  const std::string svc = std::to_string(svcPort);

  // No follow-up line: one datagram, no second one after the pause.
  EXPECT_EQ(Ask("ACT-TCPUDPsend", {"127.0.0.1", svc, "1", "hello", "0"}),
            (Lines{"200", "Data has been sent"}));
  std::vector<Arrival> got = Collect(svcSock.Get(), 2, 500);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, "hello");

  // No data line: refused like empty data, and nothing is sent.
  EXPECT_EQ(Ask("TEST-UDP", {"127.0.0.1", svc, "1000", "1"}), (Lines{"501", "Wrong parameter"}));
  EXPECT_EQ(Ask("ACT-TCPUDPsend", {"127.0.0.1", svc, "1"}), (Lines{"501", "Wrong parameter"}));
  EXPECT_TRUE(Collect(svcSock.Get(), 1, 200).empty());

  // No message line: the message is empty.
  EXPECT_EQ(Ask("ACT-Syslog", {"127.0.0.1", svc, "1", "5"}),
            (Lines{"200", "Syslog: Data to 127.0.0.1 has been sent"}));
  got = Collect(svcSock.Get(), 1, 2000);
  ASSERT_EQ(got.size(), 1u);
  const std::string tail = " DZ JEV: ";
  ASSERT_GE(got[0].bytes.size(), tail.size());
  EXPECT_EQ(got[0].bytes.substr(got[0].bytes.size() - tail.size()), tail);
}

// The syslog time stamps from the start to the end of an exchange: "Mar  5 07:08:09".
std::vector<std::string> StampsBetween(time_t from, time_t to) {
  std::vector<std::string> stamps;
  for (time_t t = from; t <= to; ++t) {
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%b %e %H:%M:%S", &local);  // the C locale's month names
    stamps.push_back(text);
  }
  return stamps;
}

TEST_F(NetworkTest, SyslogDatagramByteByByte) {
  StartAgent("syslogaction=1\n");
  int svcPort = 0;
  UniqueFd svcSock = BoundLoopbackSocket(SOCK_DGRAM, svcPort);
  ASSERT_GE(svcSock.Get(), 0);
  time_t before = std::time(nullptr);
  EXPECT_EQ(Ask("ACT-Syslog", {"127.0.0.1", std::to_string(svcPort), "1", "5", " disk%0Dfull %0A"}),
            (Lines{"200", "Syslog: Data to 127.0.0.1 has been sent"}));
  time_t after = std::time(nullptr);
  std::vector<Arrival> got = Collect(svcSock.Get(), 2, 300);
  ASSERT_EQ(got.size(), 1u);
  // The message goes out decoded and untrimmed, with no line end of its own.
  const std::string tail = " " + ToStd(IP2String(GetMyIP())) + " DZ JEV:  disk\rfull \n";
  bool matched = false;
  for (const std::string& stamp : StampsBetween(before, after)) {
    matched = matched || got[0].bytes == "<13>" + stamp + tail;
  }
  EXPECT_TRUE(matched) << got[0].bytes;

  EXPECT_EQ(Ask("ACT-Syslog", {kUnresolvable, "514", "1", "5", "x"}),
            (Lines{"301", "Cannot resolve server name to IP address"}));
}

// Where rsyslogd is, or "" when it is not installed.
std::string FindRsyslogd() {
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Runs a real rsyslogd with its UDP input on logAddress, has the agent send it a message and
// checks the line the daemon files. Skips without rsyslogd.
void NetworkTest::SyslogDaemonFilesTheMessage(const std::string& logAddress) {
  std::string daemon = FindRsyslogd();
  if (daemon.empty()) {
    GTEST_SKIP() << "rsyslogd is not installed (scripts/test installs the rsyslog package "
                    "when it runs as root)";
  }
  int logPort = 0;
  { BoundLoopbackSocket(SOCK_DGRAM, logPort, logAddress.c_str()); }
  ASSERT_NE(logPort, 0);
  // Only the UDP input on loopback, no local socket, no kernel log; the work files and the
  // output stay in the test's folder.
  std::string conf = WriteFile(
      "rsyslog.conf",
      "global(workDirectory=\"" + Dir() +
          "\")\n"
          "module(load=\"imudp\")\n"
          "input(type=\"imudp\" address=\"" +
          logAddress + "\" port=\"" + std::to_string(logPort) +
          "\")\n"
          "template(name=\"probe\" type=\"string\" string=\"%syslogfacility-text%.%syslogseverity-"
          "text%|%hostname%|%syslogtag%%msg%\\n\")\n"
          "action(type=\"omfile\" file=\"" +
          PathOf("messages.log") + "\" template=\"probe\")\n");
  std::string pidFile = PathOf("rsyslogd.pid");
  std::string out = PathOf("rsyslogd.out");
  pid_t rsyslogd = ::fork();
  ASSERT_GE(rsyslogd, 0);
  if (rsyslogd == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(daemon.c_str(), daemon.c_str(), "-n", "-f", conf.c_str(), "-i", pidFile.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto stopDaemon = [&] {
    ::kill(rsyslogd, SIGTERM);
    for (int i = 0; i < 150; ++i) {
      if (::waitpid(rsyslogd, nullptr, WNOHANG) == rsyslogd) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(rsyslogd, SIGKILL);
    ::waitpid(rsyslogd, nullptr, 0);
  };

  StartAgent("syslogaction=1\n");
  // The daemon opens its port at some point after it started: datagrams sent before are lost,
  // so the message goes again until the daemon has filed it. The agent's line is the one with
  // its tag; the daemon may file notes of its own.
  Lines reply;
  std::string filed;
  for (int attempt = 0; attempt < 50 && filed.empty(); ++attempt) {
    reply = Ask("ACT-Syslog",
                {logAddress, std::to_string(logPort), "17", "3", "backup failed on /srv"});
    for (int i = 0; i < 4 && filed.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(PathOf("messages.log"));
      for (std::string line; filed.empty() && std::getline(in, line);) {
        if (line.find("|DZ") != std::string::npos) filed = line;
      }
    }
  }
  stopDaemon();
  EXPECT_EQ(reply, (Lines{"200", "Syslog: Data to " + logAddress + " has been sent"}));
  // Facility 17 is local1 and severity 3 is err.
  EXPECT_EQ(filed, "local1.err|" + ToStd(GetMyAddress().Text()) + "|DZ JEV: backup failed on /srv")
      << ReadFile("rsyslogd.out");
}

TEST_F(NetworkTest, RealSyslogDaemonFilesTheMessage) { SyslogDaemonFilesTheMessage("127.0.0.1"); }

TEST_F(NetworkTest, RealSyslogDaemonFilesTheMessageSentOverIPv6) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
  SyslogDaemonFilesTheMessage("::1");
}

// The probes and the send action reach services on the IPv6 loopback, written as a literal
// with or without brackets; the texts of the replies are those of IPv4.
TEST_F(NetworkTest, ProbesAndActionsReachServicesOnIPv6) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
  StartAgent("tcpudpaction=1\n");
  int tcpPort = 0;
  UniqueFd tcp = BoundLoopbackSocket(SOCK_STREAM, tcpPort, "::1");
  int udpPort = 0;
  UniqueFd udp = BoundLoopbackSocket(SOCK_DGRAM, udpPort, "::1");
  ASSERT_GE(tcp.Get(), 0);
  ASSERT_GE(udp.Get(), 0);
  std::vector<std::string> requests;
  std::string udpRequest;
  {
    Service svc([&] { AnswerTcp(tcp.Get(), 1, "pong", requests); });
    Service udpSvc([&] { AnswerUdp(udp.Get(), "pong", udpRequest); });
    Lines got = Ask("TEST-TCP", {"::1", std::to_string(tcpPort), "3000", "ping", "100"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "200");
    EXPECT_EQ(got[2], "pong");
    got = Ask("TEST-UDP", {"[::1]", std::to_string(udpPort), "2000", "1", "ping", "100"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "200");
    EXPECT_EQ(got[2], "pong");
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"ping"}));
  EXPECT_EQ(udpRequest, "ping");

  EXPECT_EQ(Ask("ACT-TCPUDPsend", {"::1", std::to_string(udpPort), "1", "hello", "0"}),
            (Lines{"200", "Data has been sent"}));
  std::vector<Arrival> sent = Collect(udp.Get(), 1, 2000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, "hello");

  // A closed IPv6 port gives the system's text, as on IPv4.
  int closedPort = 0;
  { BoundLoopbackSocket(SOCK_DGRAM, closedPort, "::1"); }
  Lines closed = Ask("TEST-TCP", {"::1", std::to_string(closedPort), "2000", "x", "10"});
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed[0], "301");
  EXPECT_EQ(closed.at(1), "Connection refused");
}

}  // namespace
