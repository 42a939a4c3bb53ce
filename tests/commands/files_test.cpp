#include "commands/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands_fixture.h"
#include "net/iplib.h"
#include "support/request.h"

namespace {

using Lines = std::vector<std::string>;

std::string TimeText(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02d%02d%04d%02d%02d%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string Wide(long long v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%6lld", v);
  return buf;
}

// The value TEST-FileCRC reports: the running CRC-32, not inverted.
unsigned int CrcOf(const std::string& data) {
  return ~static_cast<unsigned int>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

class FilesTest : public CommandsTest {
 protected:
  // The reply lines of command with params (parameter n at index n - 1).
  Lines Run(const std::string& command, const Lines& params) {
    std::string text = command + "\n";
    for (const std::string& p : params) text += p + "\n";
    Dispatch(text + "\r");
    return ReplyLines();
  }
  // The reply lines of a request text, for running requests elsewhere (in a child process).
  std::function<Lines(const std::string&)> Dispatcher() {
    return [this](const std::string& request) {
      Dispatch(request);
      return ReplyLines();
    };
  }
  std::string MakeDir(const std::string& name) {
    std::string path = PathOf(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    return path;
  }
  std::string Link(const std::string& target, const std::string& name) {
    std::string path = PathOf(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }
  std::string Fifo(const std::string& name) {
    std::string path = PathOf(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    return path;
  }
  static void SetMtime(const std::string& path, time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // d/: a.txt (10 bytes, two hours old), b.log (100), .hidden.txt (1), a fifo, a link to a.txt
  // and a link loop back to d; d/sub/c.txt (5) with a link up to d, d/sub/deeper/e.txt (7);
  // d/.hsub/f.txt (3), a hidden sub-folder.
  void MakeTree() {
    MakeDir("d");
    SetMtime(WriteFile("d/a.txt", std::string(10, 'a')), std::time(nullptr) - 7200);
    WriteFile("d/b.log", std::string(100, 'b'));
    WriteFile("d/.hidden.txt", "h");
    Fifo("d/fifo");
    Link("a.txt", "d/link");
    Link(".", "d/loop");
    MakeDir("d/sub");
    WriteFile("d/sub/c.txt", "ccccc");
    Link("..", "d/sub/up");
    MakeDir("d/sub/deeper");
    WriteFile("d/sub/deeper/e.txt", "eeeeeee");
    MakeDir("d/.hsub");
    WriteFile("d/.hsub/f.txt", "fff");
  }
};

TEST_F(FilesTest, EveryFileCommandAnswers600WhenItsSwitchIsOff) {
  LoadConfig(
      "unc=0\nfoldersize=0\ncountfiles=0\nfileexists=0\nfilecrc=0\ncomparefiles=0\ntextlog=0\n");
  const std::string path = WriteFile("f", "x");
  for (const char* command : {"TEST-UNC", "TEST-FolderSize", "TEST-FileExists", "TEST-FileCompare",
                              "TEST-FileCRC", "TEST-CountFiles", "GetFilesList"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Run(command, {path}), (Lines{"600", "test is not allowed"}));
  }
}

TEST_F(FilesTest, FileExistsReportsSizeTimesAndThePathExamined) {
  MakeDir("d");
  const std::string path = WriteFile("d/messages", "hello");
  SetMtime(path, 1700000000);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  const Lines want = {"200", Wide(5), TimeText(st.st_ctime), TimeText(1700000000), path};
  EXPECT_EQ(Run("TEST-FileExists", {path}), want);
  // The wildcard fallback and the macros name the same file.
  EXPECT_EQ(Run("TEST-FileExists", {PathOf("d/mess*")}), want);
  EXPECT_EQ(Run("TEST-FileExists", ParamsAt({{1, PathOf("d/%NewestFile%")}, {7, "1"}})), want);

  EXPECT_EQ(Run("TEST-FileExists", {PathOf("d/missing")}),
            (Lines{"301", "no such file or acess denied"}));
  EXPECT_EQ(Run("TEST-FileExists", {""}), (Lines{"301", "no such file or acess denied"}));
  // Without the flag a macro is an ordinary (missing) name.
  EXPECT_EQ(Run("TEST-FileExists", {PathOf("d/%NewestFile%")})[0], "301");

  // A link is reported itself, not its target.
  const std::string link = Link("messages-target-name", "d/link");
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_EQ(Run("TEST-FileExists", {link})[1], Wide(st.st_size));
}

TEST_F(FilesTest, CountFilesByModeMaskAndSubFolders) {
  MakeTree();
  struct Case {
    const char* mask;
    const char* subfolders;
    const char* mode;
    const char* limit;
    int want;
  };
  const Case kCases[] = {
      {"*", "0", "0", "", 4},       // a.txt b.log .hidden.txt fifo; no links, no folders
      {"*.txt", "0", "0", "", 2},   // a.txt .hidden.txt
      {"*.txt", "1", "0", "", 4},   // + sub/c.txt sub/deeper/e.txt; .hsub is not entered
      {"*", "0", "5", "", 2},       // sub .hsub
      {"*", "1", "5", "", 3},       // + sub/deeper; the links lead nowhere
      {"s*", "1", "5", "", 1},      // the mask applies to the folders counted
      {"*", "0", "3", "50", 1},     // b.log
      {"*", "0", "4", "50", 3},     // a.txt .hidden.txt fifo
      {"*", "0", "3", "", 3},       // an empty limit is 0: a.txt b.log .hidden.txt
      {"*", "0", "1", "60", 1},     // a.txt
      {"*", "0", "2", "60", 3},     // b.log .hidden.txt fifo
      {"*.none", "0", "0", "", 0},  // the folder exists, nothing matches
      {"", "1", "0", "", 0},        // an empty mask matches nothing
      {"*", "1", "0", "", 6},       // + sub/c.txt sub/deeper/e.txt
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mask) + " sub " + c.subfolders + " mode " + c.mode);
    EXPECT_EQ(Run("TEST-CountFiles", {PathOf("d"), c.mask, c.subfolders, c.mode, c.limit}),
              (Lines{"200", std::to_string(c.want)}));
  }
}

TEST_F(FilesTest, CountFilesRefusesBadModesAndLimitsAndMissingFolders) {
  MakeDir("d");
  const Lines wrong = {"501", "Wrong parameter"};
  EXPECT_EQ(Run("TEST-CountFiles", {PathOf("d"), "*", "0", "6", "0"}), wrong);
  EXPECT_EQ(Run("TEST-CountFiles", {PathOf("d"), "*", "0", "-1", "0"}), wrong);
  EXPECT_EQ(Run("TEST-CountFiles", {PathOf("d"), "*", "0", "1", "abc"}), wrong);
  EXPECT_EQ(Run("TEST-CountFiles", {PathOf("d"), "*", "0", "0", "0"}), (Lines{"200", "0"}));
  const Lines missing = {"301", "Folder doesn`t exist or access denied"};
  EXPECT_EQ(Run("TEST-CountFiles", {PathOf("nothing"), "*", "0", "0", "0"}), missing);
  EXPECT_EQ(Run("TEST-CountFiles", {PathOf("nothing"), "*", "1", "0", "0"}), missing);
  EXPECT_EQ(Run("TEST-CountFiles", {WriteFile("d/file", "x"), "*", "0", "0", "0"}), missing);
}

TEST_F(FilesTest, CountFilesWithSubFoldersNeedsAFolderItMayWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  MakeDir("d");
  MakeDir("d/locked");
  WriteFile("d/locked/x", "x");
  ASSERT_EQ(::chmod(PathOf("d/locked/x").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(PathOf("d/locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(PathOf("d").c_str(), 0555), 0);
  EXPECT_EQ(CountFiles(FromStd(PathOf("d/locked")), "*", 0, AllFiles, 0), 1);
  EXPECT_EQ(CountFiles(FromStd(PathOf("d/locked")), "*", 1, AllFiles, 0), -1);
  ASSERT_EQ(::chmod(PathOf("d").c_str(), 0755), 0);
  // Writable now: ".." of d/locked is accepted, so the folder counts as searched.
  EXPECT_EQ(CountFiles(FromStd(PathOf("d/locked")), "*", 1, AllFiles, 0), 1);
  // An unwritable sub-folder is not entered.
  EXPECT_EQ(CountFiles(FromStd(PathOf("d")), "*", 1, AllFiles, 0), 0);
  ASSERT_EQ(::chmod(PathOf("d/locked").c_str(), 0755), 0);
}

TEST_F(FilesTest, CountFilesCountsAFileOfTheLimitMinuteNeitherOlderNorNewer) {
  MakeDir("d");
  const std::string path = WriteFile("d/f", "x");
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long minute = now_min();
    SetMtime(path, static_cast<time_t>((minute - 60) * 60 + 30));
    const int older = CountFiles(FromStd(PathOf("d")), "*", 0, OlderThan, 60);
    const int newer = CountFiles(FromStd(PathOf("d")), "*", 0, NewerThan, 60);
    if (now_min() != minute) continue;  // the minute turned while counting
    EXPECT_EQ(older, 0);
    EXPECT_EQ(newer, 0);
    EXPECT_EQ(CountFiles(FromStd(PathOf("d")), "*", 0, OlderThan, 59), 1);
    EXPECT_EQ(CountFiles(FromStd(PathOf("d")), "*", 0, NewerThan, 61), 1);
    return;
  }
  ADD_FAILURE() << "the minute kept turning";
}

TEST_F(FilesTest, FolderSizeSumsMatchingFilesWithoutFollowingLinks) {
  MakeTree();
  struct Case {
    std::string path;
    const char* subfolders;
    const char* want;
  };
  const Case kCases[] = {
      {PathOf("d"), "0", "111"},      {PathOf("d/"), "1", "126"},
      {PathOf("d/*.txt"), "0", "11"}, {PathOf("d/*.txt"), "1", "26"},
      {PathOf("d/a.txt"), "0", "10"}, {PathOf("d/*.none"), "1", "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " sub " + c.subfolders);
    EXPECT_EQ(Run("TEST-FolderSize", {c.path, c.subfolders}),
              (Lines{"200", Wide(std::stoll(c.want))}));
  }
  SetMtime(PathOf("d/sub"), std::time(nullptr) + 100);
  EXPECT_EQ(Run("TEST-FolderSize", ParamsAt({{1, PathOf("d/%newestFOLDER%")}, {2, "1"}, {8, "1"}})),
            (Lines{"200", Wide(12)}));
  EXPECT_EQ(Run("TEST-FolderSize", {PathOf("nothing/x"), "1"}),
            (Lines{"301", "Folder/File doesn`t exist or access denied"}));
}

// A chain of depth folders "d" below the new folder name, each holding a 10-byte file "f".
void MakeDeepChain(const std::string& top, int depth) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(f, "0123456789", 10), 10);
    ::close(f);
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// Removes such a chain: a piece of at most kPiece levels at a time is cut off (its rest moved
// beside it) and removed from its bottom up, climbing through "..". The chain's depth exceeds any
// path length, and a removal deep below the root costs time in proportion to its depth.
void RemoveDeepChain(const std::string& top) {
  constexpr int kPiece = 500;
  const size_t slash = top.rfind('/');
  const std::string parent = top.substr(0, slash);
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string current = top.substr(slash + 1);
  for (int piece = 0; parentFd >= 0 && !current.empty(); ++piece) {
    int fd = ::openat(parentFd, current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (int next; fd >= 0 && depth < kPiece &&
                   (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
         ++depth) {
      ::close(fd);
      fd = next;
    }
    std::string rest = top.substr(slash + 1) + ".piece" + std::to_string(piece);
    if (fd < 0 || ::renameat(fd, "d", parentFd, rest.c_str()) != 0) rest.clear();
    for (; fd >= 0 && depth > 0; --depth) {
      ::unlinkat(fd, "f", 0);
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = up;
      if (fd >= 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
    }
    if (fd >= 0) {
      ::unlinkat(fd, "f", 0);
      ::close(fd);
    }
    ::unlinkat(parentFd, current.c_str(), AT_REMOVEDIR);
    current = rest;
  }
  if (parentFd >= 0) ::close(parentFd);
}

struct LimitedRun {
  bool lived = false;  // the child ended by itself, with status 0
  std::vector<Lines> replies;
};

// Runs each of the requests through the dispatcher in a child process that may hold at most
// maxFds descriptors (spare >= 0: only spare more than it holds at the start), on a thread with a
// stack of stackBytes, and collects the replies.
LimitedRun RunLimited(const std::function<Lines(const std::string&)>& run,
                      const std::vector<std::string>& requests, rlim_t maxFds, size_t stackBytes,
                      int spare = -1) {
  int pipeFds[2];
  LimitedRun result;
  if (::pipe(pipeFds) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (spare >= 0) {
      // Once without the limit first: the sanitizers' first check of a type needs a pipe.
      for (const std::string& request : requests) run(request);
      const int lowest = ::dup(0);
      ::close(lowest);
      maxFds = static_cast<rlim_t>(lowest + spare);
    }
    const rlimit limit{maxFds, maxFds};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    struct Job {
      const std::function<Lines(const std::string&)>* run;
      const std::vector<std::string>* requests;
      std::string out;
    } job{&run, &requests, {}};
    auto body = [](void* arg) -> void* {
      Job* j = static_cast<Job*>(arg);
      for (const std::string& request : *j->requests) {
        for (const std::string& line : (*j->run)(request)) j->out += line + "\n";
        j->out += "\x1e\n";
      }
      return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    // The descriptor limit may leave no room for what a thread needs: run on this one then.
    if (pthread_create(&thread, &attr, body, &job) == 0) {
      pthread_join(thread, nullptr);
    } else {
      ::_exit(4);
    }
    const char* p = job.out.data();
    size_t left = job.out.size();
    while (left > 0) {
      const ssize_t n = ::write(pipeFds[1], p, left);
      if (n <= 0) ::_exit(5);
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof(buf))) > 0;) all.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return result;
  result.lived = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  Lines current;
  size_t at = 0;
  for (size_t lf; (lf = all.find('\n', at)) != std::string::npos; at = lf + 1) {
    const std::string line = all.substr(at, lf - at);
    if (line == "\x1e") {
      result.replies.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return result;
}

TEST_F(FilesTest, DeepTreesUnderATightDescriptorLimitAndASmallStackGiveTheRightTotals) {
  constexpr int kDepth = 50000;
  const std::string top = PathOf("deep");
  MakeDeepChain(top, kDepth);
  const LimitedRun r = RunLimited(
      Dispatcher(),
      {"TEST-FolderSize\n" + top + "\n1\n\r", "TEST-CountFiles\n" + top + "\n*\n1\n0\n0\n\r",
       "TEST-CountFiles\n" + top + "\nd\n1\n5\n0\n\r"},
      256, 256 * 1024);
  RemoveDeepChain(top);
  EXPECT_TRUE(r.lived);
  ASSERT_EQ(r.replies.size(), 3u);
  EXPECT_EQ(r.replies[0], (Lines{"200", Wide(10LL * kDepth)}));
  EXPECT_EQ(r.replies[1], (Lines{"200", std::to_string(kDepth)}));
  EXPECT_EQ(r.replies[2], (Lines{"200", std::to_string(kDepth)}));
}

TEST_F(FilesTest, AWalkThatCannotOpenASubFolderAnswers301NamingIt) {
  MakeDir("t");
  MakeDir("t/sub");
  WriteFile("t/top.txt", "12345");
  WriteFile("t/sub/inner.txt", "123");
  const std::string top = PathOf("t");
  // Only the top folder can be opened: its sub-folder meets the descriptor limit.
  const LimitedRun r = RunLimited(
      Dispatcher(),
      {"TEST-FolderSize\n" + top + "\n1\n\r", "TEST-CountFiles\n" + top + "\n*\n1\n0\n0\n\r",
       "TEST-FolderSize\n" + top + "\n0\n\r"},
      0, 1 << 20, 1);
  EXPECT_TRUE(r.lived);
  ASSERT_EQ(r.replies.size(), 3u);
  const std::string named = "Cannot read folder \"" + top + "/sub\": ";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(r.replies[i].size(), 2u);
    EXPECT_EQ(r.replies[i][0], "301");
    EXPECT_EQ(r.replies[i][1].substr(0, named.size()), named);
  }
  // Without sub-folders nothing more is opened.
  EXPECT_EQ(r.replies[2], (Lines{"200", Wide(5)}));
  // A listing that cannot open its folder says so instead of listing nothing.
  const LimitedRun none = RunLimited(
      Dispatcher(), {"GetFilesList\n" + top + "\n*\n1\n1\n0\n0\n0\n0\n0\n\r"}, 0, 1 << 20, 0);
  EXPECT_TRUE(none.lived);
  ASSERT_EQ(none.replies.size(), 1u);
  ASSERT_EQ(none.replies[0].size(), 2u);
  EXPECT_EQ(none.replies[0][0], "301");
  EXPECT_EQ(none.replies[0][1],
            "Cannot read folder \"" + top + "/\": " + ToStd(GetErrorStr(EMFILE)));
  // And without a limit, the whole tree.
  EXPECT_EQ(Run("TEST-FolderSize", {top, "1"}), (Lines{"200", Wide(8)}));
}

TEST_F(FilesTest, AnUnreadableSubFolderAnswers301NamingIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  MakeDir("t");
  MakeDir("t/a");
  MakeDir("t/a/locked");
  WriteFile("t/a/locked/x", "123");
  ASSERT_EQ(::chmod(PathOf("t/a/locked").c_str(), 0300), 0);
  const Lines want = {
      "301", "Cannot read folder \"" + PathOf("t/a/locked") + "\": " + ToStd(GetErrorStr(EACCES))};
  EXPECT_EQ(Run("TEST-FolderSize", {PathOf("t"), "1"}), want);
  EXPECT_EQ(Run("TEST-CountFiles", {PathOf("t"), "*", "1", "0", "0"}), want);
  ASSERT_EQ(::chmod(PathOf("t/a/locked").c_str(), 0755), 0);
}

// A kernel file of procfs or sysfs is refused with the replies a fifo gets: such a read may
// block for ever (/proc/kmsg), never end, or take what it reads away from others.
TEST_F(FilesTest, FilesOnPseudoFileSystemsAreRefusedLikeAFifo) {
  const std::string fifo = Fifo("fifo");
  const std::string plain = WriteFile("plain", "x");
  for (const char* pseudo : {"/proc/uptime", "/proc/self/status", "/sys/kernel/uevent_seqnum"}) {
    if (::access(pseudo, R_OK) != 0) continue;
    SCOPED_TRACE(pseudo);
    struct Case {
      const char* command;
      Lines params;  // "@" stands for the file refused
    };
    const Case kCases[] = {
        {"TEST-FileCRC", {"@"}},
        {"TEST-FileCompare", {"1", "@", plain, "0", "0", "1"}},
        {"TEST-FileCompare", {"1", plain, "@", "0", "0", "1"}},
        {"TEST-FileCompare", {"2", plain, "@"}},
        {"TEST-FileCompare", {"2", "@", plain}},
        {"TEST-FileCompare", {"3", "@", "1", "1", "0"}},
        {"TEST-TextLog", {"@", "1", "0", "1", "1", "0", "1", "1", "0"}},
    };
    for (const Case& c : kCases) {
      Lines withPseudo = c.params, withFifo = c.params;
      for (std::string& p : withPseudo) p = p == "@" ? pseudo : p;
      for (std::string& p : withFifo) p = p == "@" ? fifo : p;
      Lines want = Run(c.command, withFifo);
      ASSERT_EQ(want[0], "301");
      // The log test names the file it did not find.
      const std::string name = std::string(pseudo).substr(std::string(pseudo).rfind('/') + 1);
      for (std::string& line : want) {
        if (line == "File \"fifo\" not found") line = "File \"" + name + "\" not found";
      }
      EXPECT_EQ(Run(c.command, withPseudo), want) << c.command << " " << c.params[0];
    }
  }
}

TEST_F(FilesTest, FileCrcOfFilesAndTheErrors) {
  std::string big(256 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // Past 4 MiB the file is read on a second thread while the first sums it.
  std::string large = big;
  while (large.size() < 5u * 1024 * 1024) large += big;
  const std::string kData[] = {"", "123456789", std::string(4096, 'q'), big, large};
  for (const std::string& data : kData) {
    SCOPED_TRACE(data.size());
    const std::string path = WriteFile("f", data);
    EXPECT_EQ(Run("TEST-FileCRC", {path}), (Lines{"200", Wide(CrcOf(data))}));
  }
  EXPECT_EQ(Run("TEST-FileCRC", {WriteFile("empty", "")}), (Lines{"200", "4294967295"}));
  // A link is followed.
  EXPECT_EQ(Run("TEST-FileCRC", {Link(PathOf("f"), "link")}), (Lines{"200", Wide(CrcOf(large))}));

  const Lines cannot = {"301", "Cannot open file"};
  EXPECT_EQ(Run("TEST-FileCRC", {PathOf("missing")}), cannot);
  EXPECT_EQ(Run("TEST-FileCRC", {"/dev/zero"}), cannot);
  // A folder opens, and its first read fails at once.
  EXPECT_EQ(Run("TEST-FileCRC", {Dir()}), (Lines{"301", "Read error"}));
  EXPECT_EQ(Run("TEST-FileCRC", {Link(Dir(), "dirlink")}), (Lines{"301", "Read error"}));
  EXPECT_EQ(Run("TEST-FileCRC", {""}), (Lines{"301", "File is not specified"}));
}

// A reader that opened the fifo would wait for a writer for ever: a watchdog plays the writer
// after a few seconds, so that a failure of this test shows instead of hanging it.
TEST_F(FilesTest, FileCrcAndCompareOfAFifoFailAtOnce) {
  const std::string fifo = Fifo("fifo");
  const std::string file = WriteFile("file", "data");
  std::atomic<bool> done{false}, unblocked{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 50 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done) return;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    unblocked = true;
    if (fd >= 0) ::close(fd);
  });
  Lines crc = Run("TEST-FileCRC", {fifo});
  unsigned int value = 0;
  String err;
  const int direct = GetFileCRC(fifo.c_str(), &value, err);
  const int compared = CompareFiles(fifo.c_str(), file.c_str());
  const long found = FindFileInFile(file.c_str(), fifo.c_str());
  done = true;
  watchdog.join();
  EXPECT_FALSE(unblocked) << "a read of the fifo waited for a writer";
  EXPECT_EQ(crc, (Lines{"301", "Cannot open file"}));
  EXPECT_EQ(direct, 0);
  EXPECT_EQ(ToStd(err), "Cannot open file");
  EXPECT_EQ(compared, -1);
  EXPECT_EQ(found, 1) << "a fifo has size 0, and an empty needle is always contained";
}

TEST_F(FilesTest, FileCompareTwoFiles) {
  const std::string ten = WriteFile("ten", "0123456789");
  const std::string twenty = WriteFile("twenty", "0123456789abcdefghij");
  const std::string other = WriteFile("other", "0123456780");
  SetMtime(ten, 1000000);
  SetMtime(twenty, 1000000);
  SetMtime(other, 2000000);
  struct Case {
    std::string second;
    const char* times;
    const char* sizes;
    const char* contents;
    const char* want;
  };
  const Case kCases[] = {
      {twenty, "0", "0", "1", "1"},  // a prefix is alike when only contents count
      {twenty, "0", "1", "1", "0"}, {twenty, "1", "0", "0", "1"}, {other, "1", "0", "1", "0"},
      {other, "0", "1", "0", "1"},  {other, "0", "1", "1", "0"},  {ten, "1", "1", "1", "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.second + c.times + c.sizes + c.contents);
    EXPECT_EQ(Run("TEST-FileCompare", {"1", ten, c.second, c.times, c.sizes, c.contents}),
              (Lines{"200", c.want}));
  }
  // Across many reads: equal but for the last byte.
  std::string a(700000, 'z');
  std::string b = a;
  b.back() = 'y';
  EXPECT_EQ(CompareFiles(WriteFile("a", a).c_str(), WriteFile("b", a).c_str()), 1);
  EXPECT_EQ(CompareFiles(PathOf("a").c_str(), WriteFile("b", b).c_str()), 0);
  EXPECT_EQ(CompareFiles(PathOf("a").c_str(), PathOf("missing").c_str()), -1);
  EXPECT_EQ(CompareFiles("", PathOf("a").c_str()), -1);

  const Lines missing = {"301", "File doesn`t exist"};
  EXPECT_EQ(Run("TEST-FileCompare", {"1", ten, PathOf("missing"), "0", "0", "1"}), missing);
  EXPECT_EQ(Run("TEST-FileCompare", {"1", ten, Dir(), "0", "0", "1"}), missing);
  EXPECT_EQ(Run("TEST-FileCompare", {"1", PathOf("missing"), ten, "0", "0", "1"}), missing);
}

TEST_F(FilesTest, FileCompareContainsFileOrText) {
  MakeDir("h");
  const std::string hay = WriteFile("h/hay", "one xabcx two x abc three");
  const Lines yes = {"200", "1"}, no = {"200", "0"};
  EXPECT_EQ(Run("TEST-FileCompare", {"2", hay, WriteFile("n1", "two x")}), yes);
  EXPECT_EQ(Run("TEST-FileCompare", {"2", hay, WriteFile("n2", "TWO")}), no);
  EXPECT_EQ(Run("TEST-FileCompare", {"2", hay, WriteFile("n3", "")}), yes);
  EXPECT_EQ(Run("TEST-FileCompare", {"2", hay, PathOf("n9")}),
            (Lines{"301", "File doesn`t exist"}));
  // The second file is taken as it is, whatever the macro flag says.
  EXPECT_EQ(Run("TEST-FileCompare",
                ParamsAt({{1, "2"}, {2, hay}, {3, PathOf("h/%newestfile%")}, {13, "1"}})),
            (Lines{"301", "File doesn`t exist"}));
  const std::string eight = WriteFile("eight", std::string(8388608, 'e'));
  EXPECT_EQ(Run("TEST-FileCompare", {"2", hay, eight}), no);
  ASSERT_EQ(::truncate(eight.c_str(), 8388609), 0);
  EXPECT_EQ(Run("TEST-FileCompare", {"2", hay, eight}),
            (Lines{"301", "The size of the second file cannot exceed 8Mb"}));

  EXPECT_EQ(Run("TEST-FileCompare", {"3", hay, "abc", "1", "1"}), yes);
  EXPECT_EQ(Run("TEST-FileCompare", {"3", hay, "ABC", "1", "0"}), no);
  EXPECT_EQ(Run("TEST-FileCompare", {"3", hay, "ABC", "0", "0"}), yes);
  EXPECT_EQ(Run("TEST-FileCompare", {"3", hay, "xab", "1", "1"}), no);
  EXPECT_EQ(Run("TEST-FileCompare", {"3", hay, "", "1", "0"}), (Lines{"301", "I/O Error"}));

  EXPECT_EQ(Run("TEST-FileCompare", {"9", hay}), (Lines{"501", "Wrong parameter"}));
  EXPECT_EQ(Run("TEST-FileCompare", {"9", PathOf("missing")}),
            (Lines{"301", "File doesn`t exist"}));
  EXPECT_EQ(Run("TEST-FileCompare",
                ParamsAt({{1, "3"}, {2, PathOf("h/%NEWESTfile%")}, {3, "two"}, {12, "1"}})),
            yes);
}

TEST_F(FilesTest, UncReportsTheFileSystemSizes) {
  struct statvfs fs;
  ASSERT_EQ(::statvfs("/", &fs), 0);
  for (const char* path : {"/", "/\\"}) {
    SCOPED_TRACE(path);
    Lines lines = Run("TEST-UNC", {path});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "200");
    const long long total = std::stoll(lines[1]), free = std::stoll(lines[2]),
                    available = std::stoll(lines[3]);
    EXPECT_EQ(total, static_cast<long long>(fs.f_blocks) * static_cast<long long>(fs.f_frsize));
    EXPECT_GE(total, free);
    EXPECT_GE(free, available);
  }
  EXPECT_EQ(Run("TEST-UNC", {""}), (Lines{"501", "Path not specified"}));
  EXPECT_EQ(Run("TEST-UNC", {"\\"}), (Lines{"501", "Path not specified"}));
  EXPECT_EQ(Run("TEST-UNC", {PathOf("missing")}), (Lines{"301", "No such file or directory"}));
}

TEST_F(FilesTest, SpecialMacrosNameTheNewestAndOldestEntries) {
  MakeDir("logs");
  SetMtime(WriteFile("logs/a.log", "a"), 1000);
  SetMtime(WriteFile("logs/b.log", "b"), 3000);
  SetMtime(WriteFile("logs/c.log", "c"), 2000);
  MakeDir("logs/old");
  MakeDir("logs/new");
  SetMtime(WriteFile("logs/new/inner1", "1"), 5000);
  SetMtime(WriteFile("logs/new/inner2", "2"), 4000);
  SetMtime(PathOf("logs/old"), 1500);
  SetMtime(PathOf("logs/new"), 2500);
  Link("a.log", "logs/link");  // links are never candidates
  SetMtime(PathOf("logs/link"), 9000);
  MakeDir("empty");
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {PathOf("logs/%NewestFile%"), PathOf("logs/b.log")},
      {PathOf("logs/%oldestfile%"), PathOf("logs/a.log")},
      {PathOf("logs/%NEWESTFOLDER%"), PathOf("logs/new")},
      {PathOf("logs/%oldestFolder%"), PathOf("logs/old")},
      {PathOf("logs/%newestfolder%/%oldestfile%"), PathOf("logs/new/inner2")},
      {PathOf("logs/%NewestFolder%/Keep.Case"), PathOf("logs/new/Keep.Case")},
      {PathOf("empty/%NewestFile%"), PathOf("empty/%NewestFile%")},
      {PathOf("logs/%newestfolder%/%newestfolder%"), PathOf("logs/%newestfolder%/%newestfolder%")},
      {PathOf("logs/plain.txt"), PathOf("logs/plain.txt")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToStd(GetFileUsingSpecialMacros(FromStd(c.in))), c.want);
  }
}

}  // namespace
