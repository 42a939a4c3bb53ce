#include "base/fileutils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

using Names = std::set<std::string>;

TEST(PathText, DelimitersAndParts) {
  struct Case {
    const char* in;
    const char* include;
    const char* exclude;
    const char* path;
    const char* name;
  };
  const Case kCases[] = {
      {"", "/", "", "", ""},
      {"/", "/", "", "/", ""},
      {"/tmp", "/tmp/", "/tmp", "/", "tmp"},
      {"/tmp/", "/tmp/", "/tmp", "/tmp/", ""},
      {"a//", "a//", "a/", "a//", ""},
      {"/var/log/messages", "/var/log/messages/", "/var/log/messages", "/var/log/", "messages"},
      {"messages", "messages/", "messages", "", "messages"},
      {"/var/log/", "/var/log/", "/var/log", "/var/log/", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const String s(c.in);
    EXPECT_EQ(ToStd(IncludeTrailingPathDelimiter(s)), c.include);
    EXPECT_EQ(ToStd(ExcludeTrailingPathDelimiter(s)), c.exclude);
    EXPECT_EQ(ToStd(ExtractFilePath(s)), c.path);
    EXPECT_EQ(ToStd(ExtractFileName(s)), c.name);
  }
  EXPECT_EQ(LastDelimiter("/.", String("/a/b.c")), 5);
  EXPECT_EQ(LastDelimiter("/", String("abc")), 0);
  String withNul;
  withNul.CopyData("a/\0b", 4);
  EXPECT_EQ(LastDelimiter("/", withNul), 2);
  EXPECT_EQ(IsPathDelimiter(String("a/"), 2), 1);
  EXPECT_EQ(IsPathDelimiter(String("a/"), 1), 0);
  EXPECT_EQ(IsPathDelimiter(String("a/"), 3), 0);
  EXPECT_EQ(IsPathDelimiter(String("/"), 0), 0);
  EXPECT_EQ(ExtractFileName(String(("/" + std::string(5000, 'n')).c_str())).Length(), 4095);
}

class FileUtilsTest : public TempDirTest {
 protected:
  String DirString() const { return String(Dir().c_str()); }
};

TEST_F(FileUtilsTest, FileQueries) {
  const std::string file = WriteFile("f.txt", "12345");
  const std::string missing = PathOf("missing");
  EXPECT_EQ(FileExists(file.c_str()), 1);
  EXPECT_EQ(FileExists(Dir().c_str()), 0);
  EXPECT_EQ(FileExists(missing.c_str()), 0);
  EXPECT_EQ(DirectoryExists(Dir().c_str()), 1);
  EXPECT_EQ(DirectoryExists(file.c_str()), 0);
  EXPECT_EQ(FileSize(file.c_str()), 5);
  EXPECT_EQ(FileSize(missing.c_str()), -1);
  EXPECT_EQ(FileAge(missing.c_str()), -1);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(FileAge(file.c_str()), static_cast<int32_t>(st.st_mtime));

  const std::string link = PathOf("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(FileExists(link.c_str()), 1);  // links are followed
  EXPECT_EQ(DeleteFile(link.c_str()), 1);
  EXPECT_EQ(FileExists(file.c_str()), 1);
  EXPECT_EQ(DeleteFile(link.c_str()), 0);
}

TEST_F(FileUtilsTest, OpenRegularFileOpensOnlyRegularFiles) {
  const std::string file = WriteFile("f.txt", "12345");
  const std::string link = PathOf("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = PathOf("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {file, link}) {
    UniqueFd fd = OpenRegularFile(path.c_str());
    ASSERT_GE(fd.Get(), 0) << path;
    char buf[8];
    EXPECT_EQ(::read(fd.Get(), buf, sizeof(buf)), 5);
  }
  // A fifo without writer would block the open itself; a device would be read without end.
  for (const std::string& path : {fifo, Dir(), PathOf("missing"), std::string("/dev/zero")}) {
    EXPECT_LT(OpenRegularFile(path.c_str()).Get(), 0) << path;
  }
  EXPECT_LT(OpenRegularFile(nullptr).Get(), 0);
}

// A small tree: regular, hidden, read-only, fifo, directory and links to a file and a directory.
class FindTest : public FileUtilsTest {
 protected:
  void SetUp() override {
    FileUtilsTest::SetUp();
    WriteFile("plain.txt", "plain");
    WriteFile(".profile", "");
    WriteFile("a.log", "");
    WriteFile(".log", "");
    ASSERT_EQ(::chmod(WriteFile("ro.txt", "ro").c_str(), 0444), 0);
    ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(PathOf("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(PathOf("plain.txt").c_str(), PathOf("link_file").c_str()), 0);
    ASSERT_EQ(::symlink(PathOf("sub").c_str(), PathOf("link_dir").c_str()), 0);
  }

  // Every name a search returns, with the record of each found entry.
  Names Search(const String& path, const char* mask, int attr) {
    Names names;
    TSearchRec sr;
    for (int r = FindFirst(path, String(mask), attr, sr); r == 0; r = FindNext(sr)) {
      EXPECT_TRUE(names.insert(sr.name).second) << sr.name;
      found_[sr.name] = sr;
      if (names.size() > 100) break;
    }
    FindClose(sr);
    EXPECT_EQ(sr.dirHandle, nullptr);
    return names;
  }

  std::map<std::string, TSearchRec> found_;
};

TEST_F(FindTest, AttributeRequestsSelectEntriesAndNeverReturnLinks) {
  // The superuser may write everything, so the read-only file is writable for it.
  const bool root = ::geteuid() == 0;
  const Names all = {".", "..", "plain.txt", ".profile", "a.log", ".log", "ro.txt", "fifo", "sub"};
  auto without = [&](Names names, std::initializer_list<const char*> gone) {
    for (const char* g : gone) names.erase(g);
    return names;
  };
  struct Case {
    int attr;
    Names want;
  };
  const Case kCases[] = {
      {63, all},
      {61, without(all, {".profile", ".log"})},
      {59, without(all, {"fifo"})},
      {57, without(all, {".profile", ".log", "fifo"})},
      {47, without(all, {".", "..", "sub"})},
      {16, root ? without(all, {".profile", ".log", "fifo"})
                : without(all, {".profile", ".log", "fifo", "ro.txt"})},
      {0, root ? Names{"plain.txt", "a.log", "ro.txt"} : Names{"plain.txt", "a.log"}},
      {127, all},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attr);
    EXPECT_EQ(Search(DirString(), "*", c.attr), c.want);
  }

  EXPECT_EQ(found_[".profile"].attr, static_cast<uint32_t>(ATTR_HIDDEN));
  EXPECT_EQ(found_["fifo"].attr, static_cast<uint32_t>(ATTR_SPECIAL));
  EXPECT_EQ(found_["sub"].attr, static_cast<uint32_t>(ATTR_DIRECTORY));
  EXPECT_EQ(found_["ro.txt"].attr, root ? 0u : static_cast<uint32_t>(ATTR_READONLY));
  const TSearchRec& plain = found_["plain.txt"];
  EXPECT_EQ(plain.attr, 0u);
  EXPECT_EQ(plain.size, 5);
  EXPECT_TRUE(S_ISREG(plain.mode));
  EXPECT_EQ(plain.time, static_cast<int64_t>(FileAge(PathOf("plain.txt").c_str())));
  // Copies are snapshots: they never hold the directory open.
  EXPECT_EQ(plain.dirHandle, nullptr);
  EXPECT_EQ(ToStd(plain.path), Dir() + "/");
}

TEST_F(FindTest, MasksMatchLeadingDotsAndEmptyMaskMatchesNothing) {
  EXPECT_EQ(Search(DirString(), "*.log", 63), (Names{"a.log", ".log"}));
  EXPECT_EQ(Search(DirString(), "?lain.txt", 63), Names{"plain.txt"});
  EXPECT_EQ(Search(DirString(), "link_*", 63), Names{});
  TSearchRec sr;
  EXPECT_EQ(FindFirst(DirString(), String(), 63, sr), -1);
  EXPECT_EQ(sr.dirHandle, nullptr);
}

TEST_F(FindTest, EmptyPathSearchesTheCurrentDirectory) {
  const String before = GetCurrentDir();
  ASSERT_EQ(::chdir(PathOf("sub").c_str()), 0);
  WriteFile("sub/here.txt", "");
  const Names names = Search(String(), "*.txt", 63);
  const String here = GetFirstMatchedFile(String("*.txt"));
  const String cwd = GetCurrentDir();
  ASSERT_EQ(::chdir(ToStd(before).c_str()), 0);
  EXPECT_EQ(names, Names{"here.txt"});
  EXPECT_EQ(ToStd(here), "here.txt");
  EXPECT_EQ(ToStd(cwd), PathOf("sub"));
}

TEST_F(FindTest, GetFirstMatchedFileReturnsOnlyRegularFiles) {
  struct Case {
    std::string pattern;
    std::string want;
  };
  const Case kCases[] = {
      {PathOf("plain.txt"), PathOf("plain.txt")},
      {PathOf("p*.txt"), PathOf("plain.txt")},
      {PathOf("link_file"), ""},
      {PathOf("link_dir"), ""},
      {PathOf("sub"), ""},
      {PathOf("nothing*"), ""},
      {PathOf("missing/x"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ToStd(GetFirstMatchedFile(String(c.pattern.c_str()))), c.want);
  }
}

TEST_F(FileUtilsTest, FindFirstOnEmptyAndMissingDirectories) {
  ASSERT_EQ(::mkdir(PathOf("empty").c_str(), 0755), 0);
  const String empty(PathOf("empty").c_str());
  TSearchRec sr;
  ASSERT_EQ(FindFirst(empty, String("*"), 63, sr), 0);
  EXPECT_TRUE(std::strcmp(sr.name, ".") == 0 || std::strcmp(sr.name, "..") == 0) << sr.name;
  EXPECT_EQ(sr.attr, static_cast<uint32_t>(ATTR_DIRECTORY));
  EXPECT_EQ(FindNext(sr), 0);
  EXPECT_EQ(FindNext(sr), -1);
  FindClose(sr);
  FindClose(sr);
  EXPECT_EQ(FindFirst(empty, String("*"), 47, sr), -1);
  EXPECT_EQ(sr.dirHandle, nullptr);

  EXPECT_EQ(FindFirst(String(PathOf("missing").c_str()), String("*"), 63, sr), ENOENT);
  EXPECT_EQ(sr.dirHandle, nullptr);
  EXPECT_EQ(FindFirst(String(WriteFile("file", "").c_str()), String("*"), 63, sr), ENOTDIR);

  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir(PathOf("locked").c_str(), 0), 0);
    EXPECT_EQ(FindFirst(String(PathOf("locked").c_str()), String("*"), 63, sr), EACCES);
  }
}

// Sets TMPDIR and TMP for one test and restores them afterwards.
class TempNameTest : public FileUtilsTest {
 protected:
  void SetUp() override {
    FileUtilsTest::SetUp();
    for (const char* var : {"TMPDIR", "TMP"}) {
      const char* v = ::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    Set(nullptr, nullptr);
  }
  void TearDown() override {
    for (const auto& [var, value] : saved_) {
      if (value) {
        ::setenv(var, value->c_str(), 1);
      } else {
        ::unsetenv(var);
      }
    }
    FileUtilsTest::TearDown();
  }
  static void Set(const char* tmpdir, const char* tmp) {
    tmpdir ? ::setenv("TMPDIR", tmpdir, 1) : ::unsetenv("TMPDIR");
    tmp ? ::setenv("TMP", tmp, 1) : ::unsetenv("TMP");
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(TempNameTest, NamedFileGoesIntoTheTemporaryDirectory) {
  struct Case {
    const char* tmpdir;
    const char* tmp;
    int size;
    int want;
    const char* path;
  };
  const Case kCases[] = {
      {nullptr, nullptr, 512, 1, "./x.txt"},
      {"/var/tmp", nullptr, 512, 1, "/var/tmp/x.txt"},
      {"/var/tmp", "/other", 512, 1, "/var/tmp/x.txt"},
      {nullptr, "/other", 512, 1, "/other/x.txt"},
      {"", nullptr, 512, 1, "./x.txt"},
      {nullptr, nullptr, 18, 1, "./x.txt"},
      {nullptr, nullptr, 17, 0, ""},  // the directory needs 16 bytes of room after it
      {"/a/very/long/temporary/dir", nullptr, 30, 0, ""},  // no room for a name
      {nullptr, nullptr, 512, 1, "./x.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.tmpdir ? c.tmpdir : "-") << " " << c.size);
    Set(c.tmpdir, c.tmp);
    char buf[512];
    std::strcpy(buf, "junk");
    EXPECT_EQ(gettempfilename(buf, c.size, "x.txt"), c.want);
    EXPECT_STREQ(buf, c.path);
  }

  char buf[64] = "untouched";
  EXPECT_EQ(gettempfilename(buf, 15, "x.txt"), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(gettempfilename(nullptr, 512, "x.txt"), 0);
  // A name that does not fit is refused rather than cut into another name.
  EXPECT_EQ(gettempfilename(buf, 20, "a-name-too-long-for-twenty.txt"), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(TempNameTest, FreshNamesSkipTakenOnes) {
  Set(Dir().c_str(), nullptr);
  char first[512];
  ASSERT_EQ(gettempfilename(first, sizeof(first), nullptr), 1);
  const std::string prefix =
      Dir() + "/tmp-" + std::to_string(static_cast<long>(GetUniqueThreadID())) + "-";
  EXPECT_EQ(std::string(first), prefix + "0");
  EXPECT_EQ(FileExists(first), 0);  // only a name is chosen

  WriteFile(std::string(first).substr(Dir().size() + 1), "");
  char second[512];
  ASSERT_EQ(gettempfilename(second, sizeof(second), nullptr), 1);
  EXPECT_EQ(std::string(second), prefix + "1");

  // A dangling link holds a name as well.
  ASSERT_EQ(::symlink(PathOf("nowhere").c_str(), second), 0);
  char third[512];
  ASSERT_EQ(gettempfilename(third, sizeof(third), nullptr), 1);
  EXPECT_EQ(std::string(third), prefix + "2");

  // The number must fit: a buffer with room for the prefix only fails.
  char tight[512];
  const int prefixOnly = static_cast<int>(prefix.size()) + 1;
  EXPECT_EQ(gettempfilename(tight, prefixOnly, nullptr), 0);
  EXPECT_STREQ(tight, "");
}

TEST(ThreadId, StableInAThreadAndDistinctBetweenThreads) {
  const int64_t mine = GetUniqueThreadID();
  EXPECT_EQ(GetUniqueThreadID(), mine);
  int64_t other = mine;
  std::thread t([&other] { other = GetUniqueThreadID(); });
  t.join();
  EXPECT_NE(other, mine);
  // A forked child's thread has the same thread handle as the one that forked, in another
  // process: its number must differ too, or the temporary names of two agents would collide.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int64_t id = GetUniqueThreadID();
    ::_exit(::write(fds[1], &id, sizeof id) == sizeof id ? 0 : 1);
  }
  ::close(fds[1]);
  int64_t childId = mine;
  EXPECT_EQ(::read(fds[0], &childId, sizeof childId), static_cast<ssize_t>(sizeof childId));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(childId, mine);
}

}  // namespace
