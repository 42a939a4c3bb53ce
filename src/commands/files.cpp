// TEST-FileExists, TEST-CountFiles, TEST-FileCRC, TEST-FileCompare, TEST-FolderSize and TEST-UNC:
// what the monitoring server asks about files and folders, and the walks and reads behind them.
#include "commands/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fileutils.h"
#include "base/handles.h"
#include "commands/textlog.h"
#include "config/settings.h"
#include "crypto/ciplib.h"
#include "net/iplib.h"

const char* const CountFilesModeName[6] = {"AllFiles",   "OlderThan",   "NewerThan",
                                           "BiggerThan", "SmallerThan", "SubFolders"};

namespace {

// Large reads: from the page cache the copy, not the CRC, sets the pace, and fewer calls help.
constexpr size_t kReadChunk = 256 * 1024;
constexpr int64_t kMaxNeedleFile = 8388608;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads until buf is full or the file ends: the byte count, or -1 on a read error.
ssize_t ReadFull(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ReadSome(fd, buf + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether path (links followed) is a folder that opens for reading.
bool OpensAsDirectory(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.Get() >= 0;
}

// ---- Reading a whole file ----

// A file at least this large is read on a helper thread while the caller works on the chunk
// before: copying out of the page cache costs about as much as the CRC, and the two overlap.
constexpr int64_t kPipelineFrom = 4 * 1024 * 1024;

// Chunks handed from the reading thread to the consuming one, in turn through a few slots.
class ChunkRing {
 public:
  static constexpr int kSlots = 4;

  ChunkRing() {
    for (std::unique_ptr<char[]>& b : buffers_) b.reset(new char[kReadChunk]);
  }

  // The reading side: fills the slots in turn until the end of the file or a read error.
  void Fill(int fd) {
    for (int i = 0;; i = (i + 1) % kSlots) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return counts_[i] == kFree; });
      }
      const ssize_t n = ReadSome(fd, buffers_[i].get(), kReadChunk);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_[i] = n;
      }
      changed_.notify_all();
      if (n <= 0) return;
    }
  }

  // The consuming side: 1 at the end of the file, 0 after a read error.
  template <typename Consume>
  int Drain(Consume& consume) {
    for (int i = 0;; i = (i + 1) % kSlots) {
      ssize_t n;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return counts_[i] != kFree; });
        n = counts_[i];
      }
      if (n <= 0) return n == 0 ? 1 : 0;
      consume(buffers_[i].get(), static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_[i] = kFree;
      }
      changed_.notify_all();
    }
  }

 private:
  static constexpr ssize_t kFree = -2;

  std::unique_ptr<char[]> buffers_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  ssize_t counts_[kSlots] = {kFree, kFree, kFree,
                             kFree};  // guarded by mutex_; bytes, 0 end, -1 error
};

struct RingFill {
  ChunkRing* ring;
  int fd;
};

void* FillRing(void* arg) {
  RingFill* fill = static_cast<RingFill*>(arg);
  fill->ring->Fill(fill->fd);
  return nullptr;
}

// Hands every byte of fd from its offset to its end to consume(data, n), in order. 1 at the end
// of the file, 0 after a read error.
template <typename Consume>
int ConsumeFile(int fd, Consume consume) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size >= kPipelineFrom) {
    ChunkRing ring;
    RingFill fill{&ring, fd};
    pthread_t reader;
    // Without a thread the file is read below, on this one.
    if (::pthread_create(&reader, nullptr, FillRing, &fill) == 0) {
      const int r = ring.Drain(consume);
      ::pthread_join(reader, nullptr);
      return r;
    }
  }
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (true) {
    const ssize_t n = ReadSome(fd, buf.get(), kReadChunk);
    if (n < 0) return 0;
    if (n == 0) return 1;
    consume(buf.get(), static_cast<size_t>(n));
  }
}

// ---- Walking a folder tree ----
// The walks read each directory once and stat an entry only when its kind (the directory
// entry's type, where the file system gives it) does not already answer the question; they open
// sub-folders relative to their parent and never through a symbolic link. What they count is
// what a search with FindFirst would return: links are never seen.

enum class EntryKind { kSkip, kFile, kDirectory };  // kFile: a regular or special file

// One directory entry with its lstat status, taken on first use.
class Entry {
 public:
  Entry(int dirFd, const dirent* entry) : dirFd_(dirFd), entry_(entry) {}

  const char* Name() const { return entry_->d_name; }
  // Null when the entry vanished or cannot be examined.
  const struct stat* Status() {
    if (state_ == 0) {
      state_ = ::fstatat(dirFd_, entry_->d_name, &st_, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : -1;
    }
    return state_ == 1 ? &st_ : nullptr;
  }
  // Symbolic links, and entries that cannot be examined, are skipped.
  EntryKind Kind() {
    switch (entry_->d_type) {
      case DT_DIR:
        return EntryKind::kDirectory;
      case DT_LNK:
        return EntryKind::kSkip;
      case DT_UNKNOWN:
        break;
      default:
        return EntryKind::kFile;
    }
    const struct stat* st = Status();
    if (st == nullptr || S_ISLNK(st->st_mode)) return EntryKind::kSkip;
    return S_ISDIR(st->st_mode) ? EntryKind::kDirectory : EntryKind::kFile;
  }
  bool IsRegular() {
    if (entry_->d_type == DT_REG) return true;
    if (entry_->d_type != DT_UNKNOWN) return false;
    const struct stat* st = Status();
    return st != nullptr && S_ISREG(st->st_mode);
  }
  bool Writable() const { return ::faccessat(dirFd_, entry_->d_name, W_OK, 0) == 0; }
  bool Hidden() const { return entry_->d_name[0] == '.' && !IsDotOrDotDot(entry_->d_name); }

 private:
  int dirFd_;
  const dirent* entry_;
  struct stat st_;
  int state_ = 0;  // 0 not examined yet, 1 examined, -1 failed
};

// Opens a directory for reading: a path (relative to the current directory when dirFd is
// AT_FDCWD, links followed as any open does), or a sub-folder of dirFd that must not be a link.
UniqueDir OpenDirectory(int dirFd, const char* name, bool followLink) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  const int fd = ::openat(dirFd, name, flags);
  if (fd < 0) return UniqueDir();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return UniqueDir(dir);
}

UniqueDir OpenFolderPath(const String& path) {
  String name = path.Length() > 0 ? path : String(".");
  name.SetZero();
  return OpenDirectory(AT_FDCWD, name.Data(), true);
}

// Whether the search for sub-folders (FindFirst with request 16) would return the entry: a
// directory or regular file that the agent may write and that is not hidden ("." and ".."
// included).
bool AcceptedBySubFolderSearch(Entry& entry) {
  if (entry.Hidden()) return false;
  const EntryKind kind = entry.Kind();
  if (kind == EntryKind::kSkip) return false;
  if (kind == EntryKind::kFile && !entry.IsRegular()) return false;
  return entry.Writable();
}

struct CountRule {
  const char* mask;
  int subfolders;
  TCountFilesMode mode;
  long limit;
  long nowMinute;
};

bool MeetsRule(Entry& entry, EntryKind kind, const CountRule& rule) {
  if (kind == EntryKind::kDirectory) return rule.mode == SubFolders && !IsDotOrDotDot(entry.Name());
  if (rule.mode == AllFiles) return true;
  if (rule.mode == SubFolders) return false;
  const struct stat* st = entry.Status();
  if (st == nullptr) return false;
  switch (rule.mode) {
    case OlderThan:
      return sec2min(static_cast<long>(st->st_mtime)) < rule.nowMinute - rule.limit;
    case NewerThan:
      return sec2min(static_cast<long>(st->st_mtime)) > rule.nowMinute - rule.limit;
    case BiggerThan:
      return static_cast<long long>(st->st_size) > rule.limit;
    case SmallerThan:
      return static_cast<long long>(st->st_size) < rule.limit;
    default:
      return false;
  }
}

// Where a walk could not read part of its tree.
struct WalkFailure {
  String path;  // the first folder that could not be read
  int error = 0;
};

// The walk's open folders: only this many of the deepest levels keep their directory open, so
// that the depth of a tree costs memory, never descriptors. A level whose directory was closed
// is opened again through ".." of its sub-folder when the walk climbs back to it.
constexpr size_t kOpenLevels = 16;

// A depth-first walk over a folder tree with an explicit stack. Each folder is read in one pass:
// the visitor sees every entry and names the sub-folders to enter, which are entered after the
// folder's last entry. Sub-folders are opened relative to their parent and never through a
// symbolic link; one that vanished (or became something else) before it was opened is skipped.
// The visitor provides: a State per folder, Visit(entry, state) returning whether a sub-folder
// is entered, and Leave(child, parent) when a sub-folder is done.
template <typename Visitor>
class TreeWalk {
 public:
  using State = typename Visitor::State;

  TreeWalk(Visitor& visitor, const String& topPath) : visitor_(visitor), topPath_(topPath) {}

  // Walks the tree of the open folder top into state; false with failure set when a part of the
  // tree could not be read.
  bool Run(UniqueDir top, State& state, WalkFailure& failure) {
    levels_.clear();
    struct stat st;
    if (::fstat(::dirfd(top.get()), &st) != 0) return Fail(0, errno, failure);
    levels_.push_back(Level{std::move(top), st.st_dev, st.st_ino, std::string(), {}, State()});
    if (!ReadLevel(0, failure)) return false;
    while (levels_.size() > 1 || !levels_[0].pending.empty()) {
      Level& current = levels_.back();
      if (current.pending.empty()) {
        if (!Ascend(failure)) return false;
        continue;
      }
      std::string name = std::move(current.pending.back());
      current.pending.pop_back();
      if (!Descend(std::move(name), failure)) return false;
    }
    state = std::move(levels_[0].state);
    return true;
  }

 private:
  struct Level {
    UniqueDir dir;  // null when closed to keep the descriptors bounded
    dev_t dev;
    ino_t ino;
    std::string name;                  // the folder's name in its parent ("" for the top)
    std::vector<std::string> pending;  // its sub-folders still to enter
    State state;
  };

  bool Fail(size_t level, int error, WalkFailure& failure) {
    String path = ExcludeTrailingPathDelimiter(topPath_.Length() > 0 ? topPath_ : String("."));
    for (size_t i = 1; i <= level && i < levels_.size(); ++i) {
      path += '/';
      path.AddData(levels_[i].name.data(), static_cast<int>(levels_[i].name.size()));
    }
    failure.path = path;
    failure.error = error;
    return false;
  }

  // Hands every entry of the level's folder to the visitor and notes the sub-folders to enter.
  bool ReadLevel(size_t index, WalkFailure& failure) {
    Level& level = levels_[index];
    DIR* dir = level.dir.get();
    const int fd = ::dirfd(dir);
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      Entry entry(fd, d);
      if (visitor_.Visit(entry, level.state)) level.pending.emplace_back(d->d_name);
    }
    if (errno != 0) return Fail(index, errno, failure);
    return true;
  }

  bool Descend(std::string name, WalkFailure& failure) {
    const size_t parent = levels_.size() - 1;
    UniqueDir sub = OpenDirectory(::dirfd(levels_[parent].dir.get()), name.c_str(), false);
    if (sub == nullptr) {
      // Gone, or no longer a folder: its entries left the tree with it.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return true;
      levels_.push_back(Level{nullptr, 0, 0, std::move(name), {}, State()});
      const bool ok = Fail(parent + 1, errno, failure);
      levels_.pop_back();
      return ok;
    }
    struct stat st;
    if (::fstat(::dirfd(sub.get()), &st) != 0) return Fail(parent, errno, failure);
    levels_.push_back(Level{std::move(sub), st.st_dev, st.st_ino, std::move(name), {}, State()});
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - 1 - kOpenLevels].dir.reset();
    return ReadLevel(levels_.size() - 1, failure);
  }

  bool Ascend(WalkFailure& failure) {
    const size_t child = levels_.size() - 1;
    Level& parent = levels_[child - 1];
    if (parent.dir == nullptr) {
      // The parent is found again through "..": it must still be the folder that was left, or
      // the entries still to visit (here or above) are no longer the ones listed.
      UniqueDir up = OpenDirectory(::dirfd(levels_[child].dir.get()), "..", false);
      struct stat st;
      if (up == nullptr) return Fail(child - 1, errno, failure);
      if (::fstat(::dirfd(up.get()), &st) != 0) return Fail(child - 1, errno, failure);
      if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
        return Fail(child - 1, ENOENT, failure);
      }
      parent.dir = std::move(up);
    }
    visitor_.Leave(levels_[child].state, parent.state);
    levels_.pop_back();
    return true;
  }

  Visitor& visitor_;
  const String& topPath_;
  std::vector<Level> levels_;
};

// Counts the entries that meet a rule, and enters the sub-folders the sub-folder search would.
struct CountVisitor {
  struct State {
    int count = 0;
    bool matched = false;   // some entry's name matched the mask
    bool accepted = false;  // some entry is one the sub-folder search accepts
  };

  bool Visit(Entry& entry, State& state) {
    const char* name = entry.Name();
    if (::fnmatch(rule.mask, name, 0) == 0) {
      const EntryKind kind = entry.Kind();
      if (kind != EntryKind::kSkip) {
        state.matched = true;
        if (MeetsRule(entry, kind, rule)) ++state.count;
      }
    }
    if (!rule.subfolders) return false;
    if (!state.accepted) state.accepted = AcceptedBySubFolderSearch(entry);
    return !IsDotOrDotDot(name) && !entry.Hidden() && entry.Kind() == EntryKind::kDirectory &&
           entry.Writable();
  }
  // A sub-folder in which the search finds nothing adds nothing.
  void Leave(const State& child, State& parent) {
    if (child.accepted) parent.count += child.count;
  }

  CountRule rule;
};

// Sums the sizes of the files matching a mask, in every sub-folder when asked.
struct SizeVisitor {
  struct State {
    int64_t total = 0;
  };

  bool Visit(Entry& entry, State& state) {
    const EntryKind kind = entry.Kind();
    if (kind == EntryKind::kFile) {
      if (::fnmatch(mask, entry.Name(), 0) != 0) return false;
      const struct stat* st = entry.Status();
      if (st != nullptr) state.total += static_cast<int64_t>(st->st_size);
      return false;
    }
    return kind == EntryKind::kDirectory && subfolders && !IsDotOrDotDot(entry.Name());
  }
  void Leave(const State& child, State& parent) { parent.total += child.total; }

  const char* mask;
  int subfolders;
};

// ---- The path macros ----

struct Macro {
  const char* name;  // as searched for in the lower-case path
  const char* key;   // its first 12 bytes, which tell the macros apart
  int length;
  bool newest;
  bool folder;
};

const Macro kMacros[] = {
    {"%newestfile%", "%newestfile%", 12, true, false},
    {"%oldestfile%", "%oldestfile%", 12, false, false},
    {"%newestfolder%", "%newestfolde", 14, true, true},
    {"%oldestfolder%", "%oldestfolde", 14, false, true},
};

// The name of the newest or oldest file or folder of dir ("." and ".." aside); ties go to the
// entry listed first. Empty when there is none.
String BestEntry(const String& dir, const Macro& macro) {
  String best;
  int64_t bestTime = 0;
  TSearchRec search;
  for (int r = FindFirst(dir, "*", 63, search); r == 0; r = FindNext(search)) {
    if (IsDotOrDotDot(search.name)) continue;
    if (((search.attr & ATTR_DIRECTORY) != 0) != macro.folder) continue;
    const bool better = macro.newest ? search.time > bestTime : search.time < bestTime;
    if (bestTime == 0 || better) {
      best = search.name;
      bestTime = search.time;
    }
  }
  FindClose(search);
  return best;
}

// The macro that occurs first in lower, with its position; null when none occurs.
const Macro* FirstMacro(const String& lower, int& pos) {
  pos = 0;
  for (const Macro& m : kMacros) {
    const int p = lower.Pos(m.name);
    if (p != 0 && (pos == 0 || p < pos)) pos = p;
  }
  if (pos == 0) return nullptr;
  for (const Macro& m : kMacros) {
    if (std::memcmp(lower.Data() + pos - 1, m.key, 12) == 0) return &m;
  }
  return nullptr;
}

bool SwitchOn(int32_t TJEVSettings::*field) { return (*CurrentSettings()).*field != 0; }

String MacroParam(const CXRequest& parameters, int pathIndex, int flagIndex) {
  String path = parameters.GetParam(pathIndex, 1);
  if (jevDecodeBool(parameters.GetParam(flagIndex, 1))) path = GetFileUsingSpecialMacros(path);
  path.SetZero();
  return path;
}

void ReplyFlagOrIoError(JEVReply& reply, long long r) {
  if (r < 0) {
    reply.SetResult("301") += "I/O Error";
    return;
  }
  reply.SetResult("200");
  reply.AddBoolParam(r > 0 ? 1 : 0);
}

// Mode "1": times, sizes and contents of two files, each compared when asked for.
void CompareTwoFiles(const CXRequest& parameters, const String& first, JEVReply& reply) {
  const String second = MacroParam(parameters, 3, 13);
  if (!IsOrdinaryFile(second.Data())) return;
  int alike = 1;
  if (jevDecodeBool(parameters.GetParam(4, 1)) && FileAge(first.Data()) != FileAge(second.Data())) {
    alike = 0;
  } else {
    if (jevDecodeBool(parameters.GetParam(5, 1))) {
      alike = FileSize(first.Data()) == FileSize(second.Data()) ? 1 : 0;
    }
    if (alike == 1 && jevDecodeBool(parameters.GetParam(6, 1))) {
      alike = CompareFiles(first.Data(), second.Data());
    }
  }
  ReplyFlagOrIoError(reply, alike);
}

// Mode "2": does the first file hold the whole content of the second.
void FindSecondFile(const CXRequest& parameters, const String& first, JEVReply& reply) {
  String second = parameters.GetParam(3, 1);
  second.SetZero();
  if (!IsOrdinaryFile(second.Data())) return;
  if (FileSize(second.Data()) > kMaxNeedleFile) {
    reply.SetResult("301") += "The size of the second file cannot exceed 8Mb";
    return;
  }
  ReplyFlagOrIoError(reply, FindFileInFile(first.Data(), second.Data(), parameters.clientGone));
}

// Mode "3": does the first file hold a text.
void FindText(const CXRequest& parameters, const String& first, JEVReply& reply) {
  String text = parameters.GetParam(3, 1);
  const int caseSensitive = jevDecodeBool(parameters.GetParam(4, 1));
  const int wholeWord = jevDecodeBool(parameters.GetParam(5, 1));
  ReplyFlagOrIoError(
      reply, FindStrInFile(first.Data(), text, caseSensitive, wholeWord, parameters.clientGone));
}

}  // namespace

long sec2min(long s) { return s / 60; }

long now_min() { return sec2min(static_cast<long>(std::time(nullptr))); }

void RefuseDisabledTest(JEVReply& reply) { reply.SetResult("600") += "test is not allowed"; }

String UnreadableFolderText(const String& path, int error) {
  String text = "Cannot read folder \"";
  text += jevEncodeStrings(path);
  text += "\": ";
  text += GetErrorStr(error);
  return text;
}

int GetFileInfo(const char* path, long& size, long& ctime, long& mtime) {
  struct stat st;
  if (path == nullptr || *path == '\0' || ::lstat(path, &st) != 0) return 0;
  size = static_cast<long>(st.st_size);
  ctime = static_cast<long>(st.st_ctime);
  mtime = static_cast<long>(st.st_mtime);
  return 1;
}

int CountFiles(String folder, const String& mask, int subfolders, TCountFilesMode mode, int limit,
               String& err) {
  err = "";
  if (folder.Length() > 0 && !IsPathDelimiter(folder, folder.Length())) folder += '/';
  UniqueDir dir = OpenFolderPath(folder);
  if (dir == nullptr) return -1;
  String maskText = mask;
  maskText.SetZero();
  CountVisitor visitor{CountRule{maskText.Data() != nullptr ? maskText.Data() : "", subfolders,
                                 mode, limit, now_min()}};
  CountVisitor::State result;
  WalkFailure failure;
  if (!TreeWalk<CountVisitor>(visitor, folder).Run(std::move(dir), result, failure)) {
    err = UnreadableFolderText(failure.path, failure.error);
    return -2;
  }
  if (subfolders) return result.accepted ? result.count : -1;
  if (result.matched) return result.count;
  // Nothing matched: the folder counts as existing when the sub-folder search finds an entry.
  TSearchRec probe;
  const int found = FindFirst(folder, "*", ATTR_DIRECTORY, probe);
  FindClose(probe);
  return found == 0 ? 0 : -1;
}

int CountFiles(String folder, const String& mask, int subfolders, TCountFilesMode mode, int limit) {
  String err;
  return CountFiles(std::move(folder), mask, subfolders, mode, limit, err);
}

int64_t GetFolderSize(String path, int subfolders, String& err) {
  err = "";
  String mask = "*";
  path.SetZero();
  if (!DirectoryExists(path.Data())) {
    mask = ExtractFileName(path);
    path = ExtractFilePath(path);
  }
  UniqueDir dir = OpenFolderPath(path);
  if (dir == nullptr) return -1;
  mask.SetZero();
  SizeVisitor visitor{mask.Data() != nullptr ? mask.Data() : "", subfolders};
  SizeVisitor::State result;
  WalkFailure failure;
  if (!TreeWalk<SizeVisitor>(visitor, path).Run(std::move(dir), result, failure)) {
    err = UnreadableFolderText(failure.path, failure.error);
    return -2;
  }
  return result.total;
}

int64_t GetFolderSize(String path, int subfolders) {
  String err;
  return GetFolderSize(std::move(path), subfolders, err);
}

int GetUNCDriveInfo(const char* path, long long& total, long long& free, long long& available) {
  struct statfs fs;
  if (path == nullptr || ::statfs(path, &fs) != 0) return 0;
  // The block counts are in fragment units; file systems that do not report one use the block.
  const long long unit =
      fs.f_frsize > 0 ? static_cast<long long>(fs.f_frsize) : static_cast<long long>(fs.f_bsize);
  total = static_cast<long long>(fs.f_blocks) * unit;
  free = static_cast<long long>(fs.f_bfree) * unit;
  available = static_cast<long long>(fs.f_bavail) * unit;
  return 1;
}

int GetFileCRC(const char* path, unsigned int* crc, String& err) {
  err = "";
  if (path == nullptr || *path == '\0') {
    err = "File is not specified";
    return 0;
  }
  UniqueFd fd = OpenRegularFile(path);
  if (fd.Get() < 0) {
    // A folder opens for reading, and its first read fails.
    err = OpensAsDirectory(path) ? "Read error" : "Cannot open file";
    return 0;
  }
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  TCRC32 sum;
  auto update = [&sum](const char* data, size_t n) { sum.UpdateCRC(data, static_cast<int>(n)); };
  if (!ConsumeFile(fd.Get(), update)) {
    err = "Read error";
    return 0;
  }
  if (crc != nullptr) *crc = sum.GetCRC();
  return 1;
}

int CompareFiles(const char* a, const char* b) {
  if (a == nullptr || *a == '\0' || b == nullptr || *b == '\0') return -1;
  UniqueFd fa = OpenRegularFile(a);
  UniqueFd fb = OpenRegularFile(b);
  if (fa.Get() < 0 || fb.Get() < 0) return -1;
  std::unique_ptr<char[]> bufA(new char[kReadChunk]);
  std::unique_ptr<char[]> bufB(new char[kReadChunk]);
  while (true) {
    const ssize_t na = ReadFull(fa.Get(), bufA.get(), kReadChunk);
    const ssize_t nb = ReadFull(fb.Get(), bufB.get(), kReadChunk);
    if (na < 0 || nb < 0) return -1;
    const size_t common = static_cast<size_t>(na < nb ? na : nb);
    if (std::memcmp(bufA.get(), bufB.get(), common) != 0) return 0;
    // Only the common length counts: the comparison ends where either file ends.
    if (static_cast<size_t>(na) < kReadChunk || static_cast<size_t>(nb) < kReadChunk) return 1;
  }
}

long FindFileInFile(const char* haystack, const char* needleFile,
                    const std::function<bool()>& clientGone) {
  if (needleFile == nullptr || *needleFile == '\0') return -1;
  const int64_t size = FileSize(needleFile);
  if (size == 0) return 1;
  if (size < 0 || size > kMaxNeedleFile) return -1;
  UniqueFd fd = OpenRegularFile(needleFile);
  if (fd.Get() < 0) return -1;
  String content;
  content.SetLength(static_cast<int>(size));
  const ssize_t got = ReadFull(fd.Get(), content.Data(), static_cast<size_t>(size));
  if (got < 0) return -1;
  // A file that shrank since its size was taken is searched for what it holds now.
  if (got == 0) return 1;
  content.SetLength(static_cast<int>(got));
  const long long r = FindStrInFile(haystack, content, 1, 0, clientGone);
  return r > 0 ? 1 : static_cast<long>(r);
}

String GetFileUsingSpecialMacros(String path) {
  String head;
  String lower = path;
  lower.LowerCase();
  String rest = path;
  while (true) {
    int pos = 0;
    const Macro* macro = FirstMacro(lower, pos);
    if (macro == nullptr) return head + rest;
    head += rest.Copy(1, pos - 1);
    lower.Delete(1, pos - 1 + macro->length);
    rest.Delete(1, pos - 1 + macro->length);
    const String best = BestEntry(head, *macro);
    if (best.Length() == 0) return path;
    head += best;
  }
}

void ProcessTest_UNC(const CXRequest& parameters, JEVReply& reply) {
  if (!SwitchOn(&TJEVSettings::unc)) {
    RefuseDisabledTest(reply);
    return;
  }
  String path = parameters.GetParam(1, 1);
  if (path.Length() > 0 && path[path.Length()] == '\\') path.Delete(path.Length(), 1);
  if (path.Length() == 0) {
    reply.SetResult("501") += "Path not specified";
    return;
  }
  path.SetZero();

  long long total = 0, free = 0, available = 0;
  if (!GetUNCDriveInfo(path.Data(), total, free, available)) {
    const int error = errno;
    reply.SetResult("301");
    reply.AddStringParam(GetErrorStr(error), 1);
    return;
  }
  reply.SetResult("200");
  reply.AddIntParam(total);
  reply.AddIntParam(free);
  reply.AddIntParam(available);
}

void ProcessTest_FolderSize(const CXRequest& parameters, JEVReply& reply) {
  if (!SwitchOn(&TJEVSettings::foldersize)) {
    RefuseDisabledTest(reply);
    return;
  }
  const String path = MacroParam(parameters, 1, 8);
  const int subfolders = jevDecodeBool(parameters.GetParam(2, 1));

  String err;
  const int64_t size = GetFolderSize(path, subfolders, err);
  if (size == -2) {
    reply.SetResult("301") += err;
    return;
  }
  if (size < 0) {
    reply.SetResult("301") += "Folder/File doesn`t exist or access denied";
    return;
  }
  reply.SetResult("200");
  reply.AddIntParam(static_cast<long long>(size));
}

void ProcessTest_FileExists(const CXRequest& parameters, JEVReply& reply) {
  if (!SwitchOn(&TJEVSettings::fileexists)) {
    RefuseDisabledTest(reply);
    return;
  }
  String path = MacroParam(parameters, 1, 7);

  long size = 0, ctime = 0, mtime = 0;
  int found = GetFileInfo(path.Data(), size, ctime, mtime);
  if (!found) {
    // The last component may be a wildcard pattern.
    String matched = GetFirstMatchedFile(path);
    if (matched.Length() > 0) {
      path = matched;
      path.SetZero();
      found = GetFileInfo(path.Data(), size, ctime, mtime);
    }
  }
  if (!found) {
    reply.SetResult("301") += "no such file or acess denied";
    return;
  }
  reply.SetResult("200");
  reply.AddIntParam(static_cast<long long>(size));
  reply.AddTimeParam(ctime);
  reply.AddTimeParam(mtime);
  reply.AddStringParam(path, 0);
}

void ProcessTest_FileCompare(const CXRequest& parameters, JEVReply& reply) {
  if (!SwitchOn(&TJEVSettings::comparefiles)) {
    RefuseDisabledTest(reply);
    return;
  }
  // Every path below that sets no other reply leaves this one.
  reply.SetResult("301") += "File doesn`t exist";
  const String mode = parameters.GetParam(1, 1);
  const String first = MacroParam(parameters, 2, 12);
  if (!IsOrdinaryFile(first.Data())) return;

  if (mode == "1") {
    CompareTwoFiles(parameters, first, reply);
  } else if (mode == "2") {
    FindSecondFile(parameters, first, reply);
  } else if (mode == "3") {
    FindText(parameters, first, reply);
  } else {
    reply.SetResult("501") += "Wrong parameter";
  }
}

void ProcessTest_FileCRC(const CXRequest& parameters, JEVReply& reply) {
  if (!SwitchOn(&TJEVSettings::filecrc)) {
    RefuseDisabledTest(reply);
    return;
  }
  String path = parameters.GetParam(1, 1);
  path.SetZero();

  unsigned int crc = 0;
  String err;
  if (!GetFileCRC(path.Data(), &crc, err)) {
    reply.SetResult("301") += err;
    return;
  }
  reply.SetResult("200");
  reply.AddIntParam(static_cast<long long>(crc));
}

void ProcessTest_CountFiles(const CXRequest& parameters, JEVReply& reply) {
  if (!SwitchOn(&TJEVSettings::countfiles)) {
    RefuseDisabledTest(reply);
    return;
  }
  const String folder = MacroParam(parameters, 1, 11);
  const String mask = parameters.GetParam(2, 1);
  const int subfolders = jevDecodeBool(parameters.GetParam(3, 1));
  const int mode = jevDecodeInt(parameters.GetParam(4, 1));
  int limit = 0;
  if (mode < AllFiles || mode > SubFolders || !jevDecodeInt(parameters.GetParam(5, 1), &limit)) {
    reply.SetResult("501") += "Wrong parameter";
    return;
  }

  String err;
  const int n =
      CountFiles(folder, mask, subfolders, static_cast<TCountFilesMode>(mode), limit, err);
  if (n == -2) {
    reply.SetResult("301") += err;
    return;
  }
  if (n == -1) {
    reply.SetResult("301") += "Folder doesn`t exist or access denied";
    return;
  }
  reply.SetResult("200");
  reply.AddIntParam(n);
}
