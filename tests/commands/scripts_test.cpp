#include "commands/scripts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fileutils.h"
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

// Temporary names are chosen per thread, and the dispatcher runs on this one, so the names the
// commands will use can be planted beforehand.
TEST_F(CommandsTest, PlantedLinksAreNeverWrittenThrough) {
  std::string script = WriteFile("cpu.sh", "#!/bin/sh\necho 12.5\n");
  ::chmod(script.c_str(), 0700);
  ChangeSettings([&](TJEVSettings& s) { s.cpuusagescript = FromStd(script); });
  std::string victim = WriteFile("victim", "keep");
  const std::string id = std::to_string(GetUniqueThreadID());
  std::string output = PathOf("tmpjev-" + id + ".txt").substr(0, Dir().size() + 1 + 25);
  std::string scriptName = PathOf("tmp-" + id + "-0");
  ASSERT_EQ(::symlink(victim.c_str(), output.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), scriptName.c_str()), 0);

  ASSERT_EQ(Dispatch("TEST-CPU\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "12.5000"}));
  ASSERT_EQ(Dispatch("TEST-ShellScript\nsh %script%\necho scriptres:1\n\n10\n0\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "scriptres:1", ""}));
  EXPECT_EQ(ReadFile("victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(output)));
  EXPECT_TRUE(std::filesystem::is_symlink(scriptName));  // skipped, not ours to remove
}

TEST_F(CommandsTest, NoUsableTemporaryDirectory) {
  std::string script = WriteFile("list.sh", "#!/bin/sh\necho one\n");
  ::chmod(script.c_str(), 0700);
  ChangeSettings([&](TJEVSettings& s) { s.proclistscript = FromStd(script); });
  ::setenv("TMPDIR", PathOf("gone").c_str(), 1);
  ASSERT_EQ(Dispatch("TEST-ShellScript\nsh %script%\necho x\n\n10\n0\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"301", "Cannot create temp file"}));
  ASSERT_EQ(Dispatch("GetProcessesList\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"301", "cannot get temp file"}));
}

TEST_F(CommandsTest, AFloodOfOutputIsCutAtOneMebibyte) {
  // 2 MB of 500-byte lines, then the result line.
  ASSERT_EQ(Dispatch("TEST-ShellScript\nsh %script%\nhead -c 2000000 /dev/zero | tr '\\0' x | "
                     "fold -w 500; echo; echo scriptres:end\n\n0\n100000000\n\r"),
            1);
  Lines lines = ReplyLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1], "scriptres:end");
  const std::string kLine = std::string(500, 'x') + "%0D%0A";
  EXPECT_EQ(lines[2].size(), (1u << 20) / 502 * kLine.size());
  EXPECT_EQ(lines[2].substr(0, kLine.size()), kLine);
}

}  // namespace
