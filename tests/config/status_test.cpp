#include "config/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The start time of this process image from the kernel: its boot time plus the process's start
// in clock ticks after it; 0 when /proc cannot tell.
time_t ProcessStartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string all;
  std::getline(stat, all);
  // The fields after the command name, which is in parentheses and may hold blanks.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  long long ticks = 0;
  // starttime is field 22 of the line; the fields read here start at field 3.
  for (int i = 3; i <= 22 && fields >> field; ++i) ticks = std::atoll(field.c_str());
  std::ifstream boot("/proc/stat");
  std::string word;
  long long btime = 0;
  while (boot >> word) {
    if (word == "btime" && boot >> btime) break;
  }
  if (btime == 0) return 0;
  return static_cast<time_t>(btime + ticks / ::sysconf(_SC_CLK_TCK));
}

TEST(Status, StartedIsTheStartOfThisProcess) {
  const time_t kernel = ProcessStartTime();
  ASSERT_GT(kernel, 0);
  // Whole seconds on both sides, and a slow start under the sanitizers.
  EXPECT_GE(JEVFlags.started, kernel - 1);
  EXPECT_LE(JEVFlags.started, kernel + 10);
}

TEST(Status, UpgradeClaimIsHeldByOneCallerAtATime) {
  EXPECT_EQ(JEVFlags.ClaimUpgrade(), 1);
  EXPECT_EQ(JEVFlags.ClaimUpgrade(), 0);
  JEVFlags.ReleaseUpgrade();
  EXPECT_EQ(JEVFlags.ClaimUpgrade(), 1);
  JEVFlags.ReleaseUpgrade();
}

TEST(Status, CountersMoveTogether) {
  ConnectionCounters before = ReadConnectionCounters();
  CountConnectionStarted();
  CountConnectionStarted();
  CountConnectionEnded();
  CountConnectionRefused();
  ConnectionCounters after = ReadConnectionCounters();
  EXPECT_EQ(after.active - before.active, 1);
  EXPECT_EQ(after.opened - before.opened, 2);
  EXPECT_EQ(after.failed - before.failed, 1);
  EXPECT_STREQ(AgentStatus.AgentVersion, "1.28");
}

}  // namespace
