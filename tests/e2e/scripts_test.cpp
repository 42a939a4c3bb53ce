// The commands that run programs, through the running agent: the server's shell script, the
// external program test and action, and the configured process-list, process-count and CPU
// scripts (the example scripts of packaging/ and small ones written here). Every test ends by
// checking that the agent left no temporary file and no child process behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/dzstring.h"
#include "support/processes.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string Escaped(const std::string& text) { return ToStd(jevEncodeStrings(FromStd(text))); }

std::string Packaged(const std::string& name) {
  return std::string(JEV_SOURCE_DIR) + "/packaging/" + name;
}

class ScriptsTest : public AgentTest {
 protected:
  void TearDown() override {
    if (pid > 0) ExpectNothingLeft();
    AgentTest::TearDown();
  }

  // No temporary file of the agent in its temporary folder, and within a few seconds (a child
  // started without waiting may still be finishing) no child of the agent.
  void ExpectNothingLeft() {
    for (const auto& e : std::filesystem::directory_iterator(Dir())) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with("tmp-") || name.starts_with("tmpjev-")) << name;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (!ChildrenOf(pid).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ChildrenOf(pid).empty()) << "the agent still has children";
  }

  // An executable script in the test folder.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = WriteFile(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
  }
};

TEST_F(ScriptsTest, ShellScriptRepliesItsResultLineAndOutput) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  struct Case {
    const char* name;
    std::string pattern;
    std::string script;
    std::string params;
    std::string timeout;
    std::string lines;
    Lines want;
  };
  const Case kCases[] = {
      {"result only",
       "sh %SCRIPT% %Params%",
       "echo scriptres:Ok:1",
       "",
       "10",
       "0",
       {"200", "scriptres:Ok:1", ""}},
      {"lines around the result",
       "sh %script%",
       "echo a\r\necho b\r\necho scriptres:x\r\necho c",
       "",
       "10",
       "5",
       {"200", "scriptres:x", "a%0D%0Ab%0D%0Ascriptres:x%0D%0Ac%0D%0A"}},
      {"the first result line, and reading stops at it",
       "sh %script%",
       "echo a\necho scriptres:1\necho scriptres:2",
       "",
       "10",
       "2",
       {"200", "scriptres:1", "a%0D%0Ascriptres:1%0D%0A"}},
      {"no result line: the last non-empty one, parameters as words",
       "/bin/sh %script% %params%",
       "echo \"$1-$2\"\necho\necho '  last  '\necho",
       "p q",
       "0",
       "1",
       {"200", "last", "p-q%0D%0A"}},
      {"standard error joins the output in order",
       "sh %script%",
       "echo one\necho two >&2\necho three",
       "",
       "10",
       "9",
       {"200", "three", "one%0D%0Atwo%0D%0Athree%0D%0A"}},
      {"owner-only files; a script without #! run directly",
       "%script%",
       "stat -c %a \"$0\"\nstat -L -c %a /proc/self/fd/1",
       "",
       "10",
       "2",
       {"200", "600", "700%0D%0A600%0D%0A"}},
      {"a missing program",
       "/nonexistent/program %script%",
       "echo x",
       "",
       "10",
       "0",
       {"301", "Script execution error: exec error: No such file or directory"}},
      {"the time-out",
       "sh %script%",
       "sleep 30",
       "",
       "1",
       "0",
       {"301", "Script execution error: abnormal termination"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask("TEST-ShellScript", {c.pattern, Escaped(c.script), c.params, c.timeout, c.lines}),
              c.want);
  }
}

TEST_F(ScriptsTest, ExternalProgramAndCommand) {
  ASSERT_NO_FATAL_FAILURE(StartAgent("executeaction=1\n"));
  struct Case {
    const char* command;
    Lines params;
    Lines want;
  };
  const Case kCases[] = {
      {"TEST-ExternalPrg", {"/bin/false", "", "", "5000"}, {"200", "1"}},
      {"TEST-ExternalPrg", {"sh -c 'exit 255'", "", "", "0"}, {"200", "255"}},
      {"TEST-ExternalPrg", {"/bin/true", "", "", "x"}, {"501", "Wrong parameter"}},
      {"TEST-ExternalPrg",
       {"", "", "", "5000"},
       {"501", "Command line to execute is not specified"}},
      {"TEST-ExternalPrg",
       {"no-such-program-anywhere", "", "", "5000"},
       {"301", "exec error: No such file or directory"}},
      {"TEST-ExternalPrg", {"sleep 30", "", "", "1000"}, {"301", "abnormal termination"}},
      {"ACT-ExternalCmd", {"/bin/pwd", "/tmp", "0", "5000"}, {"200", "0"}},
      {"ACT-ExternalCmd", {"sh -c 'test \"$(pwd)\" = /tmp'", "/tmp", "0", "5000"}, {"200", "0"}},
      {"ACT-ExternalCmd", {"sh -c 'test \"$(pwd)\" = /tmp'", "/", "0", "5000"}, {"200", "1"}},
      {"ACT-ExternalCmd", {"/bin/true", "", "x", "5000"}, {"501", "Wrong parameter"}},
      {"ACT-ExternalCmd", {"/bin/true", "", "0", "1.5"}, {"501", "Wrong parameter"}},
      {"ACT-ExternalCmd", {"sleep 2", "", "0", "-1"}, {"200", "0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.params[0]);
    EXPECT_EQ(Ask(c.command, c.params), c.want);
  }
}

TEST_F(ScriptsTest, SwitchedOffCommandsRunNothing) {
  std::string marker = PathOf("ran");
  std::string touch = "touch " + marker;
  std::string script = Script("count.sh", "touch " + marker + "\necho 1\n");
  ASSERT_NO_FATAL_FAILURE(
      StartAgent("external=0\nshellscript=0\nprocess=0\ncpuusage=0\nproccntscript=" + script +
                 "\nproclistscript=" + script + "\ncpuusagescript=" + script + "\n"));
  const Lines kTest = {"600", "test is not allowed"};
  EXPECT_EQ(Ask("TEST-ExternalPrg", {touch, "", "", "0"}), kTest);
  EXPECT_EQ(Ask("TEST-ShellScript", {"sh %script%", touch, "", "0", "0"}), kTest);
  EXPECT_EQ(Ask("TEST-Process", {"", "sh"}), kTest);
  EXPECT_EQ(Ask("GetProcessesList"), kTest);
  EXPECT_EQ(Ask("TEST-CPU"), kTest);
  EXPECT_EQ(Ask("ACT-ExternalCmd", {touch, "", "0", "0"}),
            (Lines{"600", "operation is not allowed"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The configuration lines that name one set of packaged helpers: the example scripts or the
// native programs.
struct HelperSet {
  const char* label;
  std::string list, count, cpu;
};

std::vector<HelperSet> PackagedHelperSets() {
  const std::string native =
      (std::filesystem::path(AgentBinary()).parent_path().parent_path().parent_path() /
       "tools/proc/")
          .string();
  return {
      {"example scripts", Packaged("proclist.sh"), Packaged("proccnt.sh"), Packaged("cpuusage.sh")},
      {"native helpers", native + "jev-proclist", native + "jev-proccnt", native + "jev-cpuusage"}};
}

// Copies of /bin/sleep run under names of the test's choosing (the kernel keeps the file's
// name, its first 15 bytes, as the process's name); ended when the object goes.
struct NamedSleepers {
  ~NamedSleepers() {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  void Start(const std::string& path) {
    pid_t child = ::fork();
    if (child == 0) {
      ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child > 0) pids.push_back(child);
  }
  std::vector<pid_t> pids;
};

TEST_F(ScriptsTest, ThePackagedHelpersAnswerRealNumbers) {
  // Names no other process on the machine has: one short, one past the 15 bytes the kernel keeps.
  const std::string shortName = "jevc" + std::to_string(::getpid());
  const std::string longName = "jevcount-" + std::to_string(::getpid()) + "-a-long-name";
  NamedSleepers sleepers;
  for (const std::string& name : {shortName, longName}) {
    std::filesystem::copy_file("/bin/sleep", PathOf(name));
    for (int i = 0; i < 3; ++i) sleepers.Start(PathOf(name));
  }
  // Until each copy has been executed, the child still carries the test's own name.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  for (pid_t p : sleepers.pids) {
    std::string comm;
    while (Clock::now() < deadline && comm.rfind("jevc", 0) != 0) {
      std::ifstream in("/proc/" + std::to_string(p) + "/comm");
      std::getline(in, comm);
      if (comm.rfind("jevc", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (const HelperSet& set : PackagedHelperSets()) {
    SCOPED_TRACE(set.label);
    ASSERT_NO_FATAL_FAILURE(StartAgent("proclistscript=" + set.list + "\nproccntscript=" +
                                       set.count + "\ncpuusagescript=" + set.cpu + "\n"));
    Lines list = Ask("GetProcessesList");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "200");
    // The agent itself is among the processes.
    EXPECT_NE(("%0D%0A" + list[1]).find("%0D%0Ajev%0D%0A"), std::string::npos) << list[1];

    const Lines kCounts[][2] = {
        {{"", shortName}, {"200", "3"}},
        {{"", longName}, {"200", "3"}},
        {{"", longName.substr(0, 15)}, {"200", "3"}},
        {{"", longName.substr(0, 14)}, {"200", "0"}},
        {{"", "no-such-process-name"}, {"200", "0"}},
    };
    for (const auto& c : kCounts) EXPECT_EQ(Ask("TEST-Process", c[0]), c[1]) << c[0][1];
    Lines count = Ask("TEST-Process", {"", "jev"});
    ASSERT_EQ(count.size(), 2u);
    EXPECT_GE(std::atoi(count[1].c_str()), 1);

    Lines cpu = Ask("TEST-CPU");
    ASSERT_EQ(cpu.size(), 2u);
    EXPECT_EQ(cpu[0], "200");
    char* end = nullptr;
    double usage = std::strtod(cpu[1].c_str(), &end);
    EXPECT_EQ(*end, '\0') << cpu[1];
    EXPECT_GE(usage, 0.0);
    EXPECT_LE(usage, 100.0);
    EXPECT_EQ(cpu[1].size() - cpu[1].find('.'), 5u) << "four decimals: " << cpu[1];
    ExpectNothingLeft();
    StopAgent();
  }
}

TEST_F(ScriptsTest, ConfiguredScriptsContracts) {
  std::string owned = PathOf("owned");
  std::string list = Script("list.sh", "printf 'one\\ntwo two\\n\\nthree\\n'\n");
  std::string count = Script(
      "count.sh", "printf '%s|%s' \"$#\" \"$1\" > " + PathOf("args") + "\necho warning >&2\n");
  std::string cpu = Script("cpu.sh", "echo 12.5\n");
  ASSERT_NO_FATAL_FAILURE(StartAgent("proclistscript=" + list + "\nproccntscript=" + count +
                                     "\ncpuusagescript=" + cpu + "\n"));
  EXPECT_EQ(Ask("GetProcessesList"), (Lines{"200", "one%0D%0Atwo two%0D%0Athree%0D%0A"}));
  EXPECT_EQ(Ask("TEST-CPU"), (Lines{"200", "12.5000"}));
  EXPECT_EQ(Ask("TEST-Process", {"", ""}), (Lines{"501", "Name of the process is not specified"}));

  // The name reaches the script as its one argument; the shell runs nothing of it.
  struct NameCase {
    std::string name;
    std::string received;
  };
  const NameCase kNames[] = {{"x; touch " + owned, "x; touch " + owned},
                             {"$(touch " + owned + ")", "$(touch " + owned + ")"},
                             {"a'b \"c\"", "a'b \"c\""},
                             {std::string("a\0'; touch ", 11) + owned, "a"}};
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask("TEST-Process", {"", c.name}), (Lines{"301", "Script error"}));
    EXPECT_EQ(ReadFile("args"), "1|" + c.received);
    EXPECT_FALSE(std::filesystem::exists(owned));
  }

  Script("cpu.sh", "echo abc\n");
  EXPECT_EQ(Ask("TEST-CPU"), (Lines{"301", "Script error"}));
  Script("count.sh", "echo '  42 apples'\n");
  EXPECT_EQ(Ask("TEST-Process", {"", "sh"}), (Lines{"200", "42"}));
  std::filesystem::remove(list);
  EXPECT_EQ(Ask("GetProcessesList"), (Lines{"301", "ProcList script doesn't exist"}));
}

// A script is run as the shell would run it: its output, errors and descriptor 3 in one file in
// the order written; a file without "#!" read by the shell; one that cannot be run reported in
// the shell's own words.
TEST_F(ScriptsTest, ConfiguredScriptsRunAsTheShellWouldRunThem) {
  struct RunCase {
    std::string text;
    mode_t mode;
    std::string reply;  // found in GetProcessesList's list
  };
  const RunCase kCases[] = {
      {"#!/bin/sh\necho one\necho two >&2\necho three >&3\n", 0700,
       Escaped("one\r\ntwo\r\nthree\r\n")},
      {"echo plain shell text\n", 0700, Escaped("plain shell text\r\n")},
      {"#!/bin/sh\necho never\n", 0600, "Permission denied"},
  };
  const std::string list = PathOf("list.sh");
  ASSERT_NO_FATAL_FAILURE(StartAgent("proclistscript=" + list + "\n"));
  for (const RunCase& c : kCases) {
    SCOPED_TRACE(c.text);
    WriteFile("list.sh", c.text);
    ::chmod(list.c_str(), c.mode);
    Lines reply = Ask("GetProcessesList");
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], "200");
    EXPECT_NE(reply[1].find(c.reply), std::string::npos) << reply[1];
  }
}

// The words of the command line of p, each followed by a blank.
std::string CommandLineOf(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/cmdline", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::string cmdline = all.str();
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  return cmdline;
}

// The processes of pids that have not ended within a few seconds, with their command lines.
std::vector<std::string> StillRunning(const std::vector<pid_t>& pids) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<std::string> running;
  for (pid_t p : pids) {
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (!WaitUntilNotRunning(p, std::max(ms, 0))) {
      running.push_back(std::to_string(p) + ": " + CommandLineOf(p));
      ::kill(p, SIGKILL);  // started by this test: it must not outlive it
    }
  }
  return running;
}

TEST_F(ScriptsTest, AShellScriptTimeOutEndsADescendantThatLeftItsSession) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const std::string script = "setsid sh -c 'echo $$ > " + PathOf("writer") +
                             "; while sleep 0.2; do echo x; done' &\nsleep 30";
  EXPECT_EQ(Ask("TEST-ShellScript", {"sh %script%", Escaped(script), "", "1", "0"}),
            (Lines{"301", "Script execution error: abnormal termination"}));
  pid_t writer = WaitForPidFile(PathOf("writer"), 1000);
  ASSERT_GT(writer, 0);
  EXPECT_EQ(StillRunning({writer}), std::vector<std::string>{})
      << "the writer outlived the time-out";
}

// Programs that never end, started by every command that runs one, then the agent stopped in
// each way: none of them, nothing they started and none of their files outlives the stop.
TEST_F(ScriptsTest, TheStopEndsEveryProgramStillRunningAndDeletesItsFiles) {
  const std::string hang = Script("hang.sh", "sleep 3600\n");
  const std::string escaping = "setsid sh -c 'while sleep 0.2; do :; done' &\nsleep 3600";
  for (const char* way : {"QUIT", "SIGTERM", "ReloadApp"}) {
    SCOPED_TRACE(way);
    ASSERT_NO_FATAL_FAILURE(StartAgent("proclistscript=" + hang + "\nproccntscript=" + hang +
                                       "\ncpuusagescript=" + hang + "\n"));
    const pid_t agent = pid;
    std::vector<std::thread> requests;
    for (int i = 0; i < 2; ++i) {
      requests.emplace_back([this] { Ask("GetProcessesList"); });
      requests.emplace_back([this] { Ask("TEST-Process", {"", "sshd"}); });
      requests.emplace_back([this] { Ask("TEST-CPU"); });
      requests.emplace_back([&] {
        Ask("TEST-ShellScript", {"sh %script%", Escaped(escaping), "", "0", "0"});
      });
      requests.emplace_back([this] { Ask("TEST-ExternalPrg", {"sleep 3600", "", "", "0"}); });
    }
    // Ten sleeps, and the two loops that left their session.
    std::vector<pid_t> started;
    int sleeps = 0;
    int loops = 0;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      started = DescendantsOf(agent);
      sleeps = 0;
      loops = 0;
      for (pid_t p : started) {
        std::string cmdline = CommandLineOf(p);
        sleeps += cmdline == "sleep 3600 ";
        loops += cmdline.find("while sleep 0.2") != std::string::npos;
      }
      if ((sleeps == 10 && loops == 2) || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Not fatal: the stop below must still end what did start, and the requests' threads must
    // still be joined, or a failure here would leave the agent and its programs running.
    EXPECT_TRUE(sleeps == 10 && loops == 2) << "not every program started";

    if (std::string(way) == "SIGTERM") {
      EXPECT_EQ(::kill(agent, SIGTERM), 0);
      int status = 0;
      for (int i = 0; i < 750 && ::waitpid(agent, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid = -1;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_EQ(Ask(way), (Lines{"200", "Ok"}));
      if (std::string(way) == "QUIT") {
        EXPECT_EQ(WaitForExit(15000), 0);
      }
    }
    EXPECT_EQ(StillRunning(started), std::vector<std::string>{});
    for (std::thread& t : requests) t.join();
    if (pid > 0) {
      // Re-executed: the same process answers again, and ends by the fixture.
      EXPECT_EQ(Ask("GetInfo").size() > 0, true) << Console();
      ExpectNothingLeft();
      StopAgent();
    }
    for (const auto& e : std::filesystem::directory_iterator(Dir())) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with("tmp-") || name.starts_with("tmpjev-")) << name;
    }
  }
}

}  // namespace
