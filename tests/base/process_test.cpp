#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/handles.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using Words = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

TEST(SplitCommandLine, QuotesBlanksAndTabs) {
  struct Case {
    const char* line;
    Words want;
  };
  const Case kCases[] = {
      {"/bin/echo  'a b'  x", {"/bin/echo", "a b", "x"}},
      {"'say \"hi\"' \"it's\"", {"say \"hi\"", "it's"}},
      {"'abc'def", {"abc", "def"}},
      {"''", {""}},
      {"a '' b", {"a", "", "b"}},
      {"'no end", {"no end"}},
      {"\"a\\\" b", {"a\\", "b"}},
      {"a\tb", {"a", "b"}},
      {"a \tb", {"a", "\tb"}},
      {"a\t\tb", {"a", "\tb"}},
      {"  lead trail  ", {"lead", "trail"}},
      {"a\nb c", {"a\nb", "c"}},
      {"", {}},
      {"    ", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.want);
  }
  EXPECT_EQ(SplitCommandLine(nullptr), Words{});
}

TEST(SplitCommandLine, TakesAtMost23WordsAnd1024Bytes) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty.append("w").append(std::to_string(i)).append(" ");
  Words words = SplitCommandLine(thirty.c_str());
  ASSERT_EQ(words.size(), 23u);
  EXPECT_EQ(words.back(), "w22");

  const std::string big(400, 'x');
  EXPECT_EQ(SplitCommandLine((big + " " + big + " " + big + " y").c_str()), (Words{big, big}));
  const std::string fits(1023, 'a');
  EXPECT_EQ(SplitCommandLine(fits.c_str()), Words{fits});
  EXPECT_EQ(SplitCommandLine((fits + "a").c_str()), Words{});
}

class SystemExTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const char* old = ::getenv("TMPDIR");
    if (old != nullptr) savedTmpdir = old;
    hadTmpdir = old != nullptr;
    ::setenv("TMPDIR", Dir().c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpdir) {
      ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    TempDirTest::TearDown();
  }

  // Names in the test directory that a run may have left: markers and temporary files.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Dir())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("tmpjev-") || name.starts_with("tmp-")) names.push_back(name);
    }
    return names;
  }

  std::string savedTmpdir;
  bool hadTmpdir = false;
};

TEST_F(SystemExTest, ReportsTheProgramsExitCode) {
  struct Case {
    const char* line;
    int code;
  };
  const Case kCases[] = {
      {"/bin/true", 0}, {"/bin/false", 1}, {"/bin/sh -c 'exit 255'", 255}, {"sh -c 'exit 7'", 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    int exitCode = -1;
    String err = "old";
    EXPECT_EQ(SystemEx(c.line, nullptr, 0, exitCode, err), 1);
    EXPECT_EQ(exitCode, c.code);
    EXPECT_EQ(ToStd(err), "");
  }
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SystemExTest, AFailedStartGivesTheSystemsTextAndLeavesNoMarker) {
  std::string plain = WriteFile("plain", "echo hi\n");
  ::chmod(plain.c_str(), 0644);
  std::string script = WriteFile("noshebang", "exit 4\n");
  ::chmod(script.c_str(), 0700);
  struct Case {
    std::string line;
    int timeout;
    int result;
    const char* err;
  };
  const Case kCases[] = {
      {"/nonexistent/program", 0, 0, "exec error: No such file or directory"},
      {"no-such-program-in-any-path-dir", 5000, 0, "exec error: No such file or directory"},
      {"''", 0, 0, "exec error: No such file or directory"},
      {plain, 0, 0, "exec error: Permission denied"},
      {"/nonexistent/program", -1, 0, "exec error"},
      {script, 0, 1, ""},  // run by the shell, as a file without an executable format is
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    int exitCode = -1;
    String err;
    EXPECT_EQ(SystemEx(c.line.c_str(), nullptr, c.timeout, exitCode, err), c.result);
    EXPECT_EQ(ToStd(err), c.err);
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(SystemExTest, AFailedStartInAnotherWorkingDirectoryGivesTheSystemsText) {
  std::error_code ec;
  std::string relative = std::filesystem::relative(Dir(), std::filesystem::current_path(), ec);
  ASSERT_FALSE(ec);
  ::setenv("TMPDIR", relative.c_str(), 1);
  int exitCode = -1;
  String err;
  EXPECT_EQ(SystemEx("/nonexistent/program", "/", 0, exitCode, err), 0);
  EXPECT_EQ(ToStd(err), "exec error: No such file or directory");
  // A relative program is looked for in the working directory the child gets.
  WriteFile("here.sh", "exit 6\n");
  ::chmod(PathOf("here.sh").c_str(), 0700);
  EXPECT_EQ(SystemEx("./here.sh", Dir().c_str(), 0, exitCode, err), 1);
  EXPECT_EQ(exitCode, 6);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SystemExTest, ATimeOutKillsTheChildAndItsChildren) {
  std::string line = "/bin/sh -c 'sleep 30 & echo $! > " + PathOf("grandchild") + "; echo $$ > " +
                     PathOf("child") + "; wait'";
  struct Case {
    int timeout;
    double minSeconds;
    double maxSeconds;
  };
  // A limit takes effect at the first whole second after it has passed; below -1 at once.
  const Case kCases[] = {{500, 0.9, 2.5}, {-5, 0.0, 0.8}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.timeout);
    std::filesystem::remove(PathOf("child"));
    std::filesystem::remove(PathOf("grandchild"));
    int exitCode = -1;
    String err;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(SystemEx(line.c_str(), nullptr, c.timeout, exitCode, err), 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(ToStd(err), "abnormal termination");
    EXPECT_EQ(exitCode, -1);
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
    if (c.timeout > 0) {
      pid_t child = WaitForPidFile(PathOf("child"), 1000);
      pid_t grandchild = WaitForPidFile(PathOf("grandchild"), 1000);
      ASSERT_GT(child, 0);
      ASSERT_GT(grandchild, 0);
      EXPECT_FALSE(ProcessEntryExists(child));
      EXPECT_TRUE(WaitUntilNotRunning(grandchild, 3000));
    }
  }
}

TEST_F(SystemExTest, TimeOutMinusOneLeavesTheChildRunningAndReapsItLater) {
  std::string line = "/bin/sh -c 'echo $$ > " + PathOf("pid") + "; exec sleep 2'";
  int exitCode = -1;
  String err;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(SystemEx(line.c_str(), nullptr, -1, exitCode, err), 1);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(ToStd(err), "");
  EXPECT_GE(seconds, 0.9);
  EXPECT_LE(seconds, 1.8);
  pid_t child = WaitForPidFile(PathOf("pid"), 1000);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ProcessRunning(child));
  EXPECT_TRUE(WaitUntilNoEntry(child, 5000)) << "the finished child was not reaped";

  // A child that ends within the first second gives its own exit code, without the wait.
  start = Clock::now();
  EXPECT_EQ(SystemEx("/bin/false", nullptr, -1, exitCode, err), 1);
  EXPECT_EQ(exitCode, 1);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.8);
}

TEST_F(SystemExTest, StreamsGoToTheNamedFiles) {
  WriteFile("in", "from input\n");
  std::string line = "/bin/sh -c 'cat; echo to-out; echo to-err >&2'";
  int exitCode = -1;
  String err;
  ASSERT_EQ(SystemEx2(line.c_str(), nullptr, PathOf("in").c_str(), PathOf("out").c_str(),
                      PathOf("err").c_str(), 0, exitCode, err),
            1);
  EXPECT_EQ(ReadFile("out"), "from input\nto-out\n");
  EXPECT_EQ(ReadFile("err"), "to-err\n");

  // One file for both output streams keeps everything both wrote, in order.
  WriteFile("both", "old content that is longer than the output\n");
  ASSERT_EQ(SystemEx2(line.c_str(), nullptr, nullptr, PathOf("both").c_str(),
                      PathOf("both").c_str(), 0, exitCode, err),
            1);
  EXPECT_EQ(ReadFile("both"), "to-out\nto-err\n");
  struct stat st;
  ASSERT_EQ(::stat(PathOf("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The working directory, and an input file that does not exist: no standard input at all.
  std::string pwd = "/bin/sh -c 'pwd; [ -e /proc/self/fd/0 ] && echo in || echo no-in'";
  ASSERT_EQ(SystemEx2(pwd.c_str(), Dir().c_str(), PathOf("missing").c_str(), PathOf("pwd").c_str(),
                      nullptr, 0, exitCode, err),
            1);
  EXPECT_EQ(ReadFile("pwd"), std::filesystem::canonical(Dir()).string() + "\nno-in\n");
}

TEST_F(SystemExTest, ThirtyWordsRunTheProgramWithTheFirst23) {
  std::string line = "/bin/sh -c 'echo $#' zero";
  for (int i = 1; i <= 27; ++i) line += " a" + std::to_string(i);
  int exitCode = -1;
  String err;
  ASSERT_EQ(
      SystemEx2(line.c_str(), nullptr, nullptr, PathOf("out").c_str(), nullptr, 0, exitCode, err),
      1);
  EXPECT_EQ(ReadFile("out"), "19\n");  // 23 words: sh, -c, the script, $0 and 19 more
}

TEST_F(SystemExTest, RunShellCommandAndQuotedWords) {
  EXPECT_EQ(WEXITSTATUS(RunShellCommand("exit 3")), 3);
  const char* kNames[] = {"x; touch owned", "it's", "$(touch owned)", "a b\tc", "`id`", ""};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    std::string command = "cd " + ToStd(QuoteShellWord(Dir().c_str())) + " && printf %s " +
                          ToStd(QuoteShellWord(name)) + " > got";
    EXPECT_EQ(RunShellCommand(command.c_str()), 0);
    EXPECT_EQ(ReadFile("got"), name);
    EXPECT_FALSE(std::filesystem::exists(PathOf("owned")));
  }
}

// The child's own view of its start: whether descriptor 100 is open, then its stat and status.
TEST_F(SystemExTest, TheChildLeadsASessionWithDefaultSignalsAndNoInheritedDescriptor) {
  // What a child must not take over from the agent: SIGPIPE ignored, a blocked signal, a
  // descriptor without close-on-exec and a terminal that it could make its controlling one.
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t blocked;
  sigset_t oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);
  ASSERT_EQ(::dup2(STDERR_FILENO, 100), 100);
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  std::string errPath = "/dev/null";
  if (terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0) {
    errPath = ::ptsname(terminal);
  }

  std::string line =
      "/bin/sh -c 'if [ -e /proc/$$/fd/100 ]; then echo leaked; else echo clean; fi; exec cat "
      "/proc/self/stat /proc/self/status'";
  int exitCode = -1;
  String err;
  int result = SystemEx2(line.c_str(), nullptr, nullptr, PathOf("out").c_str(), errPath.c_str(), 0,
                         exitCode, err);
  ::close(100);
  if (terminal >= 0) ::close(terminal);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_EQ(result, 1) << ToStd(err);

  std::istringstream out(ReadFile("out"));
  std::string fdState;
  std::string stat;
  std::getline(out, fdState);
  std::getline(out, stat);
  EXPECT_EQ(fdState, "clean");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  const long pid = std::atol(stat.c_str());
  EXPECT_EQ(session, pid) << stat;
  EXPECT_EQ(pgrp, pid) << stat;
  EXPECT_EQ(tty, 0) << "the child took a controlling terminal (" << errPath << ")";
  std::map<std::string, std::string> status;
  for (std::string row; std::getline(out, row);) {
    size_t colon = row.find(':');
    if (colon != std::string::npos) status[row.substr(0, colon)] = row.substr(colon + 2);
  }
  EXPECT_EQ(std::stoull(status["SigBlk"], nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(status["SigIgn"], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(SystemExTest, ATimeOutEndsDescendantsThatLeftTheSession) {
  const std::string f = PathOf("pid");
  struct Case {
    const char* name;
    std::string script;
  };
  const Case kCases[] = {
      {"a child in a session of its own", "setsid sleep 30 & echo $! > " + f + "; wait"},
      {"a grandchild in a session of its own",
       "sh -c \"setsid sleep 30 & echo \\$! > " + f + "; wait\" & wait"},
      {"a writer into the output file",
       "setsid sh -c \"echo \\$\\$ > " + f + "; while sleep 0.2; do echo x; done\" & sleep 30"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(f);
    std::string line = "/bin/sh -c '" + c.script + "'";
    int exitCode = -1;
    String err;
    EXPECT_EQ(SystemEx2(line.c_str(), nullptr, nullptr, PathOf("out").c_str(),
                        PathOf("out").c_str(), 500, exitCode, err),
              0);
    EXPECT_EQ(ToStd(err), "abnormal termination");
    pid_t descendant = WaitForPidFile(f, 1000);
    ASSERT_GT(descendant, 0);
    EXPECT_TRUE(WaitUntilNotRunning(descendant, 2000));
    if (ProcessRunning(descendant)) ::kill(descendant, SIGKILL);
  }
}

// Runs of the runner on threads of their own, as connection threads make them.
class StopTest : public SystemExTest {
 protected:
  void TearDown() override {
    AllowChildren();
    for (std::thread& t : threads) t.join();
    SystemExTest::TearDown();
  }

  // Starts "/bin/sh -c script" through SystemEx with timeout on a thread; its result goes into
  // results[index].
  void Run(const std::string& script, int timeout) {
    size_t index = results.size();
    results.push_back(-1);
    std::string line = "/bin/sh -c '" + script + "'";
    threads.emplace_back([this, line, timeout, index] {
      int exitCode = -1;
      String err;
      results[index] = SystemEx(line.c_str(), nullptr, timeout, exitCode, err);
    });
  }

  // The pid written to file name by a script; 0 when none appears within a few seconds.
  pid_t PidFrom(const std::string& name) { return WaitForPidFile(PathOf(name), 5000); }

  std::vector<std::thread> threads;
  std::vector<int> results;  // reserved before the threads start
};

TEST_F(StopTest, TheStopEndsEveryWaitedChildAndDeletesTheRunFiles) {
  results.reserve(8);
  Run("echo $$ > " + PathOf("plain") + "; exec sleep 30", 0);
  Run("echo $$ > " + PathOf("timed") + "; exec sleep 30", 60000);
  Run("setsid sleep 30 & echo $! > " + PathOf("escaped") + "; wait", 0);
  Run("echo $$ > " + PathOf("detached") + "; exec sleep 30", -1);
  threads.emplace_back(
      [&] { RunShellCommand(("echo $$ > " + PathOf("configured") + "; exec sleep 30").c_str()); });
  std::vector<pid_t> ended;
  for (const char* name : {"plain", "timed", "escaped", "configured"}) {
    ended.push_back(PidFrom(name));
    ASSERT_GT(ended.back(), 0) << name;
  }
  const pid_t detached = PidFrom("detached");
  ASSERT_GT(detached, 0);
  const std::string runFile = PathOf("run-file");
  UniqueFd fd(CreateRunFile(runFile.c_str(), 0600));
  ASSERT_GE(fd.Get(), 0);

  Clock::time_point start = Clock::now();
  EndRunningChildren(5000);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 3.0) << "every child ends at SIGTERM: no need to wait for the grace";
  for (pid_t pid : ended) {
    EXPECT_TRUE(WaitUntilNotRunning(pid, 2000)) << pid;
    if (ProcessRunning(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_FALSE(std::filesystem::exists(runFile));
  EXPECT_TRUE(ProcessRunning(detached)) << "a child started not to be waited for is left";

  // Nothing starts while the agent stops.
  int exitCode = -1;
  String err;
  EXPECT_EQ(SystemEx("/bin/true", nullptr, 0, exitCode, err), 0);
  EXPECT_EQ(ToStd(err), "fork error");
  EXPECT_EQ(RunShellCommand("true"), -1);
  EXPECT_LT(CreateRunFile(runFile.c_str(), 0600), 0);
  EXPECT_FALSE(std::filesystem::exists(runFile));

  AllowChildren();
  EXPECT_EQ(SystemEx("/bin/true", nullptr, 0, exitCode, err), 1);
  ::kill(detached, SIGKILL);
  for (std::thread& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
}

TEST_F(StopTest, AChildThatIgnoresTheTermSignalIsKilledAfterTheGrace) {
  results.reserve(1);
  Run("trap \"\" TERM; echo $$ > " + PathOf("stubborn") + "; while :; do sleep 0.1; done", 0);
  pid_t stubborn = PidFrom("stubborn");
  ASSERT_GT(stubborn, 0);
  Clock::time_point start = Clock::now();
  EndRunningChildren(1000);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 4.0);
  EXPECT_TRUE(WaitUntilNotRunning(stubborn, 2000));
  if (ProcessRunning(stubborn)) ::kill(-stubborn, SIGKILL);
}

}  // namespace
