#include "config/allow_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

class AllowListsTest : public TempDirTest {
 protected:
  // Loads the lists from files of the test directory ("" for a list that is not set); the
  // configuration file's folder is the test directory, so relative names lie there.
  int Load(const char* programs, const char* scripts, std::string* err = nullptr) {
    String text;
    const std::string cfg = PathOf("jev.cfg");
    int result = LoadAllowLists(programs, scripts, cfg.c_str(), lists, text);
    if (err != nullptr) *err = ToStd(text);
    return result;
  }

  AllowLists lists;
};

TEST_F(AllowListsTest, CommandLinesAgainstAList) {
  WriteFile("programs",
            "# the checks this host needs\n"
            "\n"
            "  /usr/lib/nagios/plugins/check_disk -w 10% -c 5% -p /  \n"
            "/bin/echo 'two words'\n"
            "/usr/bin/printf *\n"
            "/bin/ls '*'\n"
            "/bin/sh %script%\n");
  ASSERT_EQ(Load("programs", ""), 1);
  struct Case {
    const char* line;
    bool allowed;
  };
  const Case kCases[] = {
      {"/usr/lib/nagios/plugins/check_disk -w 10% -c 5% -p /", true},
      // The words count, not the blanks or quotes that make them.
      {"/usr/lib/nagios/plugins/check_disk  -w 10%\t-c 5% -p /", true},
      {"'/usr/lib/nagios/plugins/check_disk' -w \"10%\" -c 5% -p /", true},
      {"/usr/lib/nagios/plugins/check_disk -w 10% -c 5% -p / -x", false},
      {"/usr/lib/nagios/plugins/check_disk -w 10% -c 5%", false},
      {"/bin/echo 'two words'", true},
      {"/bin/echo two words", false},
      {"/bin/echo 'two  words'", false},
      // A final unquoted star takes any further words, none included.
      {"/usr/bin/printf", true},
      {"/usr/bin/printf %s\\n 'a b' c", true},
      {"/usr/bin/printfx a", false},
      {"printf a", false},
      // A quoted star is the word * itself.
      {"/bin/ls *", true},
      {"/bin/ls * x", false},
      // A shell script template is not a program line.
      {"/bin/sh %script%", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProgramAllowed(lists, c.line), c.allowed);
  }
}

TEST_F(AllowListsTest, NoListAllowsEverythingAnEmptyListNothing) {
  ASSERT_EQ(Load("", ""), 1);
  EXPECT_TRUE(ProgramAllowed(lists, "/bin/anything at all"));
  EXPECT_TRUE(ScriptDigestAllowed(lists, std::string(64, '0')));
  WriteFile("empty", "# nothing yet\n\n");
  ASSERT_EQ(Load("empty", "empty"), 1);
  EXPECT_FALSE(ProgramAllowed(lists, "/bin/true"));
  EXPECT_FALSE(ScriptDigestAllowed(lists, std::string(64, '0')));
}

TEST_F(AllowListsTest, ScriptTemplatesCompareAfterTheReplacement) {
  WriteFile("programs", "/bin/sh %script% %params%\n/bin/bash %script% *\n");
  ASSERT_EQ(Load("programs", ""), 1);
  struct Case {
    const char* pattern;
    const char* params;
    bool allowed;
  };
  const Case kCases[] = {
      {"/bin/sh %script% %params%", "-x 'a b'", true},
      {"/bin/sh %script% %params%", "", true},
      {"/bin/sh %script% %params% more", "a", false},
      {"%params% %script%", "/bin/sh", false},
      {"/bin/bash %script% %params% anything", "a", true},
      // A parameter cannot turn into the list's star.
      {"/bin/sh %script% %params% more", "*", false},
      {"/bin/dash %script%", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " with " + c.params);
    EXPECT_EQ(ScriptCommandAllowed(lists, c.pattern, "/tmp/tmp-1-0", c.params), c.allowed);
  }
}

TEST_F(AllowListsTest, DigestLinesAsSha256sumPrintsThem) {
  const std::string a(64, 'a');
  WriteFile("scripts",
            "# checks\n" + std::string(64, 'A') + "  check.sh\n" + std::string(64, 'b') + "\n");
  ASSERT_EQ(Load("", "scripts"), 1);
  EXPECT_TRUE(ScriptDigestAllowed(lists, a));
  EXPECT_TRUE(ScriptDigestAllowed(lists, std::string(64, 'b')));
  EXPECT_FALSE(ScriptDigestAllowed(lists, std::string(64, 'c')));
}

// A list that cannot be trusted or read stops the load with a reason naming the file, and the
// lists stay as they were.
TEST_F(AllowListsTest, UnusableFilesAreRefusedWithTheirName) {
  WriteFile("programs", "/bin/true\n");
  ASSERT_EQ(Load("programs", ""), 1);
  WriteFile("open", "/bin/true\n");
  ::chmod(PathOf("open").c_str(), 0666);
  WriteFile("groupwritable", "/bin/true\n");
  ::chmod(PathOf("groupwritable").c_str(), 0620);
  WriteFile("baddigest", "not-a-digest\n");
  ::mkdir(PathOf("folder").c_str(), 0700);
  struct Case {
    const char* programs;
    const char* scripts;
    const char* want;
  };
  const Case kCases[] = {
      {"missing", "", "Cannot read programs file '"},
      {"open", "", "Programs file '"},
      {"groupwritable", "", "may be written by others"},
      {"folder", "", "is not a regular file"},
      {"", "baddigest", "Line 1 of scripts file '"},
      {"", "missing", "Cannot read scripts file '"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.programs) + c.scripts);
    std::string err;
    EXPECT_EQ(Load(c.programs, c.scripts, &err), 0);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_NE(err.find(Dir()), std::string::npos) << err;
    EXPECT_TRUE(ProgramAllowed(lists, "/bin/true"));
    EXPECT_FALSE(ProgramAllowed(lists, "/bin/false"));
  }
  if (::geteuid() == 0) {
    WriteFile("foreign", "/bin/true\n");
    ASSERT_EQ(::chown(PathOf("foreign").c_str(), 65534, 65534), 0);
    std::string err;
    EXPECT_EQ(Load("foreign", "", &err), 0);
    EXPECT_NE(err.find("may be written by others"), std::string::npos) << err;
  }
}

}  // namespace
