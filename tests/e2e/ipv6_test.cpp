// The agent on IPv6: listening on ::1, on "::" for both families and on a list of addresses,
// the sockets kept across ReloadApp and moved by a port change, and the address filters judging
// each family by its own entries.
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "support/loopback.h"

namespace {

using Lines = std::vector<std::string>;

class Ipv6Test : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!HasIPv6Loopback()) {
      GTEST_SKIP() << "this machine has no IPv6 loopback address ::1 (IPv6 switched off): the "
                      "IPv6 tests are skipped";
    }
  }

  // One request to the agent on addr; the reply's lines, or an empty list without a reply.
  Lines AskOn(const std::string& addr, const std::string& command, int onPort = 0) {
    const std::string kept = address;
    address = addr;
    Lines got = Ask(command, {}, onPort);
    address = kept;
    return got;
  }

  // The status of a GetInfo exchange with the agent on addr.
  ExchangeStatus StatusOn(const std::string& addr) {
    const std::string kept = address;
    address = addr;
    ClientReply reply;
    ExchangeStatus status = Send("GetInfo", {}, reply);
    address = kept;
    return status;
  }
};

TEST_F(Ipv6Test, AnIPv6AgentServesIPv6PeersAndLogsThemInTheShortForm) {
  address = "::1";
  StartAgent("host=0:0::1\nmanageaddr=::1\n");
  EXPECT_EQ(Ask("GetInfo").at(0), "200");
  EXPECT_EQ(Ask("GetSettings").at(0), "200");
  // Nothing listens on the IPv4 loopback.
  EXPECT_EQ(StatusOn("127.0.0.1"), ExchangeStatus::kFailed);
  EXPECT_NE(Console().find("\t ::1\t TCP connection accepted"), std::string::npos) << Console();
}

TEST_F(Ipv6Test, ADualStackAgentServesBothFamiliesAndTakesMappedPeersForIPv4) {
  StartAgent("host=::\n");
  EXPECT_EQ(AskOn("::1", "GetInfo").at(0), "200");
  // The default manageaddr 127.0.0.1 admits the IPv4 loopback, which reaches the socket
  // IPv4-mapped, and not ::1.
  EXPECT_EQ(AskOn("127.0.0.1", "GetSettings").at(0), "200");
  EXPECT_EQ(AskOn("::1", "GetSettings"), (Lines{"600", "Operation is not allowed"}));
  const std::string console = Console();
  EXPECT_NE(console.find("\t 127.0.0.1\t TCP connection accepted"), std::string::npos) << console;
  EXPECT_NE(console.find("\t ::1\t TCP connection accepted"), std::string::npos) << console;
  EXPECT_EQ(console.find("::ffff:"), std::string::npos) << console;
}

TEST_F(Ipv6Test, EveryListedAddressIsKeptAcrossReloadAppAndFollowsAPortChange) {
  StartAgent("host=127.0.0.1, [::1]\n");
  const std::vector<std::string> kBoth = {"127.0.0.1", "::1"};
  for (const std::string& addr : kBoth) EXPECT_EQ(AskOn(addr, "GetInfo").at(0), "200") << addr;

  // Requests sent right after the ReloadApp reply wait in the queues of the kept sockets and
  // are answered by the new image, on both addresses.
  ASSERT_EQ(Ask("ReloadApp"), (Lines{"200", "Ok"}));
  constexpr int kClients = 8;
  std::vector<ExchangeStatus> status(2 * kClients, ExchangeStatus::kFailed);
  std::vector<std::thread> clients;
  for (int i = 0; i < 2 * kClients; ++i) {
    clients.emplace_back([this, &status, i] {
      ClientReply reply;
      TStrList none;
      String err;
      status[static_cast<size_t>(i)] =
          ExchangeRequest(i % 2 == 0 ? "127.0.0.1" : "::1", port, FromStd(password),
                          ComposeRequestText(String("GetInfo"), none), 20000, reply, err);
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < 2 * kClients; ++i) {
    EXPECT_EQ(status[static_cast<size_t>(i)], ExchangeStatus::kReplyReceived) << i;
  }

  const int first = port;
  const int second = FreeLoopbackPort();
  ASSERT_EQ(Ask("SetSettings", {"Port=" + std::to_string(second)}), (Lines{"200"}));
  for (const std::string& addr : kBoth) {
    SCOPED_TRACE(addr);
    Lines got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
      got = AskOn(addr, "GetInfo", second);
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ValueOf(got, "Port"), std::to_string(second));
    EXPECT_TRUE(AskOn(addr, "GetInfo", first).empty());
  }
  port = second;
  EXPECT_EQ(Ask("QUIT"), (Lines{"200", "Ok"}));
  EXPECT_EQ(WaitForExit(4000), 0);
}

TEST_F(Ipv6Test, TheFilterJudgesEachFamilyByItsOwnEntriesAndRefusedPeersGetNoReply) {
  struct Case {
    const char* list;
    const char* marks;
    bool v4;
    bool v6;
  };
  const Case kCases[] = {
      {"127.0.0.1 ::1", "11", true, true}, {"127.0.0.0/8 2001:db8::/32", "11", true, false},
      {"::/0", "1", false, true},          {"::1-::5 10.0.0.1", "11", false, true},
      {"0:0:0::1/128", "1", false, true},  {"::1 127.0.0.1", "01", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    address = c.v4 ? "127.0.0.1" : "::1";
    StartAgent(std::string("host=::\nfilteractive=1\nfilterlist=") + c.list +
               "\nfiltermarks=" + c.marks + "\n");
    EXPECT_EQ(StatusOn("127.0.0.1"),
              c.v4 ? ExchangeStatus::kReplyReceived : ExchangeStatus::kClosedWithoutReply);
    EXPECT_EQ(StatusOn("::1"),
              c.v6 ? ExchangeStatus::kReplyReceived : ExchangeStatus::kClosedWithoutReply);
    StopAgent();
  }
}

}  // namespace
