// The configuration check: each kind of broken line with its line number, the closest key,
// the findings of loaded settings, and whether the agent would start.
#include "config/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "env_guard.h"
#include "support/temp_dir.h"

namespace {

class ConfigCheckTest : public TempDirTest {
 protected:
  // The findings of text as "LINE: text".
  std::vector<std::string> Scan(const std::string& text) {
    std::vector<std::string> out;
    std::string path = WriteFile("jev.cfg", text);
    for (const ConfigFinding& f : ScanConfigFile(path.c_str())) {
      out.push_back(std::to_string(f.line) + ": " + f.text);
    }
    return out;
  }
  // The check's output and exit status for text (mode: the file's permission bits).
  int Check(const std::string& text, std::string& output, mode_t mode = 0600) {
    std::string path = WriteFile("jev.cfg", text);
    ::chmod(path.c_str(), mode);
    std::string outPath = PathOf("out.txt");
    FILE* out = std::fopen(outPath.c_str(), "w");
    int status = CheckConfiguration(path.c_str(), out);
    std::fclose(out);
    output = ReadFile("out.txt");
    return status;
  }
  std::string Base() { return "password=secret\njevpath=" + WriteFile("jev", "binary") + "\n"; }

  EnvGuard tmpdirGuard_{"TMPDIR"};  // a load points TMPDIR at the folder it settles on
};

TEST_F(ConfigCheckTest, EachBrokenLineIsNamedWithItsNumber) {
  struct Case {
    std::string file;
    std::string finding;  // "" for a clean file
  };
  const Case kCases[] = {
      {"# a comment\npasswrod=x\n", "2: unknown key 'passwrod' (did you mean 'password'?)"},
      {"port=1055\nnosuchthing=1\n", "2: unknown key 'nosuchthing'; the line is ignored"},
      {"port=23058x\n", "1: port=23058x: not a whole number (the agent reads it as 23058)"},
      {"\n\ntimeout=4s\n", "3: timeout=4s: not a whole number (the agent reads it as 4)"},
      {"tcp=yes\n", "1: tcp=yes: a switch is 0 or 1 (read as off)"},
      {"filterlist=10.0.0.1 10.0.0.2\nfiltermarks=1\n",
       "2: filtermarks has 1 mark but filterlist has 2 entries"},
      {"filtermarks=101\n", "1: filtermarks has 3 marks but filterlist has 1 entry"},
      {"port=1055\ntimeout=-1\ntcp=0\nfiltermarks=11\nfilterlist=a b\n;x=1\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> found = Scan(c.file);
    if (c.finding.empty()) {
      EXPECT_TRUE(found.empty()) << found[0];
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind(c.finding, 0), 0u) << found[0];
  }
  // The rest of an over-long line is no key line of its own.
  EXPECT_TRUE(Scan("comment=" + std::string(2000, 'a') + "=b\n").empty());
}

TEST_F(ConfigCheckTest, ClosestKeyOnlyWhenClose) {
  EXPECT_EQ(ClosestConfigKey("passwrod"), "password");
  EXPECT_EQ(ClosestConfigKey("filtermark"), "filtermarks");
  EXPECT_EQ(ClosestConfigKey("prot"), "port") << "two letters swapped are one slip";
  EXPECT_EQ(ClosestConfigKey("completelydifferent"), "");
}

TEST_F(ConfigCheckTest, WouldStartOrNot) {
  std::string out;
  EXPECT_EQ(Check(Base() + "port=1055\n", out), 0) << out;
  EXPECT_NE(out.find("  password=(set)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << "the password's value is never shown";
  EXPECT_NE(out.find("the agent would start (0 warnings)"), std::string::npos) << out;

  EXPECT_EQ(Check("port=1055\n", out), 1);
  EXPECT_NE(out.find("the agent would not start:\n  Password is not specified!\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Check(Base() + "port=abc\n", out), 1);
  EXPECT_NE(out.find(":3: port=abc: not a whole number"), std::string::npos) << out;
}

TEST_F(ConfigCheckTest, LoadedSettingsThatWouldBreakLater) {
  std::string out;
  WriteFile("noexec.sh", "#!/bin/sh\n");
  std::string file = Base() + "port=1055\ncpuusagescript=" + PathOf("missing.sh") +
                     "\nproccntscript=" + PathOf("noexec.sh") +
                     "\nlogfails=1\nbadlogfile=" + PathOf("nodir/bad.txt") + "\n";
  EXPECT_EQ(Check(file, out, 0644), 0);
  for (const std::string& part :
       {"cpuusagescript: " + PathOf("missing.sh") + " does not exist",
        "proccntscript: " + PathOf("noexec.sh") + " is not executable",
        "badlogfile: the folder " + PathOf("nodir") + " cannot be written",
        std::string("holds the password and every user may read it")}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  EXPECT_EQ(Check(Base() + "port=1055\n", out, 0640), 0);
  EXPECT_EQ(out.find("every user may read it"), std::string::npos);
}

}  // namespace
