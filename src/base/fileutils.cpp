#include "base/fileutils.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kAttrRequestMask = 63;
constexpr int kMaxFileName = 4095;
constexpr int kTempNumbers = 1999;

// Appends text to the C string in buf without letting it grow beyond size - 1 bytes.
void AppendCut(char* buf, int size, const char* text) {
  const size_t used = std::strlen(buf);
  const size_t room = static_cast<size_t>(size) - 1 - used;
  const size_t n = std::min(std::strlen(text), room);
  std::memcpy(buf + used, text, n);
  buf[used + n] = '\0';
}

// The directory for temporary files with its trailing "/"; an empty variable counts as unset so
// that it never turns into the root directory.
const char* TempDirectory() {
  const char* dir = ::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = ::getenv("TMP");
  if (dir == nullptr || *dir == '\0') return nullptr;
  return dir;
}

// The file systems whose files the kernel makes as they are read (the values of f_type).
constexpr unsigned long kPseudoFileSystems[] = {
    0x9fa0,      // procfs
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0x65735543,  // fusectl
    0x42494e4d,  // binfmt_misc
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x1cd1,      // devpts
    0x19800202,  // mqueue
    0x67596969,  // rpc_pipefs
    0x6e667364,  // nfsd
};

bool IsPseudoFileSystem(const struct statfs& fs) {
  const unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
  for (unsigned long pseudo : kPseudoFileSystems) {
    if (type == pseudo) return true;
  }
  return false;
}

}  // namespace

// ---- TSearchRec ----

TSearchRec::TSearchRec(const TSearchRec& other)
    : time(other.time),
      size(other.size),
      attr(other.attr),
      mode(other.mode),
      rejectAttr(other.rejectAttr),
      path(other.path),
      mask(other.mask),
      readError(other.readError) {
  std::memcpy(name, other.name, sizeof(name));
}

TSearchRec& TSearchRec::operator=(const TSearchRec& other) {
  if (this == &other) return *this;
  FindClose(*this);
  time = other.time;
  size = other.size;
  attr = other.attr;
  std::memcpy(name, other.name, sizeof(name));
  mode = other.mode;
  rejectAttr = other.rejectAttr;
  path = other.path;
  mask = other.mask;
  readError = other.readError;
  return *this;
}

TSearchRec::~TSearchRec() { FindClose(*this); }

// ---- Path text ----

int IsPathDelimiter(const String& s, int i) {
  if (i < 1 || i > s.Length()) return 0;
  return (ByteType(s, i) == 0 && s[i] == '/') ? 1 : 0;
}

String IncludeTrailingPathDelimiter(const String& s) {
  if (IsPathDelimiter(s, s.Length())) return s;
  return s + '/';
}

String ExcludeTrailingPathDelimiter(const String& s) {
  if (!IsPathDelimiter(s, s.Length())) return s;
  return s.Copy(1, s.Length() - 1);
}

int LastDelimiter(const char* delims, const String& s) {
  if (delims == nullptr) return 0;
  for (int i = s.Length(); i >= 1; --i) {
    if (ByteType(s, i) != 0 || s[i] == '\0') continue;
    if (std::strchr(delims, s[i]) != nullptr) return i;
  }
  return 0;
}

String ExtractFilePath(const String& s) { return s.Copy(1, LastDelimiter("/", s)); }

String ExtractFileName(const String& s) { return s.Copy(LastDelimiter("/", s) + 1, kMaxFileName); }

int ByteType(const String& /*s*/, int /*i*/) { return 0; }

// ---- Single-file queries ----

int FileExists(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

int DirectoryExists(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int64_t FileSize(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int32_t FileAge(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return -1;
  return static_cast<int32_t>(st.st_mtime);
}

int OnPseudoFileSystem(const char* path) {
  struct statfs fs;
  if (path == nullptr || ::statfs(path, &fs) != 0) return 0;
  return IsPseudoFileSystem(fs) ? 1 : 0;
}

int IsOrdinaryFile(const char* path) { return FileExists(path) && !OnPseudoFileSystem(path); }

UniqueFd OpenRegularFile(const char* path) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  // Checked before the open too: opening some kernel files already has effects.
  if (OnPseudoFileSystem(path)) return UniqueFd();
  // Non-blocking, so that a fifo swapped in after the stat cannot hold the open.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  struct statfs fs;
  if (::fstatfs(fd.Get(), &fs) != 0 || IsPseudoFileSystem(fs)) return UniqueFd();
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

ssize_t ReadSome(int fd, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

int DeleteFile(const char* path) {
  if (path == nullptr) return 0;
  return ::unlink(path) == 0 ? 1 : 0;
}

String GetCurrentDir() {
  char buf[kMaxFileName];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return String();
  return String(buf);
}

// ---- Directory search ----

int FindFirst(const String& path, const String& mask, int attr, TSearchRec& sr) {
  FindClose(sr);
  sr.rejectAttr = ~static_cast<uint32_t>(attr & kAttrRequestMask);
  sr.readError = 0;
  sr.path = path;
  sr.mask = mask;
  if (sr.path.Length() == 0) {
    sr.path = GetCurrentDir();
    // An unreadable working directory must not turn the search into one of "/".
    if (sr.path.Length() == 0) sr.path = ".";
  }
  sr.path = IncludeTrailingPathDelimiter(sr.path);
  sr.path.SetZero();
  sr.mask.SetZero();

  sr.dirHandle = ::opendir(sr.path.Data());
  if (sr.dirHandle == nullptr) return errno;
  const int r = FindMatchingFile(sr);
  if (r != 0) FindClose(sr);
  return r;
}

int FindNext(TSearchRec& sr) { return FindMatchingFile(sr); }

void FindClose(TSearchRec& sr) {
  if (sr.dirHandle == nullptr) return;
  ::closedir(sr.dirHandle);
  sr.dirHandle = nullptr;
}

int FindMatchingFile(TSearchRec& sr) {
  if (sr.dirHandle == nullptr) return -1;
  sr.mask.SetZero();
  const char* mask = sr.mask.Data();
  // Each search reads its own stream, so readdir is safe here on any thread.
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(sr.dirHandle);
    if (entry == nullptr) {
      sr.readError = errno;
      return -1;
    }
    const char* entryName = entry->d_name;
    if (::fnmatch(mask, entryName, 0) != 0) continue;

    String fullPath = sr.path + entryName;
    fullPath.SetZero();
    struct stat st;
    // An entry that vanished since the directory was read is skipped.
    if (::lstat(fullPath.Data(), &st) != 0) continue;

    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode)) {
      attributes |= ATTR_DIRECTORY;
    } else if (!S_ISREG(st.st_mode)) {
      attributes |= ATTR_SPECIAL;
      // A link is never returned, so its target is never looked at.
      if (S_ISLNK(st.st_mode)) attributes |= ATTR_SYMLINK;
    }
    const bool dotOrDotDot = std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0;
    if (entryName[0] == '.' && !dotOrDotDot) attributes |= ATTR_HIDDEN;
    if (::access(fullPath.Data(), W_OK) != 0) attributes |= ATTR_READONLY;

    if ((attributes & sr.rejectAttr) != 0) continue;
    sr.size = static_cast<int64_t>(st.st_size);
    sr.attr = attributes;
    sr.mode = static_cast<uint32_t>(st.st_mode);
    std::snprintf(sr.name, sizeof(sr.name), "%s", entryName);
    sr.time = static_cast<int64_t>(st.st_mtime);
    return 0;
  }
}

String GetFirstMatchedFile(const String& pattern) {
  const String directory = ExtractFilePath(pattern);
  const String mask = ExtractFileName(pattern);
  TSearchRec sr;
  if (FindFirst(directory, mask, kAttrRequestMask & ~ATTR_DIRECTORY, sr) != 0) return String();
  FindClose(sr);
  if (sr.attr & ATTR_DIRECTORY) return String();
  return directory + sr.name;
}

// ---- Temporary files and identities ----

int gettempfilename(char* buf, int size, const char* name) {
  if (buf == nullptr || size <= 15) return 0;
  buf[0] = '\0';
  const char* dir = TempDirectory();
  if (dir != nullptr) {
    AppendCut(buf, size, dir);
    AppendCut(buf, size, "/");
  } else {
    AppendCut(buf, size, "./");
  }
  if (static_cast<int>(std::strlen(buf)) + 16 > size) {
    buf[0] = '\0';
    return 0;
  }

  if (name != nullptr) {
    // A cut name would be a different file: refuse instead.
    if (std::strlen(buf) + std::strlen(name) + 1 > static_cast<size_t>(size)) {
      buf[0] = '\0';
      return 0;
    }
    AppendCut(buf, size, name);
    return 1;
  }

  char prefix[64];
  std::snprintf(prefix, sizeof(prefix), "tmp-%ld-", static_cast<long>(GetUniqueThreadID()));
  AppendCut(buf, size, prefix);
  const size_t baseLength = std::strlen(buf);
  char candidate[1024];
  for (int n = 0; n < kTempNumbers; ++n) {
    const int written = std::snprintf(candidate, sizeof(candidate), "%s%d", buf, n);
    if (written < 0 || static_cast<size_t>(written) <= baseLength ||
        static_cast<size_t>(written) >= sizeof(candidate) || written + 1 > size) {
      break;
    }
    struct stat st;
    // A name counts as taken when any entry holds it, a dangling link included.
    if (::lstat(candidate, &st) != 0 && errno == ENOENT) {
      std::memcpy(buf, candidate, static_cast<size_t>(written) + 1);
      return 1;
    }
  }
  buf[0] = '\0';
  return 0;
}

int64_t GetUniqueThreadID() {
  // The process part is computed in 32 bits and widened, as the names built from it always were.
  const uint32_t pidPart = static_cast<uint32_t>(::getpid()) * 256u;
  const int64_t widened = static_cast<int32_t>(pidPart);
  return static_cast<int64_t>(static_cast<uint64_t>(widened) +
                              static_cast<uint64_t>(::pthread_self()));
}
