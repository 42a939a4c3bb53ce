#include "commands/upgrade.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands_fixture.h"
#include "config/settings.h"
#include "config/status.h"
#include "crypto/twofish.h"
#include "protocol/client.h"

namespace {

constexpr int kSize = 3000;

class UpgradeTransferTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    Twofish_initialise();
    trailer = ToStd(UpgradeTrailer(FromStd(executable), "key"));
  }

  void TearDown() override {
    // A finished transfer keeps the claim and the script for the main loop.
    if (JEVFlags.upgradeScript.Length() > 0) {
      JEVFlags.upgradeScript = "";
      JEVFlags.ReleaseUpgrade();
    }
    CommandsTest::TearDown();
  }

  // Starts a transfer of kSize bytes under the session key "key".
  void Start() {
    ASSERT_EQ(upgrade.RequestUpgrade("key"), 1);
    upgrade.size = kSize;
    ASSERT_EQ(DoUpgrading(upgrade, nullptr, 0, err), 1) << ToStd(err);
  }

  // Hands bytes to the transfer in chunks of the given lengths, the rest in one; the result of
  // the last call.
  int Feed(const std::string& bytes, const std::vector<size_t>& chunks) {
    size_t pos = 0;
    int result = 1;
    for (size_t n : chunks) {
      result = DoUpgrading(upgrade, bytes.data() + pos, static_cast<int>(n), err);
      pos += n;
    }
    if (pos < bytes.size()) {
      result = DoUpgrading(upgrade, bytes.data() + pos, static_cast<int>(bytes.size() - pos), err);
    }
    return result;
  }

  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(PathOf(name).c_str(), &st) == 0;
  }

  unsigned Mode(const std::string& name) const {
    struct stat st {};
    ::stat(PathOf(name).c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string executable = std::string(kSize - 1, 'x') + "\n";
  std::string trailer;
  String err;
};

TEST_F(UpgradeTransferTest, TrailerIsCheckedOnceItsSixteenBytesAreThere) {
  const std::vector<size_t> kChunkings[] = {
      {},                     // executable and trailer in one receive
      {1024, 1024, 952},      // the executable ends exactly with a receive
      {1024, 1024, 952 + 5},  // the trailer split over two receives
      {kSize + 15},           // the last byte of the trailer alone
  };
  for (const std::vector<size_t>& chunks : kChunkings) {
    SCOPED_TRACE(chunks.size());
    Start();
    EXPECT_EQ(Feed(executable + trailer, chunks), 1) << ToStd(err);
    EXPECT_EQ(ToStd(err), "");
    EXPECT_EQ(upgrade.active, 0);
    EXPECT_EQ(ReadFile("jev__.upd"), executable);
    EXPECT_EQ(Mode("jev__.upd"), 0775u);
    EXPECT_EQ(Mode("jevupd__.sh"), 0775u);
    EXPECT_EQ(ToStd(JEVFlags.upgradeScript), PathOf("jevupd__.sh"));
    // The script is one that installs this transfer's file over this agent (the e2e upgrade
    // tests run it).
    const std::string script = ReadFile("jevupd__.sh");
    EXPECT_EQ(script.substr(0, 2), "#!");
    EXPECT_NE(script.find(PathOf("jev__.upd")), std::string::npos) << script;
    EXPECT_NE(script.find(ToStd(CurrentSettings()->jevpath)), std::string::npos) << script;
    // Until the script has replaced the process, no other transfer may overwrite the file.
    EXPECT_EQ(JEVFlags.ClaimUpgrade(), 0);
    JEVFlags.upgradeScript = "";
    JEVFlags.ReleaseUpgrade();
    upgrade = UpgradeRec();
  }
}

TEST_F(UpgradeTransferTest, WrongTrailerLeavesNoFileAndReleasesTheClaim) {
  struct TrailerCase {
    const char* name;
    std::string bytes;
    std::vector<size_t> chunks;
  };
  std::string changed = executable;
  changed[0] = changed[0] == 'y' ? 'z' : 'y';
  const TrailerCase kCases[] = {
      {"17 bytes", executable + trailer + "x", {}},
      {"17 bytes over two receives", executable + trailer + "x", {kSize + 10}},
      {"another key", executable + ToStd(UpgradeTrailer(FromStd(executable), "other")), {}},
      {"a changed byte", changed + trailer, {}},
  };
  for (const TrailerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Start();
    EXPECT_EQ(Feed(c.bytes, c.chunks), 0);
    EXPECT_EQ(ToStd(err), "Wrong CRC");
    EXPECT_EQ(upgrade.active, 0);
    EXPECT_FALSE(Exists("jev__.upd"));
    EXPECT_FALSE(Exists("jevupd__.sh"));
    EXPECT_EQ(JEVFlags.upgradeScript.Length(), 0);
    ASSERT_EQ(JEVFlags.ClaimUpgrade(), 1);
    JEVFlags.ReleaseUpgrade();
    upgrade = UpgradeRec();
  }
}

TEST_F(UpgradeTransferTest, ShortWriteIsAWriteErrorAndLeavesNoFile) {
  // In a child: the file size limit makes the write fail half-way.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    UpgradeRec u;
    u.RequestUpgrade("key");
    u.size = kSize;
    String why;
    bool ok = DoUpgrading(u, nullptr, 0, why) == 1 &&
              DoUpgrading(u, executable.data(), kSize, why) == 0 && why == "Write error" &&
              u.active == 0 && !Exists("jev__.upd");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UpgradeTransferTest, NameTakenBySomethingElseIsNeitherOpenedNorRemoved) {
  std::filesystem::create_directory(PathOf("jev__.upd"));
  ASSERT_EQ(upgrade.RequestUpgrade("key"), 1);
  upgrade.size = kSize;
  EXPECT_EQ(DoUpgrading(upgrade, nullptr, 0, err), 0);
  EXPECT_EQ(ToStd(err), "Cannot create temp file");
  EXPECT_EQ(upgrade.active, 0);
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("jev__.upd")));

  // A file of ours left behind by an earlier run is replaced.
  std::filesystem::remove(PathOf("jev__.upd"));
  WriteFile("jev__.upd", "stale");
  Start();
  EXPECT_EQ(Mode("jev__.upd"), 0600u);
  EXPECT_EQ(ReadFile("jev__.upd"), "");
  AbandonUpgrade(upgrade);
  EXPECT_FALSE(Exists("jev__.upd"));
}

// The script run by /bin/sh with arguments; waits for it (bounded by the script itself).
int RunScript(const std::string& script, const std::vector<std::string>& args) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/bin/sh", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UpgradeTransferTest, ScriptSwapsTheExecutableAndStartsItWithTheSameArguments) {
  // Every path holds bytes the shell would otherwise interpret.
  const std::string dir = PathOf("a b'c$d`e\"f");
  std::filesystem::create_directory(dir);
  const std::string agent = dir + "/jev";
  const std::string fresh = dir + "/new 'one'";
  const std::string script = dir + "/$script";
  const std::string out = PathOf("out");
  WriteFile("a b'c$d`e\"f/jev", "#!/bin/sh\necho old > '" + out + "'\n");
  WriteFile("a b'c$d`e\"f/new 'one'", "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$0.out\"\n");
  ::chmod(fresh.c_str(), 0775);
  ::chmod(agent.c_str(), 0775);
  String text = UpgradeScriptText(FromStd(agent), FromStd(fresh), FromStd(script));
  ASSERT_GT(text.Length(), 0);
  WriteFile("a b'c$d`e\"f/$script", ToStd(text));

  EXPECT_EQ(RunScript(script, {"-i", "a file with 'quotes' and $HOME", ""}), 0);
  EXPECT_EQ(ReadFile(agent + ".out"), "[-i][a file with 'quotes' and $HOME][]");
  EXPECT_EQ(ReadFile(agent), "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$0.out\"\n");
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_FALSE(std::filesystem::exists(agent + ".upd"));

  // A copy that fails leaves the old executable in place, and it is started.
  WriteFile("a b'c$d`e\"f/jev", "#!/bin/sh\necho old > '" + out + "'\n");
  WriteFile("a b'c$d`e\"f/$script", ToStd(text));
  EXPECT_EQ(RunScript(script, {"-i"}), 0);
  EXPECT_EQ(ReadFile(out), "old\n");
  EXPECT_EQ(ReadFile(agent), "#!/bin/sh\necho old > '" + out + "'\n");
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_FALSE(std::filesystem::exists(agent + ".upd"));

  EXPECT_EQ(
      UpgradeScriptText(FromStd(std::string("a\0b", 3)), FromStd(fresh), FromStd(script)).Length(),
      0);
}

}  // namespace
