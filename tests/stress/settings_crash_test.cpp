// The configuration file survives the agent being killed at any moment of SetSettings: after
// every SIGKILL it is whole, loads, starts the agent again, and holds the values of one request
// (the last one answered, or the one in flight), never a mix of the two.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "config/settings.h"
#include "stress_scale.h"

namespace {

// The values that request number n sets: a long comment, the idle limit and one switch.
std::string CommentOf(int n) { return "round " + std::to_string(n) + " " + std::string(600, 'c'); }
int TimeoutOf(int n) { return 3000 + n; }
int SwitchOf(int n) { return n % 2; }

// Lines no save changes: a remark and a key the agent does not know.
const std::string kOperatorLines = "# the operator's remark\nsomefuturekey=kept\n";

std::vector<std::string> ParamsOf(int n) {
  return {"Comment=" + CommentOf(n), "Timeout=" + std::to_string(TimeoutOf(n)),
          "UNC=" + std::to_string(SwitchOf(n))};
}

class SettingsCrashTest : public AgentTest {
 protected:
  // Kills the agent at once and reaps it.
  void KillAgent() {
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Loads jev.cfg with the settings loader and tells which request's values it holds: n when
  // comment, idle limit and switch all are those of request n, -1 otherwise.
  int RequestInFile() {
    TJEVSettings s;
    std::snprintf(s.cfgPath, sizeof(s.cfgPath), "%s", PathOf("jev.cfg").c_str());
    String err;
    // The loader points TMPDIR at the file's tmpdir; the tests after this one in the same
    // program must still make their folders where they did.
    const char* tmp = std::getenv("TMPDIR");
    const std::string savedTmp = tmp != nullptr ? tmp : "";
    const int loaded = s.LoadOptions(err);
    if (tmp != nullptr) {
      ::setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (loaded != 1) {
      ADD_FAILURE() << "the file does not load: " << ToStd(err);
      return -1;
    }
    EXPECT_EQ(ToStd(s.password), password);
    EXPECT_EQ(s.port, port);
    // The operator's own lines and the file's permission bits (it holds the password) survive.
    const std::string text = ReadFile("jev.cfg");
    EXPECT_NE(text.find(kOperatorLines), std::string::npos) << "the operator's lines are lost";
    struct stat st;
    EXPECT_EQ(::stat(PathOf("jev.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::string comment = ToStd(s.comment);
    int n = -1;
    if (std::sscanf(comment.c_str(), "round %d", &n) != 1 || comment != CommentOf(n) ||
        s.timeout != TimeoutOf(n) || s.unc != SwitchOf(n)) {
      ADD_FAILURE() << "a mixed or cut file: comment \"" << comment.substr(0, 20)
                    << "...\" timeout " << s.timeout << " unc " << s.unc;
      return -1;
    }
    return n;
  }
};

TEST_F(SettingsCrashTest, EveryKillLeavesTheOldOrTheNewFile) {
  const int rounds = Scaled(200, 30);
  std::mt19937 random(20261221);
  StartAgent("comment=" + CommentOf(0) + "\ntimeout=" + std::to_string(TimeoutOf(0)) +
             "\nunc=" + std::to_string(SwitchOf(0)) + "\n" + kOperatorLines);
  ASSERT_EQ(::chmod(PathOf("jev.cfg").c_str(), 0640), 0);
  int inFile = 0;  // the request whose values the file holds
  int answered = 0, leftNew = 0, unanswered = 0;
  int round = 0;
  for (; round < rounds && !HasFailure(); ++round) {
    if (round > 0) LaunchAgent();
    ASSERT_GT(pid, 0);
    // One client sends SetSettings after SetSettings until the agent is gone.
    std::atomic<int> acked{inFile};
    std::thread sender([&] {
      for (int n = inFile + 1;; ++n) {
        ClientReply reply;
        if (Send("SetSettings", ParamsOf(n), reply) != ExchangeStatus::kReplyReceived ||
            ToStd(reply.code) != "200") {
          return;
        }
        acked = n;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    KillAgent();
    sender.join();

    int n = RequestInFile();
    ASSERT_TRUE(n == acked || n == acked + 1) << "round " << round << ": the file holds request "
                                              << n << ", the last answered was " << acked;
    answered += acked - inFile;
    if (n == acked + 1) ++unanswered;  // saved, killed before the reply
    inFile = n;
    struct stat st;
    if (::stat(PathOf("jev.cfg.New").c_str(), &st) == 0) ++leftNew;  // killed inside a save
  }
  std::printf(
      "%d kills, %d SetSettings answered, %d kills inside a save (.New left), %d files "
      "saved but not answered\n",
      round, answered, leftNew, unanswered);
  // The window that matters is the save itself: a run whose kills all missed it proves nothing.
  // About half of the kills land there; a tenth is required.
  EXPECT_GE(leftNew, std::max(1, rounds / 10)) << "too few kills inside a save";
  // The last file also starts the agent.
  LaunchAgent();
}

}  // namespace
