#include "config/status.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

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
  EXPECT_LE(JEVFlags.started, std::time(nullptr));
  EXPECT_STREQ(AgentStatus.AgentVersion, "1.28");
}

}  // namespace
