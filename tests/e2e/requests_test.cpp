// Requests sent to the running agent: the information command, the texts that reach no
// handler, the fixed replies, and packets that must get no reply at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "protocol/jev_const.h"
#include "support/timing.h"

namespace {

using Lines = std::vector<std::string>;

// A connection to the agent's loopback port that sends nothing; an invalid one, with the test
// failed, when it cannot be made.
UniqueFd SilentConnection(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    return UniqueFd();
  }
  return fd;
}

TEST_F(AgentTest, GetInfoLineByLine) {
  StartAgent("comment=first floor\ntcp=0\nsyslogaction=1\n");
  Lines lines = Ask("GetInfo");
  utsname host;
  ASSERT_EQ(::uname(&host), 0);
  // StartAgent's readiness probe was the first connection, this one is the second.
  Lines want = {"200",
                "AgentName=jev monitoring agent",
                "AgentPlatform=Linux (Red Hat, Mandrake, SuSE)",
                "AgentVersion=1.28",
                "AgentDeveloper=The jev developers",
                "Service=0",
                "Active=0",
                "ActiveConnections=1",
                "OpenedConnections=2",
                "FailedConnections=0",
                "Available tests=TCP%0D%0AUDP%0D%0AUNC%0D%0AFolder Size%0D%0ACount Files%0D%0A"
                "File Availability%0D%0AFile Integrity%0D%0AFile Compare%0D%0AText Log%0D%0A"
                "Process%0D%0ACPU Usage%0D%0AExternal%0D%0AShell Script%0D%0A",
                "Enabled tests=0111111111111",
                "Port=" + std::to_string(port),
                "Timeout=4000",
                "Comment=first floor",
                "Available actions=Execute external command%0D%0ATCP/UDP send%0D%0ASyslog%0D%0A",
                "Enabled actions=001",
                std::string("HostName=") + host.nodename,
                std::string("RunningOS=") + host.sysname + " " + host.release + " " + host.version,
                "OSUpdates=not implemented"};
  EXPECT_EQ(lines, want);
}

TEST_F(AgentTest, RequestTextsThatReachNoHandler) {
  StartAgent();
  struct TextCase {
    const char* text;
    Lines reply;
  };
  const TextCase kCases[] = {
      {"NoSuchCommand\n\r", {"500", "Unknown command \"NoSuchCommand\"", ""}},
      {"getinfo\n\r", {"500", "Unknown command \"getinfo\"", ""}},
      {"\n\r", {"500", "Void request received", ""}},
      {"   \nx\n\r", {"500", "Void request received", ""}},
      {"GetInfo\n", {"502", "EndOfTransmission signal missed", ""}},
      {"TEST-Ping\n", {"502", "EndOfTransmission signal missed", ""}},
      {"TEST-Ping\r", {"500", "not implemented yet", ""}},
      {"  TEST-DiskSpace  \n/\n\r", {"500", "Not applicable for UNIX/Linux", ""}},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.text);
    String key = RandomSessionKey(), packet, err, answer;
    ASSERT_EQ(BuildRequestPacket(String(password.c_str()), key, String(c.text), packet, err), 1);
    ASSERT_EQ(SendRaw(packet, packet.Length(), 0, answer), ExchangeStatus::kReplyReceived);
    ClientReply reply;
    ASSERT_EQ(ParseReplyPacket(answer, key, reply, err), 1) << ToStd(err);
    std::string text = ToStd(reply.text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\r');
    Lines got;
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
      got.push_back(text.substr(start, lf - start));
    }
    got.push_back(text.substr(start, text.size() - start - 1));
    EXPECT_EQ(got, c.reply);
  }
  EXPECT_EQ(Ask("  GetInfo  ").at(0), "200");
}

TEST_F(AgentTest, FixedRepliesOfThisPlatform) {
  StartAgent();
  const char* kNotApplicable[] = {"TEST-DiskSpace",    "TEST-Service",    "TEST-NTLog",
                                  "TEST-PerfCounter",  "GetServicesList", "GetEventLogFiles",
                                  "GetEventLogSources"};
  for (const char* word : kNotApplicable) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Ask(word, {"/"}), (Lines{"500", "Not applicable for UNIX/Linux"}));
  }
  for (const char* word : {"GetDriveList", "TEST-Script", "TEST-SNMP", "TEST-Ping"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Ask(word), (Lines{"500", "not implemented yet"}));
  }
}

TEST_F(AgentTest, InvalidPacketsGetNoReplyAndTheAgentGoesOn) {
  StartAgent();
  String key = RandomSessionKey(), good, err, answer;
  ASSERT_EQ(BuildRequestPacket(String(password.c_str()), key, "GetInfo\n\r", good, err), 1);

  String wrongPassword;
  ASSERT_EQ(BuildRequestPacket("not the password", key, "GetInfo\n\r", wrongPassword, err), 1);
  EXPECT_EQ(SendRaw(wrongPassword, wrongPassword.Length(), 0, answer),
            ExchangeStatus::kClosedWithoutReply);

  String swapped = good;
  std::swap(swapped[5], swapped[6]);
  EXPECT_EQ(SendRaw(swapped, swapped.Length(), 0, answer), ExchangeStatus::kClosedWithoutReply);

  String longer = good + "x";
  EXPECT_EQ(SendRaw(longer, longer.Length(), 0, answer), ExchangeStatus::kClosedWithoutReply);

  // A packet that dribbles in a few bytes at a time is answered once it is whole.
  ASSERT_EQ(SendRaw(good, 3, 10, answer), ExchangeStatus::kReplyReceived);
  ClientReply reply;
  ASSERT_EQ(ParseReplyPacket(answer, key, reply, err), 1);
  EXPECT_EQ(ToStd(reply.code), "200");
  EXPECT_EQ(Ask("GetInfo").at(0), "200");
}

TEST_F(AgentTest, SilentPeerIsCutAfterTheTimeout) {
  StartAgent();
  String answer;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendRaw("", 1, 0, answer, 9000), ExchangeStatus::kClosedWithoutReply);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 3.9);
  EXPECT_LE(seconds, 4.0 + SlackSeconds(2.0));

  // Half a packet counts from its last bytes and gets no reply either.
  String key = RandomSessionKey(), packet, err;
  ASSERT_EQ(BuildRequestPacket(String(password.c_str()), key, "GetInfo\n\r", packet, err), 1);
  EXPECT_EQ(SendRaw(packet.Copy(1, 10), 10, 0, answer, 9000), ExchangeStatus::kClosedWithoutReply);
}

TEST_F(AgentTest, WholeRequestLimitCountsFromTheAccept) {
  // The one-minute cap shortened to 2 s: a peer that never sends while the idle limit is off,
  // and one that trickles a byte more often than the idle limit, are both closed at the cap,
  // counted from the accept (which follows the connect that starts the clock here).
  constexpr double kCapSeconds = 2.0;
  agentEnv = {"JEV_TEST_LIMIT_MS=2000"};
  struct Case {
    const char* timeout;
    int pauseMs;  // between the bytes sent; 0: nothing is sent
  };
  for (const Case& c : {Case{"-5", 0}, Case{"1000", 300}}) {
    SCOPED_TRACE(c.timeout);
    StartAgent(std::string("timeout=") + c.timeout + "\n");
    String key = RandomSessionKey(), packet, err;
    ASSERT_EQ(BuildRequestPacket(FromStd(password), key, "GetInfo\n\r", packet, err), 1);
    String bytes = c.pauseMs > 0 ? packet.Copy(1, packet.Length() - 1) : String();
    String answer;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendRaw(bytes, 1, c.pauseMs, answer, 30000), ExchangeStatus::kClosedWithoutReply);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, kCapSeconds);
    EXPECT_LE(seconds, kCapSeconds + SlackSeconds(8));
    StopAgent();
  }
}

TEST_F(AgentTest, RunningOutOfDescriptorsWaitsAndGoesOn) {
  // The agent gets a limit of 32 descriptors; this test keeps its own.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  StartAgent("timeout=60000\n");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // Silent connections until the agent has no descriptor left for the next one.
  std::vector<UniqueFd> held;
  bool reported = false;
  for (int i = 0; i < 60 && !reported; ++i) {
    held.push_back(SilentConnection(port));
    ASSERT_GE(held.back().Get(), 0);
    for (int waited = 0; waited < 200 && !reported; waited += 20) {
      reported = Console().find("Accept error: Too many open files") != std::string::npos;
      if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(reported) << Console();
  held.clear();
  // Once the peers have gone, the agent serves again.
  std::vector<std::string> info;
  for (int attempt = 0; attempt < 100 && info.empty(); ++attempt) {
    info = Ask("GetInfo");
    if (info.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(info.empty()) << Console();
  EXPECT_EQ(info[0], "200");
}

// Connections that every thread is too busy to take are taken by the main loop: with each
// thread holding a silent connection, bursts of requests from several clients at once are all
// answered, round after round.
TEST_F(AgentTest, ConnectionsAreServedWhileEveryThreadHoldsAConnection) {
  StartAgent("timeout=60000\n");
  std::vector<UniqueFd> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(SilentConnection(port));
    ASSERT_GE(held.back().Get(), 0);
  }
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&] {
        Lines reply = Ask("GetInfo");
        if (!reply.empty() && reply[0] == "200") answered.fetch_add(1);
      });
    }
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(answered.load(), 6) << "round " << round << "\n" << Console();
  }
  Lines info = Ask("GetInfo");
  ASSERT_FALSE(info.empty());
  EXPECT_NE(std::find(info.begin(), info.end(), "ActiveConnections=5"), info.end());
}

TEST_F(AgentTest, RequestsAboveOneMebibyteAreRefusedAtOnce) {
  StartAgent();
  // The length field alone announces 1 MiB + 1 bytes: closed without waiting for them.
  String header;
  const int announced = kMaxPacketLength + 1;
  for (int i = 0; i < 4; ++i) header.AddChar(static_cast<char>((announced >> (8 * i)) & 0xFF));
  header.AddChar(0x03);
  header.AddChar(0x12);
  for (int i = 0; i < 8; ++i) header.AddChar(0);
  String answer;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendRaw(header, header.Length(), 0, answer), ExchangeStatus::kClosedWithoutReply);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);

  // A large request below the limit is served.
  EXPECT_EQ(Ask("GetInfo", {std::string(900000, 'p')}).at(0), "200");
}

}  // namespace
