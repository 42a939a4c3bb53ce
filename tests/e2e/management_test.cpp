// The management commands against the running agent: the guard, settings saved and reloaded,
// port changes, QUIT and ReloadApp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "support/loopback.h"

namespace {

using Lines = std::vector<std::string>;

class ManagementTest : public AgentTest {
 protected:
  // Polls until GetInfo on onPort answers with Port=want; bounded.
  bool AnswersOn(int onPort, int want, int ms) {
    for (int waited = 0; waited <= ms; waited += 100) {
      if (ValueOf(Ask("GetInfo", {}, onPort), "Port") == std::to_string(want)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(ManagementTest, GuardFollowsTheSwitchAndTheAddressList) {
  const Lines kRefused = {"600", "Operation is not allowed"};
  StartAgent("allowmanage=0\n");
  for (const char* word : {"QUIT", "ReloadApp", "ReloadCfg", "GetSettings", "SetSettings"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Ask(word, {"Comment=x"}), kRefused);
  }
  StopAgent();

  StartAgent("manageaddr=10.0.0.1-10.0.0.20\n");
  EXPECT_EQ(Ask("QUIT"), kRefused);
  EXPECT_EQ(Ask("GetInfo").at(0), "200");
  StopAgent();

  StartAgent();  // the defaults: on, for 127.0.0.1
  Lines settings = Ask("GetSettings");
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings[0], "200");
  EXPECT_EQ(ValueOf(settings, "ManageAddr"), "127.0.0.1");
  EXPECT_EQ(ValueOf(settings, "AllowRManage"), "1");
}

TEST_F(ManagementTest, SetSettingsIsSavedAndReadBackByReloadCfg) {
  StartAgent("comment=before\n");
  EXPECT_EQ(Ask("SetSettings", {"Comment=after the change", "TCP=0",
                                "IPFilterAddr=10.0.0.1%0D%0A"
                                "10.0.0.2",
                                "IPFilterMarks=11", "tcp=1", "no equals sign"}),
            (Lines{"200"}));
  std::string file = ReadFile("jev.cfg");
  EXPECT_NE(file.find("comment=after the change"), std::string::npos) << file;
  EXPECT_NE(file.find("tcp=0"), std::string::npos) << file;

  // Edit the file behind the agent's back; ReloadCfg brings the file's values in.
  std::string edited = file;
  edited.replace(edited.find("comment=after the change"), 24, "comment=edited by hand");
  WriteFile("jev.cfg", edited);
  EXPECT_EQ(Ask("ReloadCfg"), (Lines{"200", "Ok"}));
  Lines settings = Ask("GetSettings");
  EXPECT_EQ(ValueOf(settings, "Comment"), "edited by hand");
  EXPECT_EQ(ValueOf(settings, "Enabled tests"), "0111111111111");
  EXPECT_EQ(ValueOf(settings, "IPFilterAddr"), "10.0.0.1%0D%0A10.0.0.2");
  EXPECT_EQ(ValueOf(settings, "IPFilterMarks"), "11");

  ::unlink(PathOf("jev.cfg").c_str());
  EXPECT_EQ(Ask("ReloadCfg"),
            (Lines{"300", "Cannot open configuration file '" + PathOf("jev.cfg") + "'"}));
  EXPECT_EQ(ValueOf(Ask("GetInfo"), "Comment"), "edited by hand");
}

TEST_F(ManagementTest, PortMovesToAFreePortAndComesBackFromATakenOne) {
  StartAgent();
  int first = port;
  int second = FreeLoopbackPort();
  ASSERT_EQ(Ask("SetSettings", {"Port=" + std::to_string(second)}), (Lines{"200"}));
  ASSERT_TRUE(AnswersOn(second, second, 5000));
  EXPECT_TRUE(Ask("GetInfo", {}, first).empty());  // the old port is closed

  // A port that another socket holds: the agent tries, then returns to the port in use.
  int taken = 0;
  UniqueFd holder = BoundLoopbackSocket(SOCK_STREAM, taken);
  ASSERT_GE(holder.Get(), 0);
  ASSERT_EQ(Ask("SetSettings", {"Port=" + std::to_string(taken)}, second), (Lines{"200"}));
  // Three attempts a second apart, then back.
  for (int waited = 0;
       waited < 15000 && Console().find("Return to original port\n") == std::string::npos;
       waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(Console().find("Return to original port\n"), std::string::npos) << Console();
  EXPECT_TRUE(AnswersOn(second, second, 10000));
  holder.Reset();
  // The file names the port in use again, so the next start does not try the refused port.
  std::string cfg = ReadFile("jev.cfg");
  EXPECT_NE(cfg.find("port=" + std::to_string(second) + "\r\n"), std::string::npos) << cfg;
}

TEST_F(ManagementTest, QuitEndsTheAgentWithZeroAfterTheReply) {
  StartAgent();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask("QUIT"), (Lines{"200", "Ok"}));
  EXPECT_EQ(WaitForExit(4000), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
}

TEST_F(ManagementTest, QuitRemovesThePidFileOfTheDaemon) {
  StartAgent("pidfile=" + PathOf("jev.pid") + "\n", true);
  EXPECT_EQ(Ask("QUIT"), (Lines{"200", "Ok"}));
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    struct stat st;
    gone = ::stat(PathOf("jev.pid").c_str(), &st) != 0 && ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  if (gone) pid = -1;
}

TEST_F(ManagementTest, ReloadAppStartsAFreshImage) {
  StartAgent();
  for (int i = 0; i < 3; ++i) Ask("GetInfo");
  EXPECT_EQ(ValueOf(Ask("GetInfo"), "OpenedConnections"), "5");
  EXPECT_EQ(Ask("ReloadApp"), (Lines{"200", "Ok"}));
  // The same process (execve keeps the pid) answers again with counters from zero.
  std::string opened;
  for (int i = 0; i < 100; ++i) {
    // The old image may serve a request or two before it re-executes.
    opened = ValueOf(Ask("GetInfo"), "OpenedConnections");
    if (opened != "<missing>" && std::stoi(opened) < 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(opened, "1");
  EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(ManagementTest, ReloadAppServesTheConnectionsWaitingInTheQueue) {
  // Requests sent just after the ReloadApp reply wait in the listen queue, which the new image
  // takes over: each one is answered.
  StartAgent();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Ask("ReloadApp"), (Lines{"200", "Ok"}));
    constexpr int kClients = 16;
    std::vector<ExchangeStatus> status(kClients, ExchangeStatus::kFailed);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([this, &status, i] {
        ClientReply reply;
        status[static_cast<size_t>(i)] = Send("GetInfo", {}, reply);
      });
    }
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) {
      EXPECT_EQ(status[static_cast<size_t>(i)], ExchangeStatus::kReplyReceived) << i;
    }
  }
}

}  // namespace

namespace {

// Waits at most ms until the file at path holds text; its content then.
std::string WaitForText(const std::string& path, const std::string& text, int ms) {
  std::string content;
  for (int waited = 0; waited <= ms; waited += 50) {
    std::ifstream in(path);
    content.clear();
    for (std::string line; std::getline(in, line);) content += line + "\n";
    if (content.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return content;
}

// What a load passes over is reported at start on the console and in the bad-connections log,
// and the names SetSettings ignores go to that log too; the replies stay as they were.
TEST_F(ManagementTest, StartWarningsAndIgnoredSettingNamesAreLogged) {
  StartAgent(
      "passwrod=oops\nfilterlist=127.0.0.1 10.0.0.1\nfiltermarks=1\nlogfails=1\n"
      "badlogfile=" +
      PathOf("bad.txt") + "\n");
  std::string cfg = ReadFile("jev.cfg");
  int line =
      1 + static_cast<int>(std::count(cfg.begin(), cfg.begin() + cfg.find("passwrod"), '\n'));
  const std::string unknown =
      ":" + std::to_string(line) + ": unknown key 'passwrod' (did you mean 'password'?)";
  EXPECT_NE(Console().find("Warning: " + PathOf("jev.cfg") + unknown), std::string::npos)
      << Console();
  std::string bad = WaitForText(PathOf("bad.txt"), "passwrod", 5000);
  EXPECT_NE(bad.find(unknown), std::string::npos) << bad;
  EXPECT_NE(bad.find("filtermarks has 1 mark but filterlist has 2 entries"), std::string::npos)
      << bad;

  EXPECT_EQ(Ask("SetSettings", {"Cmment=x", "Pasword=hidden value", "Comment=ok", "Service=1"}),
            (Lines{"200"}));
  bad = WaitForText(PathOf("bad.txt"), "'Pasword'", 5000);
  EXPECT_NE(bad.find("SetSettings ignored the unknown name 'Cmment'"), std::string::npos) << bad;
  EXPECT_NE(bad.find("SetSettings ignored the unknown name 'Pasword'"), std::string::npos);
  EXPECT_EQ(bad.find("hidden value"), std::string::npos) << "values are never logged";
  EXPECT_EQ(bad.find("'Comment'"), std::string::npos);
  EXPECT_EQ(bad.find("'Service'"), std::string::npos) << "accepted without effect";
}

}  // namespace
