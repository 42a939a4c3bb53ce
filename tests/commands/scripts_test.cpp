#include "commands/scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands_fixture.h"
#include "config/settings.h"

namespace {

using Lines = std::vector<std::string>;

// The checks of the configured script that come before anything runs.
TEST_F(CommandsTest, ConfiguredScriptThatIsUnsetOrMissing) {
  struct Case {
    const char* request;
    const char* label;
    String TJEVSettings::*script;
  };
  const Case kCases[] = {
      {"GetProcessesList\n\r", "ProcList", &TJEVSettings::proclistscript},
      {"TEST-Process\n\nsshd\n\r", "ProcCnt", &TJEVSettings::proccntscript},
      {"TEST-CPU\n\r", "CPUUsage", &TJEVSettings::cpuusagescript},
  };
  const std::string dir = Dir();
  const std::string missing = PathOf("missing.sh");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    for (const std::string& value : {std::string(), missing, dir}) {
      ChangeSettings([&](TJEVSettings& s) { s.*c.script = FromStd(value); });
      ASSERT_EQ(Dispatch(c.request), 1);
      std::string want = std::string(c.label) +
                         (value.empty() ? " script is not speified" : " script doesn't exist");
      EXPECT_EQ(ReplyLines(), (Lines{"301", want}));
    }
  }
  // The script is checked before the process name.
  ASSERT_EQ(Dispatch("TEST-Process\n\n\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"301", "ProcCnt script doesn't exist"}));
}

}  // namespace
