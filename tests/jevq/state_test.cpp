// The check state files: where they go, that they survive a round trip, that they are
// replaced whole and owner-only, and that two runs of one check do not overlap.
#include "jevq/state.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/env_guard.h"
#include "support/temp_dir.h"

namespace {

class StateTest : public TempDirTest {};

TEST_F(StateTest, DirectoryComesFromTheOptionThenXdgThenHome) {
  EnvGuard xdg("XDG_STATE_HOME");
  EnvGuard home("HOME");
  std::string dir, err;
  ASSERT_EQ(ResolveStateDirectory(PathOf("opt/a/"), dir, err), 1) << err;
  EXPECT_EQ(dir, PathOf("opt/a"));
  ::setenv("XDG_STATE_HOME", PathOf("xdg").c_str(), 1);
  ASSERT_EQ(ResolveStateDirectory("", dir, err), 1) << err;
  EXPECT_EQ(dir, PathOf("xdg/jev"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", PathOf("home").c_str(), 1);
  ASSERT_EQ(ResolveStateDirectory("", dir, err), 1) << err;
  EXPECT_EQ(dir, PathOf("home/.local/state/jev"));
  ::unsetenv("HOME");
  EXPECT_EQ(ResolveStateDirectory("", dir, err), 0);
  EXPECT_NE(err.find("--state-dir"), std::string::npos) << err;
  WriteFile("plain", "x");
  EXPECT_EQ(ResolveStateDirectory(PathOf("plain"), dir, err), 0);
}

TEST_F(StateTest, ValuesSurviveARoundTripAndTheFileIsReplacedWhole) {
  std::string err;
  StateValues values;
  EXPECT_EQ(LoadState(Dir(), "x.state", values, err), 0);
  StateValues saved = {{"search", "a\\b\nc\rd"}, {"position", "-1"}, {"empty", ""}};
  ASSERT_EQ(SaveState(Dir(), "x.state", saved, err), 1) << err;
  ASSERT_EQ(LoadState(Dir(), "x.state", values, err), 1) << err;
  EXPECT_EQ(values, saved);
  saved["position"] = "42";
  ASSERT_EQ(SaveState(Dir(), "x.state", saved, err), 1) << err;
  ASSERT_EQ(LoadState(Dir(), "x.state", values, err), 1) << err;
  EXPECT_EQ(values["position"], "42");

  struct stat st {};
  ASSERT_EQ(::stat(PathOf("x.state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1) << "a temporary file was left behind";
}

TEST_F(StateTest, SavingIntoAMissingDirectoryFailsAndLeavesNothing) {
  std::string err;
  EXPECT_EQ(SaveState(PathOf("none"), "x.state", {{"a", "1"}}, err), 0);
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(std::filesystem::exists(PathOf("none")));
}

TEST_F(StateTest, NamesDifferByIdentityAndKind) {
  EXPECT_EQ(StateFileName("log", "a"), StateFileName("log", "a"));
  EXPECT_NE(StateFileName("log", "a"), StateFileName("log", "b"));
  EXPECT_NE(StateFileName("log", "a"), StateFileName("crc", "a"));
  EXPECT_EQ(StateFileName("log", "a").find('/'), std::string::npos);
}

TEST_F(StateTest, ASecondLockWaitsUntilItsDeadlineAndThenFails) {
  std::string err;
  UniqueFd first, second;
  ASSERT_EQ(LockState(Dir(), "x.state", SteadyNowMs() + 1000, first, err), 1) << err;
  long long start = SteadyNowMs();
  EXPECT_EQ(LockState(Dir(), "x.state", start + 200, second, err), 0);
  EXPECT_GE(SteadyNowMs() - start, 200);
  EXPECT_NE(err.find("another run"), std::string::npos) << err;
  first.Reset();
  EXPECT_EQ(LockState(Dir(), "x.state", SteadyNowMs() + 1000, second, err), 1) << err;
}

}  // namespace
