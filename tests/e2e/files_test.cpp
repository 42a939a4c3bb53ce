// The file and folder tests and the directory listing through the running agent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "agent_process.h"
#include "support/request.h"

namespace {

using Lines = std::vector<std::string>;

class FilesAgentTest : public AgentTest {
 protected:
  void MakeDir(const std::string& name) {
    ASSERT_EQ(::mkdir(PathOf(name).c_str(), 0755), 0) << name;
  }
  static void SetMtime(const std::string& path, time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
};

TEST_F(FilesAgentTest, EachCommandsMainPathAndErrors) {
  MakeDir("d");
  const std::string a = WriteFile("d/a.log", "0123456789");
  WriteFile("d/b.log", "0123456789abcdefghij");
  WriteFile("d/c.txt", "12345");
  StartAgent();
  struct Case {
    const char* command;
    Lines params;
    Lines want;
  };
  const Case kCases[] = {
      {"TEST-FileCRC", {PathOf("d/c.txt")}, {"200", "873121251"}},  // ~crc32("12345")
      {"TEST-FileCRC", {PathOf("d/none")}, {"301", "Cannot open file"}},
      {"TEST-CountFiles", {PathOf("d"), "*.log", "0", "0", "0"}, {"200", "2"}},
      {"TEST-CountFiles", {PathOf("d"), "*", "0", "3", "9"}, {"200", "2"}},
      {"TEST-CountFiles", {PathOf("d"), "*", "0", "6", "0"}, {"501", "Wrong parameter"}},
      {"TEST-CountFiles", {PathOf("d"), "*", "0", "1", "abc"}, {"501", "Wrong parameter"}},
      {"TEST-CountFiles",
       {PathOf("none"), "*", "0", "0", "0"},
       {"301", "Folder doesn`t exist or access denied"}},
      {"TEST-FolderSize", {PathOf("d/*.log"), "0"}, {"200", "    30"}},
      {"TEST-FolderSize", {PathOf("d"), "1"}, {"200", "    35"}},
      {"TEST-FolderSize",
       {PathOf("none/x"), "1"},
       {"301", "Folder/File doesn`t exist or access denied"}},
      {"TEST-FileCompare", {"1", a, PathOf("d/b.log"), "0", "0", "1"}, {"200", "1"}},
      {"TEST-FileCompare", {"1", a, PathOf("d/b.log"), "0", "1", "1"}, {"200", "0"}},
      {"TEST-FileCompare", {"2", PathOf("d/b.log"), a}, {"200", "1"}},
      {"TEST-FileCompare", {"3", a, "456", "1", "0"}, {"200", "1"}},
      {"TEST-FileCompare", {"3", a, "", "1", "0"}, {"301", "I/O Error"}},
      {"TEST-FileCompare", {"9", a}, {"501", "Wrong parameter"}},
      {"TEST-FileCompare", {"9", PathOf("d/none")}, {"301", "File doesn`t exist"}},
      {"TEST-FileExists", {PathOf("d/none")}, {"301", "no such file or acess denied"}},
      {"TEST-UNC", {""}, {"501", "Path not specified"}},
      {"TEST-UNC", {PathOf("none")}, {"301", "No such file or directory"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + (c.params.empty() ? "" : c.params[0]));
    EXPECT_EQ(Ask(c.command, c.params), c.want);
  }

  Lines exists = Ask("TEST-FileExists", {a});
  ASSERT_EQ(exists.size(), 5u);
  EXPECT_EQ(exists[0], "200");
  EXPECT_EQ(exists[1], "    10");
  EXPECT_EQ(exists[4], a);

  Lines unc = Ask("TEST-UNC", {Dir() + "\\"});
  ASSERT_EQ(unc.size(), 4u);
  EXPECT_EQ(unc[0], "200");
  EXPECT_GE(std::stoll(unc[1]), std::stoll(unc[2]));
  EXPECT_GE(std::stoll(unc[2]), std::stoll(unc[3]));

  EXPECT_EQ(Ask("GetFilesList", {PathOf("d"), "*.txt", "1", "1", "0", "0", "0", "0", "0"}),
            (Lines{"200", PathOf("d/"), "2", "2", "..", "16", "c.txt", "0"}));
  EXPECT_EQ(Ask("GetFilesList", {PathOf("d/a.log"), "c*", "0", "1", "0", "0", "1", "0", "0"}),
            (Lines{"200", PathOf("d/"), "1", "3", "c.txt", "0", "     5"}));
}

TEST_F(FilesAgentTest, SwitchedOffCommandsAnswer600) {
  StartAgent(
      "unc=0\nfoldersize=0\ncountfiles=0\nfileexists=0\nfilecrc=0\ncomparefiles=0\ntextlog=0\n");
  for (const char* command : {"TEST-UNC", "TEST-FolderSize", "TEST-FileExists", "TEST-FileCompare",
                              "TEST-FileCRC", "TEST-CountFiles", "GetFilesList"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Ask(command, {Dir()}), (Lines{"600", "test is not allowed"}));
  }
}

TEST_F(FilesAgentTest, MacrosAndWildcards) {
  MakeDir("logs");
  MakeDir("logs/2026-01");
  MakeDir("logs/2026-02");
  SetMtime(WriteFile("logs/2026-02/x.log", "older"), 1000);
  SetMtime(WriteFile("logs/2026-02/y.log", "newest"), 3000);
  SetMtime(WriteFile("logs/2026-01/z.log", "z"), 2000);
  SetMtime(PathOf("logs/2026-01"), 1000);
  SetMtime(PathOf("logs/2026-02"), 2000);
  StartAgent();

  const std::string newest = PathOf("logs/%NewestFolder%/%newestfile%");
  Lines exists = Ask("TEST-FileExists", ParamsAt({{1, newest}, {7, "1"}}));
  ASSERT_EQ(exists.size(), 5u);
  EXPECT_EQ(exists[1], "     6");
  EXPECT_EQ(exists[4], PathOf("logs/2026-02/y.log"));
  EXPECT_EQ(Ask("TEST-FileExists", {newest})[0], "301") << "macros only with their flag";
  EXPECT_EQ(Ask("TEST-FileExists", {PathOf("logs/2026-02/x*")}).back(),
            PathOf("logs/2026-02/x.log"));

  EXPECT_EQ(Ask("TEST-CountFiles", ParamsAt({{1, PathOf("logs/%oldestfolder%")},
                                             {2, "*.log"},
                                             {3, "0"},
                                             {4, "0"},
                                             {5, "0"},
                                             {11, "1"}})),
            (Lines{"200", "1"}));
  EXPECT_EQ(Ask("TEST-FolderSize", ParamsAt({{1, PathOf("logs/%newestfolder%/*.log")}, {8, "1"}})),
            (Lines{"200", "    11"}));
  EXPECT_EQ(Ask("TEST-FolderSize", {PathOf("logs/*"), "1"}), (Lines{"200", "    12"}));
  EXPECT_EQ(Ask("TEST-FileCompare", ParamsAt({{1, "2"},
                                              {2, PathOf("logs/%newestfolder%/%newestfile%")},
                                              {3, PathOf("logs/2026-02/y.log")},
                                              {12, "1"}})),
            (Lines{"200", "1"}));
}

TEST_F(FilesAgentTest, FolderWalksDoNotFollowASymbolicLinkLoop) {
  MakeDir("t");
  MakeDir("t/a");
  MakeDir("t/a/b");
  WriteFile("t/one", "1");
  WriteFile("t/a/two", "22");
  WriteFile("t/a/b/three", "333");
  ASSERT_EQ(::symlink("..", PathOf("t/a/b/up").c_str()), 0);
  ASSERT_EQ(::symlink(PathOf("t").c_str(), PathOf("t/a/root").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", PathOf("t/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", PathOf("t/loop2").c_str()), 0);
  StartAgent();
  EXPECT_EQ(Ask("TEST-CountFiles", {PathOf("t"), "*", "1", "0", "0"}), (Lines{"200", "3"}));
  EXPECT_EQ(Ask("TEST-CountFiles", {PathOf("t"), "*", "1", "5", "0"}), (Lines{"200", "2"}));
  EXPECT_EQ(Ask("TEST-FolderSize", {PathOf("t"), "1"}), (Lines{"200", "     6"}));
  EXPECT_EQ(Ask("TEST-FileCRC", {PathOf("t/loop1")}), (Lines{"301", "Cannot open file"}));
}

TEST_F(FilesAgentTest, TheCrcOfAFifoIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0644), 0);
  StartAgent();
  EXPECT_EQ(Ask("TEST-FileCRC", {PathOf("fifo")}), (Lines{"301", "Cannot open file"}));
  EXPECT_EQ(Ask("TEST-FileCompare", {"1", PathOf("fifo"), PathOf("fifo"), "0", "0", "1"}),
            (Lines{"301", "File doesn`t exist"}));
  // A device is refused too, instead of read without end.
  EXPECT_EQ(Ask("TEST-FileCRC", {"/dev/zero"}), (Lines{"301", "Cannot open file"}));
}

}  // namespace
