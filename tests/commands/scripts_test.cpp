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
#include "crypto/sha256.h"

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
  std::string output = PathOf("tmpjev-" + id + ".txt");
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

namespace {

// The files the commands left in the test directory's temporary area (every temporary name
// begins with "tmp").
std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("tmp", 0) == 0) names.push_back(name);
  }
  return names;
}

std::string DigestOf(const std::string& text) {
  return Sha256Hex(Sha256Of(text.data(), text.size()));
}

}  // namespace

// With a programs list, a command line runs only when listed; a refused one starts nothing.
TEST_F(CommandsTest, ProgramsListDecidesWhichCommandLinesRun) {
  const std::string allowed = PathOf("allowed");
  const std::string refused = PathOf("refused");
  WriteFile("programs", "/bin/touch " + allowed + "\n/bin/sh -c *\n");
  ::chmod(PathOf("programs").c_str(), 0600);
  LoadConfig("executeaction=1\nprogramsfile=programs\n");
  struct Case {
    std::string request;
    Lines want;
    bool ran;
  };
  const Case kCases[] = {
      {"TEST-ExternalPrg\n/bin/touch " + allowed + "\n\n\n5000\n\r", {"200", "0"}, true},
      {"TEST-ExternalPrg\n/bin/touch " + refused + "\n\n\n5000\n\r",
       {"600", "test is not allowed"},
       false},
      {"ACT-ExternalCmd\n/bin/touch " + refused + "\n/\n0\n5000\n\r",
       {"600", "operation is not allowed"},
       false},
      {"ACT-ExternalCmd\n/bin/sh -c 'touch " + allowed + "'\n/\n0\n5000\n\r", {"200", "0"}, true},
      // The words after the star's prefix are arguments, never a shell's text.
      {"TEST-ExternalPrg\n/bin/sh -x -c 'touch " + refused + "'\n\n\n5000\n\r",
       {"600", "test is not allowed"},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    ::unlink(allowed.c_str());
    ASSERT_EQ(Dispatch(c.request), 1);
    EXPECT_EQ(ReplyLines(), c.want);
    EXPECT_EQ(::access(allowed.c_str(), F_OK) == 0, c.ran);
    EXPECT_NE(::access(refused.c_str(), F_OK), 0);
    EXPECT_TRUE(TemporaryFiles(Dir()).empty());
  }
  // The failure log names each refused command line and its peer.
  const std::string log = ReadFile("log2.txt");
  EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("refused: /bin/touch " + refused), std::string::npos) << log;
  EXPECT_NE(log.find("refused: /bin/sh -x -c 'touch " + refused + "'"), std::string::npos) << log;
}

// A listed script runs; another script with the same template does not, and leaves no file.
TEST_F(CommandsTest, ScriptsListDecidesWhichScriptsRun) {
  const std::string listed = "echo scriptres:listed\n";
  WriteFile("scripts", DigestOf(listed) + "  listed.sh\n");
  WriteFile("programs", "/bin/sh %script% %params%\n");
  ::chmod(PathOf("scripts").c_str(), 0600);
  ::chmod(PathOf("programs").c_str(), 0600);
  LoadConfig("scriptsfile=" + PathOf("scripts") + "\nprogramsfile=programs\n");
  const std::string marker = PathOf("ran");
  struct Case {
    std::string pattern;
    std::string script;  // as sent: line breaks escaped
    Lines want;
  };
  const Case kCases[] = {
      {"/bin/sh %script% %params%", "echo scriptres:listed%0A", {"200", "scriptres:listed", ""}},
      // The line breaks are decoded before the digest, so CR LF hashes as LF.
      {"/bin/sh %script% %params%", "echo scriptres:listed%0D%0A", {"200", "scriptres:listed", ""}},
      {"/bin/sh %script% %params%", "touch " + marker + "%0A", {"600", "test is not allowed"}},
      {"/bin/sh -x %script%", "echo scriptres:listed%0A", {"600", "test is not allowed"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern + " " + c.script);
    ASSERT_EQ(Dispatch("TEST-ShellScript\n" + c.pattern + "\n" + c.script + "\n\n10\n0\n\r"), 1);
    EXPECT_EQ(ReplyLines(), c.want);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_TRUE(TemporaryFiles(Dir()).empty());
  }
}

// ReloadCfg reads the lists again; SetSettings shows and moves them, and refuses one it cannot
// read before anything changes.
TEST_F(CommandsTest, ListsFollowReloadAndSetSettings) {
  WriteFile("programs", "/bin/false\n");
  ::chmod(PathOf("programs").c_str(), 0600);
  LoadConfig("programsfile=programs\n");
  const std::string request = "TEST-ExternalPrg\n/bin/true\n\n\n5000\n\r";
  ASSERT_EQ(Dispatch(request), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"600", "test is not allowed"}));

  WriteFile("programs", "/bin/false\n/bin/true\n");
  ASSERT_EQ(Dispatch("ReloadCfg\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "Ok"}));
  ASSERT_EQ(Dispatch(request), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "0"}));

  ASSERT_EQ(Dispatch("SetSettings\nProgramsFile=nowhere\nComment=changed\n\r"), 1);
  Lines lines = ReplyLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "300");
  EXPECT_NE(lines[1].find("nowhere"), std::string::npos) << lines[1];
  EXPECT_EQ(ToStd(CurrentSettings()->comment), "");

  WriteFile("other", "/bin/echo\n");
  ::chmod(PathOf("other").c_str(), 0600);
  ASSERT_EQ(Dispatch("SetSettings\nProgramsFile=other\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200"}));
  ASSERT_EQ(Dispatch("GetSettings\n\r"), 1);
  EXPECT_EQ(ValueOf(ReplyLines(), "ProgramsFile"), "other");
  EXPECT_NE(ReadFile("jev.cfg").find("programsfile=other"), std::string::npos);
  ASSERT_EQ(Dispatch(request), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"600", "test is not allowed"}));

  // A list that others may write stops the reload, and the lists in force stay.
  ::chmod(PathOf("other").c_str(), 0666);
  ASSERT_EQ(Dispatch("ReloadCfg\n\r"), 1);
  EXPECT_EQ(ReplyLines()[0], "300");
  ASSERT_EQ(Dispatch("TEST-ExternalPrg\n/bin/echo\n\n\n5000\n\r"), 1);
  EXPECT_EQ(ReplyLines(), (Lines{"200", "0"}));
}
