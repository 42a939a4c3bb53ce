#include "commands/filelist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "commands_fixture.h"

namespace {

using Lines = std::vector<std::string>;

struct Listing {
  std::string code, dir;
  int count = -1, fields = -1;
  std::map<std::string, Lines> entries;  // name -> the other fields
  bool foldersFirst = true;
};

class FileListTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    list = PathOf("L") + "/";
    ASSERT_EQ(::mkdir(PathOf("L").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(PathOf("L/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(PathOf("L/.cache").c_str(), 0755), 0);
    WriteFile("L/x.conf", "xyz");
    WriteFile("L/y.txt", "y");
    WriteFile("L/.bashrc", "bb");
    ASSERT_EQ(::mkfifo(PathOf("L/p").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("x.conf", PathOf("L/ln").c_str()), 0);
    ASSERT_EQ(::symlink("a", PathOf("L/dl").c_str()), 0);
  }

  // GetFilesList with parameters 1 to 9; the entries parsed with fields per entry.
  Listing List(const std::string& dir, const std::string& mask, const std::string& switches) {
    std::string text = "GetFilesList\n" + dir + "\n" + mask + "\n";
    for (char f : switches) text += std::string(1, f) + "\n";
    Dispatch(text + "\r");
    Lines lines = ReplyLines();
    Listing l;
    if (lines.empty()) return l;
    l.code = lines[0];
    if (lines.size() < 4) return l;
    l.dir = lines[1];
    l.count = std::stoi(lines[2]);
    l.fields = std::stoi(lines[3]);
    bool seenFile = false;
    for (size_t i = 4; i + static_cast<size_t>(l.fields) <= lines.size(); i += l.fields) {
      Lines rest(lines.begin() + static_cast<long>(i) + 1,
                 lines.begin() + static_cast<long>(i) + l.fields);
      const bool folder = (std::stoi(rest[0]) & 16) != 0;
      if (folder && seenFile) l.foldersFirst = false;
      seenFile = seenFile || !folder;
      l.entries[lines[i]] = rest;
    }
    return l;
  }

  std::string list;
};

std::map<std::string, std::string> Attributes(const Listing& l) {
  std::map<std::string, std::string> out;
  for (const auto& [name, fields] : l.entries) out[name] = fields[0];
  return out;
}

TEST_F(FileListTest, FoldersThenFilesByHiddenAndSpecialChoice) {
  // The agent may write all of them here; root may write every entry anyway.
  struct Case {
    const char* switches;  // parameters 3 to 9
    std::map<std::string, std::string> want;
  };
  const Case kCases[] = {
      {"1100000", {{"..", "16"}, {"a", "16"}, {"x.conf", "0"}, {"y.txt", "0"}}},
      {"1110000",
       {{"..", "16"},
        {"a", "16"},
        {".cache", "18"},
        {"x.conf", "0"},
        {"y.txt", "0"},
        {".bashrc", "2"}}},
      {"1101000", {{"..", "16"}, {"a", "16"}, {"x.conf", "0"}, {"y.txt", "0"}, {"p", "4"}}},
      {"1000000", {{"..", "16"}, {"a", "16"}}},
      {"0100000", {{"x.conf", "0"}, {"y.txt", "0"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.switches);
    Listing l = List(list, "", c.switches);
    EXPECT_EQ(l.code, "200");
    EXPECT_EQ(l.dir, list);
    EXPECT_EQ(l.fields, 2);
    EXPECT_EQ(l.count, static_cast<int>(c.want.size()));
    EXPECT_EQ(Attributes(l), c.want);
    EXPECT_TRUE(l.foldersFirst);
  }
  // The mask selects files only.
  EXPECT_EQ(Attributes(List(list, "*.conf", "1100000")),
            (std::map<std::string, std::string>{{"..", "16"}, {"a", "16"}, {"x.conf", "0"}}));
}

TEST_F(FileListTest, OptionalSizeAndTimes) {
  Listing l = List(list, "x.conf", "0100111");
  EXPECT_EQ(l.fields, 5);
  ASSERT_EQ(l.count, 1);
  struct stat st;
  ASSERT_EQ(::lstat(PathOf("L/x.conf").c_str(), &st), 0);
  const Lines& f = l.entries["x.conf"];
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[1], "     3");
  EXPECT_EQ(f[2].size(), 14u);
  EXPECT_EQ(f[3].size(), 14u);
  EXPECT_EQ(List(list, "x.conf", "0100010").entries["x.conf"].size(), 2u);  // ctime alone

  // A snapshot of an entry that vanished reports the status-change time as the epoch.
  TSearchRec entry;
  std::snprintf(entry.name, sizeof(entry.name), "%s", "gone");
  JEVReply out;
  AddFileStr(out, String(list.c_str()), entry, 0, 1, 0);
  JEVReply epoch;
  epoch.AddTimeParam(0L);
  EXPECT_EQ(ToStd(out), "gone\n0\n" + ToStd(epoch));
}

TEST_F(FileListTest, WhichDirectoryIsListed) {
  Listing file = List(PathOf("L/x.conf"), "*.txt", "0100000");
  EXPECT_EQ(file.dir, list);
  EXPECT_EQ(Attributes(file), (std::map<std::string, std::string>{{"y.txt", "0"}}));
  EXPECT_EQ(List(PathOf("L"), "", "1000000").dir, list);
  EXPECT_EQ(List("", "", "0000000").dir, "/");
  EXPECT_EQ(List("bare-name", "", "0000000").dir, "/");
  Listing missing = List(PathOf("missing/"), "", "1100000");
  EXPECT_EQ(missing.code, "200");
  EXPECT_EQ(missing.dir, PathOf("missing/"));
  EXPECT_EQ(missing.count, 0);
}

TEST_F(FileListTest, LineBreaksInNamesTravelEscapedAndForgeNoEntries) {
  ASSERT_EQ(::mkdir(PathOf("N").c_str(), 0755), 0);
  WriteFile("N/fake\n16\n  4096\nevil", "x");
  WriteFile("N/cr\rname", "y");
  Listing l = List(PathOf("N"), "", "1100000");
  EXPECT_EQ(l.code, "200");
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(Attributes(l),
            (std::map<std::string, std::string>{
                {"..", "16"}, {"fake%0A16%0A  4096%0Aevil", "0"}, {"cr%0Dname", "0"}}));
}

TEST_F(FileListTest, AFolderThatExistsButCannotBeReadAnswers301) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ASSERT_EQ(::chmod(PathOf("L/a").c_str(), 0300), 0);
  Dispatch("GetFilesList\n" + PathOf("L/a") + "/\n*\n1\n1\n0\n0\n0\n0\n0\n\r");
  EXPECT_EQ(ReplyLines(),
            (Lines{"301", "Cannot read folder \"" + PathOf("L/a") + "/\": Permission denied"}));
  ASSERT_EQ(::chmod(PathOf("L/a").c_str(), 0755), 0);
}

TEST_F(FileListTest, AvailableWhenAnyFileTestIs) {
  LoadConfig("foldersize=0\ncountfiles=0\nfileexists=0\nfilecrc=0\ncomparefiles=0\ntextlog=1\n");
  EXPECT_EQ(List(list, "", "1100000").count, 4);
}

}  // namespace
