// scripts/run, the README's demo: on the port given with --port, with the helper scripts of the
// checkout, so the process, CPU and process-list commands answer.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "crypto/twofish.h"
#include "support/temp_dir.h"

namespace {

class DemoTest : public TempDirTest {};

TEST_F(DemoTest, TheDemoAnswersTheProcessTests) {
  const std::string source = JEV_SOURCE_DIR;
  const char* binaryDir = std::getenv("JEV_BINARY_DIR");
  ASSERT_NE(binaryDir, nullptr);
  int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  Twofish_initialise();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string out = PathOf("demo.out");
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(127);
    ::setenv("JEV_DEMO_DIR", PathOf("demo").c_str(), 1);
    ::setenv("JEV_BUILD_DIR", binaryDir, 1);
    std::string script = source + "/scripts/run";
    std::string portText = std::to_string(port);
    // The script ends in exec, so pid becomes the agent's.
    ::execl("/bin/bash", "bash", script.c_str(), "--port", portText.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string password;
  ClientReply reply;
  bool answered = false;
  for (int i = 0; i < 600 && !answered; ++i) {
    if (password.empty()) {
      password = ReadFile("demo/password");
      if (!password.empty() && password.back() == '\n') password.pop_back();
    }
    String err;
    TStrList none;
    answered = !password.empty() && ExchangeRequest("127.0.0.1", port, FromStd(password),
                                                    ComposeRequestText("GetInfo", none), 2000,
                                                    reply, err) == ExchangeStatus::kReplyReceived;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto ask = [&](const char* command, std::vector<std::string> params) {
    TStrList list;
    for (const std::string& p : params) list.Add(FromStd(p));
    String err;
    ClientReply r;
    ExchangeRequest("127.0.0.1", port, FromStd(password), ComposeRequestText(command, list), 10000,
                    r, err);
    return ReplyLines(r);
  };
  if (answered) {
    // This test program is a process of its own name; the count includes it.
    std::vector<std::string> count = ask("TEST-Process", {"", "e2e_test"});
    ASSERT_GE(count.size(), 2u) << ReadFile("demo.out");
    EXPECT_EQ(count[0], "200") << count[1];
    EXPECT_GE(std::atoi(count[1].c_str()), 1);
    EXPECT_EQ(ask("TEST-CPU", {})[0], "200");
    EXPECT_EQ(ask("GetProcessesList", {})[0], "200");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(answered) << ReadFile("demo.out");
}

}  // namespace
