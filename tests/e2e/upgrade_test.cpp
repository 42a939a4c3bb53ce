// UpgradeCode end to end: the agent runs from a copy of the built executable in the test's
// directory and is replaced by another build sent over the connection.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent_process.h"
#include "support/processes.h"

namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Waits at most ms until done() holds.
bool WaitUntil(const std::function<bool()>& done, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class UpgradeTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // A blank, a quote and a dollar in the agent's path: the upgrade script must quote it.
    fs::create_directories(PathOf("it's a $dir"));
    agentPath = PathOf("it's a $dir/jev");
    fs::copy_file(AgentBinary(), agentPath);
  }

  // Another build of the agent: the same program with a different size.
  String NextBuild() const {
    String next = FromStd(SendableAgent() + std::string(4099, '\0') + "another build");
    EXPECT_LE(next.Length(), 10485759) << "the built agent is too large to be sent as an upgrade";
    return next;
  }

  // A small executable that runs the built agent with its own arguments, of exactly size bytes.
  String Wrapper(int size) const {
    std::string text = "#!/bin/sh\nexec '" + AgentBinary() + "' \"$@\"\n";
    text += std::string(static_cast<size_t>(size) - text.size() - 1, '#') + "\n";
    return FromStd(text);
  }

  // Opens an upgrade connection and announces size: the lines of the reply.
  Lines Announce(ClientConnection& conn, String& key, const std::string& size) {
    key = RandomSessionKey();
    String packet;
    String err;
    BuildRequestPacket(FromStd(password), key, FromStd("UpgradeCode\n" + size + "\n\r"), packet,
                       err);
    ClientReply reply;
    if (!conn.Connect("127.0.0.1", port, 5000, err)) return {};
    if (SendRequest(conn, packet, key, reply, err) != ExchangeStatus::kReplyReceived) return {};
    return ReplyLines(reply);
  }

  // Sends bytes on the upgrade connection in pieces of the given lengths (the rest in one),
  // pausing between them so that each arrives in a receive of its own.
  void SendPieces(ClientConnection& conn, const String& bytes,
                  const std::vector<int>& pieces = {}) {
    String err;
    int pos = 1;
    for (int n : pieces) {
      ASSERT_EQ(conn.SendAll(bytes.Copy(pos, n), err), 1) << ToStd(err);
      pos += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_EQ(conn.SendAll(bytes.Copy(pos, bytes.Length() - pos + 1), err), 1) << ToStd(err);
  }

  // The reply that ends the transfer.
  Lines Finish(ClientConnection& conn, const String& key) {
    ClientReply reply;
    String err;
    conn.ExtendDeadline(10000);
    if (ReceiveReply(conn, key, reply, err) != ExchangeStatus::kReplyReceived) return {};
    return ReplyLines(reply);
  }

  // A whole transfer of executable on one connection, sent in pieces: the final reply.
  Lines Transfer(const String& executable, const String& trailerOf = String(),
                 const std::vector<int>& pieces = {}) {
    ClientConnection conn;
    String key;
    Lines announced = Announce(conn, key, std::to_string(executable.Length()));
    if (announced != Lines{"200"}) return announced;
    String trailer = UpgradeTrailer(trailerOf.Length() ? trailerOf : executable, key);
    SendPieces(conn, executable + trailer, pieces);
    return Finish(conn, key);
  }

  bool Exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Neither upgrade file nor the copy beside the agent is left.
  // Neither upgrade file nor a copy beside the agent is left; the copy of the old executable
  // goes once the new agent has answered its watcher.
  void ExpectNoUpgradeFiles() const {
    EXPECT_FALSE(Exists(PathOf("jev__.upd")));
    EXPECT_FALSE(Exists(PathOf("jevupd__.sh")));
    EXPECT_FALSE(Exists(agentPath + ".upd"));
    EXPECT_TRUE(WaitUntil([&] { return !Exists(agentPath + ".old"); }, 15000));
  }

  // The pid of a running process of the executable at agentPath other than other; 0: none.
  pid_t RunningAgent(pid_t other = 0) const {
    std::error_code ec;
    const fs::path want = fs::canonical(agentPath, ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
      if (p <= 0 || p == other || !ProcessRunning(p)) continue;
      std::error_code linkEc;
      if (fs::read_symlink(e.path() / "exe", linkEc) == want) return p;
    }
    return 0;
  }

  // The NUL-separated words of /proc/pid/cmdline.
  Lines CommandLine(pid_t of) const {
    std::string all = ReadFile("/proc/" + std::to_string(of) + "/cmdline");
    Lines words;
    size_t start = 0;
    for (size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
      words.push_back(all.substr(start, nul - start));
    }
    return words;
  }

  // Waits until the interactive agent has started again from its own process and answers.
  void WaitForRestart() {
    bool back = WaitUntil(
        [&] { return CountOf(Console(), "Listening...") >= 2 && !Ask("GetInfo").empty(); }, 15000);
    ASSERT_TRUE(back) << Console();
  }
};

TEST_F(UpgradeTest, ReplacesTheInteractiveAgentUnderTheSameArguments) {
  fs::permissions(agentPath, fs::perms(0751));
  StartAgent();
  String next = NextBuild();
  ASSERT_EQ(Transfer(next), (Lines{"200"})) << Console();
  WaitForRestart();

  EXPECT_EQ(ReadFile(agentPath), ToStd(next));
  // The new executable has the permission bits the old one had.
  EXPECT_EQ(fs::status(agentPath).permissions(), fs::perms(0751));
  EXPECT_EQ(CommandLine(pid), (Lines{agentPath, "-i", PathOf("jev.cfg")}));
  // A new process counts its connections from 0 again.
  EXPECT_LE(std::atoi(ValueOf(Ask("GetInfo"), "OpenedConnections").c_str()), 3);
  ExpectNoUpgradeFiles();

  // The new process takes the next upgrade.
  ClientConnection conn;
  String key;
  EXPECT_EQ(Announce(conn, key, "1000"), (Lines{"200"}));
}

TEST_F(UpgradeTest, ReplacesTheDaemonAndItsPidFileNamesTheNewProcess) {
  StartAgent("pidfile=" + PathOf("jev.pid") + "\n", true);
  const pid_t old = pid;
  String next = NextBuild();
  ASSERT_EQ(Transfer(next), (Lines{"200"}));

  pid_t now = 0;
  bool back = WaitUntil(
      [&] {
        now = WaitForPidFile(PathOf("jev.pid"), 0);
        return now > 0 && now != old && ProcessRunning(now) && !Ask("GetInfo").empty();
      },
      15000);
  ASSERT_TRUE(back);
  pid = now;
  EXPECT_TRUE(WaitUntilNotRunning(old, 3000));
  std::error_code ec;
  // The new file at the agent's path runs, or the built agent that it starts.
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(now) + "/exe", ec);
  EXPECT_TRUE(exe == fs::canonical(agentPath, ec) || exe == fs::canonical(AgentBinary(), ec))
      << exe;
  EXPECT_EQ(CommandLine(now), (Lines{agentPath, "-d", PathOf("jev.cfg")}));
  EXPECT_EQ(ReadFile(agentPath), ToStd(next));
  ExpectNoUpgradeFiles();
}

TEST_F(UpgradeTest, ExecutableArrivingInManySmallReceives) {
  StartAgent();
  String next = NextBuild();
  ASSERT_EQ(Transfer(next, String(), {1024, 1024, 1024, 1024, 904, 16}), (Lines{"200"}));
  WaitForRestart();
  EXPECT_EQ(ReadFile(agentPath), ToStd(next));
  ExpectNoUpgradeFiles();
}

// Uploads that are not a working agent: the transfer is answered as always, the check before
// the swap refuses them, and the old agent serves on from its own process with its executable.
TEST_F(UpgradeTest, AnUploadThatIsNoWorkingAgentLeavesTheOldAgentServing) {
  StartAgent("logfails=1\nbadlogfile=" + PathOf("bad.log") + "\n");
  const std::string before = ReadFile(agentPath);
  std::string otherMachine = SendableAgent();
  otherMachine[18] = static_cast<char>(otherMachine[18] ^ 0x7f);  // e_machine
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case kCases[] = {
      {"a shell script that exits 1", "#!/bin/sh\nexit 1\n" + std::string(1000, '#'),
       "the new file is not an ELF executable"},
      {"the first 100 000 bytes of the agent", ReadFile(AgentBinary()).substr(0, 100000),
       "the new file does not run with --version: "},
      {"an executable for another machine", otherMachine,
       "the new file is an executable for another machine"},
      {"a program that answers --version with other words", ReadFile("/bin/true"),
       "the new file does not answer --version with the words of this agent's version"},
  };
  size_t refused = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Transfer(FromStd(c.bytes)), (Lines{"200"}));
    ++refused;
    const std::string line = std::string("Upgrade refused: ") + c.reason;
    EXPECT_TRUE(
        WaitUntil([&] { return CountOf(Console(), "Upgrade refused: ") == refused; }, 15000))
        << Console();
    EXPECT_NE(Console().find(line), std::string::npos) << Console();
    // The log's line is written just after the console's.
    EXPECT_TRUE(
        WaitUntil([&] { return ReadFile("bad.log").find(line) != std::string::npos; }, 5000));
    EXPECT_EQ(WaitForExit(0), -1) << "the old agent ended";
    EXPECT_FALSE(Ask("GetInfo").empty());
    EXPECT_TRUE(ReadFile(agentPath) == before) << "the agent's executable was replaced";
    EXPECT_FALSE(Exists(agentPath + ".old"));
    ExpectNoUpgradeFiles();
  }
  EXPECT_EQ(CountOf(Console(), "Listening..."), 1u);
}

// An upload that passes the check but does not come up: its watcher puts the old executable
// back and starts it with the same arguments, which says why.
TEST_F(UpgradeTest, ANewAgentThatDoesNotAnswerIsRolledBack) {
  struct Case {
    const char* name;
    bool daemon;
    bool hang;
  };
  const Case kCases[] = {{"interactive, the new agent ends at once", false, false},
                         {"daemon, the new agent never listens", true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    agentEnv.clear();
    if (c.hang) agentEnv.push_back("JEV_FAKE_AGENT_HANG=1");
    StartAgent(
        "pidfile=" + PathOf("jev.pid") + "\nlogfails=1\nbadlogfile=" + PathOf("bad.log") + "\n",
        c.daemon);
    const pid_t old = pid;
    const std::string before = ReadFile(agentPath);
    const fs::perms mode = fs::status(agentPath).permissions();
    ASSERT_EQ(Transfer(FromStd(ReadFile(JEV_FAKE_AGENT))), (Lines{"200"}));
    if (!c.daemon) {
      EXPECT_EQ(WaitForExit(15000), 1) << "the new agent's own end";
    }

    pid_t restored = 0;
    bool back = WaitUntil(
        [&] {
          // The restored daemon names itself in its pid file.
          restored = c.daemon ? WaitForPidFile(PathOf("jev.pid"), 0) : RunningAgent();
          std::error_code ec;
          return restored > 0 && restored != old && ProcessRunning(restored) &&
                 fs::read_symlink("/proc/" + std::to_string(restored) + "/exe", ec) ==
                     fs::canonical(agentPath, ec) &&
                 !Ask("GetInfo").empty();
        },
        30000);
    ASSERT_TRUE(back) << Console();
    pid = restored;
    child = false;
    const std::string line =
        "Upgrade rolled back: the new agent did not answer on its port within 10 seconds";
    EXPECT_TRUE(
        WaitUntil([&] { return ReadFile("bad.log").find(line) != std::string::npos; }, 5000));
    if (!c.daemon) {
      EXPECT_NE(Console().find(line), std::string::npos) << Console();
    }
    EXPECT_TRUE(ReadFile(agentPath) == before) << "the old executable is not back";
    EXPECT_EQ(fs::status(agentPath).permissions(), mode)
        << "the old executable's permission bits are not back";
    EXPECT_EQ(CommandLine(restored), (Lines{agentPath, c.daemon ? "-d" : "-i", PathOf("jev.cfg")}));
    ExpectNoUpgradeFiles();
    StopAgent();
    child = true;
  }
}

// A good upload whose script cannot be started (the shell is made a path that does not exist):
// the agent drops every upgrade file and copy, ends the watcher it started, takes the next
// upgrade and serves on from its own process on the same port. The second round only gets
// that far when the first released the upgrade claim.
TEST_F(UpgradeTest, AScriptThatCannotStartLeavesNothingAndTheAgentServing) {
  agentEnv = {"JEV_TEST_SHELL=" + PathOf("no shell here")};
  StartAgent();
  const std::string before = ReadFile(agentPath);
  const std::string failed = "Error: cannot start upgrading script";
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Transfer(NextBuild()), (Lines{"200"})) << Console();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Console(), failed) == round; }, 15000)) << Console();
    // The watcher was started just before the failed start and is gone with the message.
    EXPECT_EQ(ChildrenOf(pid), std::vector<pid_t>{});
    EXPECT_EQ(RunningAgent(pid), 0) << "a process of the agent's executable is left";
    EXPECT_TRUE(WaitUntil([&] { return !Ask("GetInfo").empty(); }, 10000)) << Console();
    EXPECT_EQ(WaitForExit(0), -1) << "the agent ended";
    // The claim is released after the files are gone, and the port opens again after that.
    for (const std::string& path :
         {PathOf("jev__.upd"), PathOf("jevupd__.sh"), agentPath + ".upd", agentPath + ".old"}) {
      EXPECT_FALSE(Exists(path)) << path;
    }
    EXPECT_TRUE(ReadFile(agentPath) == before) << "the agent's executable was replaced";
  }
  EXPECT_EQ(CountOf(Console(), "Upgrade request received. Executing.."), 2u);
}

TEST_F(UpgradeTest, StaleUpgradeFilesAreRemovedAtStartUp) {
  WriteFile("jev__.upd", "a transfer cut by a stop");
  WriteFile("jevupd__.sh", "#!/bin/sh\n");
  const std::string target = WriteFile("target", "not ours to remove");
  StartAgent();
  EXPECT_FALSE(Exists(PathOf("jev__.upd")));
  EXPECT_FALSE(Exists(PathOf("jevupd__.sh")));
  StopAgent();
  // A name that someone else placed is left as it is.
  ASSERT_EQ(::symlink(target.c_str(), PathOf("jev__.upd").c_str()), 0);
  LaunchAgent();
  EXPECT_TRUE(fs::is_symlink(PathOf("jev__.upd")));
  EXPECT_EQ(ReadFile(target), "not ours to remove");
}

TEST_F(UpgradeTest, TrailerThatIsNotTheDigestLeavesNothing) {
  StartAgent();
  const std::string before = ReadFile(agentPath);
  String executable = Wrapper(1000);
  ClientConnection conn;
  String key;

  struct TrailerCase {
    const char* name;
    std::function<String(const String& key)> trailer;
  };
  const TrailerCase kCases[] = {
      {"another key", [&](const String&) { return UpgradeTrailer(executable, "other key"); }},
      {"17 bytes", [&](const String& k) { return UpgradeTrailer(executable, k) + "x"; }},
      {"digest of other bytes",
       [&](const String& k) { return UpgradeTrailer(executable + "x", k); }},
  };
  for (const TrailerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Announce(conn, key, "1000"), (Lines{"200"}));
    String err;
    ASSERT_EQ(conn.SendAll(executable + c.trailer(key), err), 1);
    EXPECT_EQ(Finish(conn, key), (Lines{"300", "Wrong CRC"}));
    ExpectNoUpgradeFiles();
  }
  EXPECT_EQ(ReadFile(agentPath), before);
  EXPECT_EQ(CountOf(Console(), "Listening..."), 1u);
}

TEST_F(UpgradeTest, SizeOutOfRangeIsRefused) {
  StartAgent();
  for (const char* size : {"100", "10485760"}) {
    SCOPED_TRACE(size);
    ClientConnection conn;
    String key;
    EXPECT_EQ(Announce(conn, key, size), (Lines{"501", "Wrong file parameter(s)"}));
    String rest;
    String err;
    EXPECT_EQ(conn.ReadReply(rest, err), ExchangeStatus::kClosedWithoutReply);
    EXPECT_FALSE(Exists(PathOf("jev__.upd")));
  }
}

TEST_F(UpgradeTest, SecondUpgradeWaitsUntilTheFirstHasEnded) {
  StartAgent();
  ClientConnection first;
  String firstKey;
  ASSERT_EQ(Announce(first, firstKey, "1000"), (Lines{"200"}));
  {
    ClientConnection second;
    String key;
    EXPECT_EQ(Announce(second, key, "1000"), (Lines{"302"}));
  }
  String err;
  ASSERT_EQ(first.SendAll(Wrapper(1000) + FromStd(std::string(16, 'z')), err), 1);
  EXPECT_EQ(Finish(first, firstKey), (Lines{"300", "Wrong CRC"}));

  ClientConnection third;
  String key;
  EXPECT_EQ(Announce(third, key, "1000"), (Lines{"200"}));
}

TEST_F(UpgradeTest, TransferCutByThePeerReleasesTheClaimAndTheFile) {
  StartAgent();
  {
    ClientConnection conn;
    String key;
    ASSERT_EQ(Announce(conn, key, "5000"), (Lines{"200"}));
    String err;
    ASSERT_EQ(conn.SendAll(Wrapper(5000).Copy(1, 3000), err), 1);
    ASSERT_TRUE(WaitUntil([&] { return Exists(PathOf("jev__.upd")); }, 3000));
  }
  EXPECT_TRUE(WaitUntil([&] { return !Exists(PathOf("jev__.upd")); }, 3000));
  ClientConnection conn;
  String key;
  EXPECT_EQ(Announce(conn, key, "5000"), (Lines{"200"}));
}

TEST_F(UpgradeTest, SilentTransferOutlivesTheIdleLimitButIsAbandonedAtTheStallLimit) {
  // The stall limit, a minute, shortened to 4 s; the idle limit is 1 s.
  agentEnv = {"JEV_TEST_LIMIT_MS=4000"};
  StartAgent("timeout=1000\n");
  ClientConnection conn;
  String key;
  ASSERT_EQ(Announce(conn, key, "5000"), (Lines{"200"}));
  String err;
  ASSERT_EQ(conn.SendAll(Wrapper(5000).Copy(1, 1000), err), 1);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Exists(PathOf("jev__.upd")); }, 5000));

  // Gone no earlier than the stall limit after the last bytes, though long past the idle limit.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(PathOf("jev__.upd")); }, 30000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(4000));
  String rest;
  conn.ExtendDeadline(5000);
  EXPECT_EQ(conn.ReadReply(rest, err), ExchangeStatus::kClosedWithoutReply);
  ClientConnection next;
  EXPECT_EQ(Announce(next, key, "5000"), (Lines{"200"}));
}

TEST_F(UpgradeTest, PlantedLinksAreNotFollowed) {
  StartAgent();
  const std::string target = WriteFile("target", "keep me");
  const std::string before = ReadFile(agentPath);

  ASSERT_EQ(::symlink(target.c_str(), PathOf("jev__.upd").c_str()), 0);
  ClientConnection conn;
  String key;
  EXPECT_EQ(Announce(conn, key, "1000"), (Lines{"300", "Cannot create temp file"}));
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(PathOf("jev__.upd")));
  ASSERT_EQ(::unlink(PathOf("jev__.upd").c_str()), 0);

  ASSERT_EQ(::symlink(target.c_str(), PathOf("jevupd__.sh").c_str()), 0);
  EXPECT_EQ(Transfer(Wrapper(1000)),
            (Lines{"300", "Binary code transferred. Cannot create script file"}));
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(PathOf("jevupd__.sh")));
  EXPECT_FALSE(Exists(PathOf("jev__.upd")));
  EXPECT_EQ(ReadFile(agentPath), before);
  EXPECT_FALSE(Ask("GetInfo").empty());
  EXPECT_EQ(CountOf(Console(), "Listening..."), 1u);
}

TEST_F(UpgradeTest, RefusedWithoutTheRightToUpgrade) {
  for (const char* extra : {"allowupdates=0\n", "updateaddr=10.9.8.7\n"}) {
    SCOPED_TRACE(extra);
    StartAgent(extra);
    ClientConnection conn;
    String key;
    EXPECT_EQ(Announce(conn, key, "1000"), (Lines{"600", "Operation is not allowed"}));
    EXPECT_FALSE(Exists(PathOf("jev__.upd")));
    StopAgent();
  }
}

}  // namespace
