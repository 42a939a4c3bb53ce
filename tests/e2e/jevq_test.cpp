// The jevq client binary against the running agent: its output and its exit statuses.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent_process.h"
#include "project_version.h"
#include "support/loopback.h"
#include "support/run_command.h"

namespace {

// jevq's arguments, the password it is given (empty: the agent's), and the exit status wanted.
struct StatusCase {
  std::string args;
  std::string pass;
  int status;
};

class JevqTest : public AgentTest {
 protected:
  RunResult Jevq(const std::string& args, const std::string& pass = "") {
    std::string env = "JEV_PASSWORD='" + (pass.empty() ? password : pass) + "' ";
    return RunCommand(env + JevqBinary() + " -t 5000 -p " + std::to_string(port) + " " + args +
                      " 2>/dev/null");
  }
};

TEST_F(JevqTest, ExitStatusesAndOutput) {
  StartAgent("comment=a%0D%0Ab\n");
  RunResult info = Jevq("GetInfo");
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out.rfind("200\nAgentName=jev monitoring agent\n", 0), 0u) << info.out;
  EXPECT_NE(info.out.find("\nAvailable tests=TCP\nUDP\nUNC\n"), std::string::npos) << info.out;
  RunResult raw = Jevq("--raw GetInfo");
  EXPECT_NE(raw.out.find("\nAvailable tests=TCP%0D%0AUDP%0D%0A"), std::string::npos);

  RunResult settings = Jevq("GetSettings");
  EXPECT_EQ(settings.status, 0);
  EXPECT_NE(settings.out.find("\nPassword=********\n"), std::string::npos) << settings.out;
  EXPECT_EQ(settings.out.find(password), std::string::npos);

  const StatusCase kCases[] = {
      {"TEST-Ping", "", 1},
      {"NoSuchCommand 1 2", "", 1},
      {"", "", 2},
      {"--password x GetInfo", "", 2},
      {"--bogus GetInfo", "", 2},
      {"-p 0 GetInfo", "", 2},
      {"GetInfo", "wrong", 3},
      {"--password-file /nonexistent/file GetInfo", "", 2},
  };
  for (const StatusCase& c : kCases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Jevq(c.args, c.pass).status, c.status);
  }
  EXPECT_EQ(Jevq("TEST-Ping").out, "500\nnot implemented yet\n");
  EXPECT_EQ(RunCommand(JevqBinary() + " --help").out.find("UpgradeCode SIZE") != std::string::npos,
            true);
  // The usage needs no password, also asked for after "upgrade".
  RunResult upgradeHelp = RunCommand("env -u JEV_PASSWORD " + JevqBinary() + " upgrade --help");
  EXPECT_EQ(upgradeHelp.status, 0);
  EXPECT_NE(upgradeHelp.out.find("upgrade [--wait MS] FILE"), std::string::npos);

  WriteFile("pass", password + "\n");
  RunResult fromFile =
      RunCommand("env -u JEV_PASSWORD " + JevqBinary() + " -p " + std::to_string(port) +
                 " --password-file " + PathOf("pass") + " GetInfo");
  EXPECT_EQ(fromFile.status, 0);
  EXPECT_EQ(RunCommand("env -u JEV_PASSWORD " + JevqBinary() + " GetInfo 2>/dev/null").status, 2);

  int closed = FreeLoopbackPort();
  EXPECT_EQ(RunCommand("JEV_PASSWORD=x " + JevqBinary() + " -p " + std::to_string(closed) +
                       " GetInfo 2>/dev/null")
                .status,
            4);
}

TEST(JevqVersion, OnlyAsTheSoleArgument) {
  for (const char* word : {" --version", " -V"}) {
    RunResult r = RunCommand("env -u JEV_PASSWORD " + JevqBinary() + word);
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, std::string("jevq ") + kProjectVersion + "\n") << word;
  }
  // Beside a command it is no option of its own.
  EXPECT_EQ(RunCommand(JevqBinary() + " --version GetInfo 2>/dev/null").status, 2);
}

TEST_F(JevqTest, LoadModeCountsEveryOutcomeAndExitsWithTheWorst) {
  StartAgent();
  struct LoadCase {
    std::string args;
    std::string pass;  // empty: the agent's
    int port;          // 0: the agent's
    std::string counts;
    int status;
  };
  const int closed = FreeLoopbackPort();  // held, never listening
  const LoadCase kCases[] = {
      {"--load 20 --workers 4 GetInfo", "", 0,
       "result200=20 other=0 closed_without_reply=0 failed=0\n", 0},
      {"--load 6 --workers 2 NoSuchCommand", "", 0,
       "result200=0 other=6 closed_without_reply=0 failed=0\n", 1},
      {"--load 5 GetInfo", "wrong", 0, "result200=0 other=0 closed_without_reply=5 failed=0\n", 3},
      {"--load 3 GetInfo", "", closed, "result200=0 other=0 closed_without_reply=0 failed=3\n", 4},
  };
  for (const LoadCase& c : kCases) {
    SCOPED_TRACE(c.args);
    std::string env = "JEV_PASSWORD='" + (c.pass.empty() ? password : c.pass) + "' ";
    RunResult r =
        RunCommand(env + JevqBinary() + " -t 5000 -p " + std::to_string(c.port ? c.port : port) +
                   " " + c.args + " 2>/dev/null");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.rfind("requests=", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n" + c.counts), std::string::npos) << r.out;
  }
}

TEST_F(JevqTest, UpgradeSendsTheFileAndWaitsForTheNewAgent) {
  std::filesystem::create_directories(PathOf("bin"));
  agentPath = PathOf("bin/jev");
  std::filesystem::copy_file(AgentBinary(), agentPath);
  StartAgent();
  const std::string next = WriteFile("next", SendableAgent() + "another build");
  WriteFile("small", "#!/bin/sh\n");

  const StatusCase kRefused[] = {
      {"upgrade", "", 2},
      {"upgrade " + PathOf("missing"), "", 2},
      {"upgrade " + PathOf("small"), "", 2},
      {"upgrade --wait x " + next, "", 2},
      {"upgrade " + next, "wrong", 3},
  };
  for (const StatusCase& c : kRefused) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Jevq(c.args, c.pass).status, c.status);
  }
  EXPECT_EQ(ReadFile(agentPath), ReadFile(AgentBinary()));

  // A transfer the agent refuses at its end: its reply is printed.
  ASSERT_EQ(::symlink(PathOf("small").c_str(), PathOf("jevupd__.sh").c_str()), 0);
  RunResult failed = Jevq("upgrade " + next);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "300\nBinary code transferred. Cannot create script file\n");
  ::unlink(PathOf("jevupd__.sh").c_str());

  RunResult done = Jevq("upgrade --wait 15000 " + next);
  EXPECT_EQ(done.status, 0) << Console();
  EXPECT_EQ(done.out.rfind("200\nUpgrade done: the agent answers again after ", 0), 0u) << done.out;
  EXPECT_EQ(ReadFile(agentPath), ReadFile(next));
  EXPECT_EQ(Jevq("GetInfo").status, 0);

  EXPECT_EQ(Jevq("SetSettings AllowUpdates=0").status, 0);
  RunResult refused = Jevq("upgrade " + next);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "600\nOperation is not allowed\n");

  // An executable that is no agent is refused after the transfer: the old process answers on.
  EXPECT_EQ(Jevq("SetSettings AllowUpdates=1").status, 0);
  const std::string broken = WriteFile("broken", "#!/bin/sh\nexit 0\n" + std::string(200, '#'));
  RunResult kept = Jevq("upgrade --wait 3000 " + broken);
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.out, "200\n");
  EXPECT_EQ(Jevq("GetInfo").status, 0);
  EXPECT_EQ(ReadFile(agentPath), ReadFile(next));
}

TEST_F(JevqTest, ReachesAnAgentOnIPv6) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";
  address = "::1";
  StartAgent("host=::1\n");
  const std::string base = "JEV_PASSWORD='" + password + "' " + JevqBinary() + " -t 5000 ";
  const std::string target = "[::1]:" + std::to_string(port);
  for (const std::string& args :
       {"-H " + target, "-H ::1 -p " + std::to_string(port), "-p 1 -H " + target}) {
    SCOPED_TRACE(args);
    RunResult info = RunCommand(base + args + " GetInfo 2>&1");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(info.out.rfind("200\nAgentName=", 0), 0u) << info.out;
  }
  RunResult check =
      RunCommand(base + "check file " + PathOf("jev.cfg") + " -H " + target + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
  // The upgrade reaches the agent too; updateaddr admits 127.0.0.1 only.
  const std::string next = WriteFile("next", "#!/bin/sh\nexit 0\n" + std::string(200, '#'));
  RunResult upgrade = RunCommand(base + "-H " + target + " upgrade " + next + " 2>&1");
  EXPECT_EQ(upgrade.out, "600\nOperation is not allowed\n");
  for (const char* bad : {"[::1", "[::1]:0", "[]:1055", "host:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunCommand(base + "-H '" + bad + "' GetInfo 2>/dev/null").status, 2);
  }
}

}  // namespace
