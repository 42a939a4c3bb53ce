#include "proc_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace jevproc {

namespace {

constexpr size_t kKeptNameBytes = 15;

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The open root folder and the names of its pid folders, sorted as text.
struct PidFolders {
  explicit PidFolders(const std::string& root) : dir(::opendir(root.c_str()), ::closedir) {
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (AllDigits(entry->d_name)) pids.emplace_back(entry->d_name);
    }
    std::sort(pids.begin(), pids.end());
  }
  int Fd() const { return dir ? ::dirfd(dir.get()) : -1; }

  std::unique_ptr<DIR, int (*)(DIR*)> dir;
  std::vector<std::string> pids;
};

// Up to size bytes of the file at path under the folder dirFd, in one read (the kernel hands a
// short /proc file over at once); -1 when it cannot be read.
ssize_t ReadSmallFile(int dirFd, const char* path, char* buf, size_t size) {
  const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n;
}

// The first line of <pid>/comm without its line break; false when it cannot be read.
bool ReadKeptName(const PidFolders& folders, const std::string& pid, std::string& name) {
  char buf[256];
  const ssize_t n = ReadSmallFile(folders.Fd(), (pid + "/comm").c_str(), buf, sizeof(buf));
  if (n < 0) return false;
  // A name without its line break is no whole line (a shell's read fails on it too).
  const char* end = std::find(buf, buf + n, '\n');
  if (end == buf + n) return false;
  name.assign(buf, static_cast<size_t>(end - buf));
  return true;
}

}  // namespace

std::vector<std::string> ProcessNames(const std::string& root) {
  std::vector<std::string> names;
  std::string name;
  const PidFolders folders(root);
  for (const std::string& pid : folders.pids) {
    if (ReadKeptName(folders, pid, name)) names.push_back(name);
  }
  return names;
}

int CountProcesses(const std::string& root, const std::string& want, pid_t skipPid) {
  const std::string skip = std::to_string(skipPid);
  const std::string shortWant = want.substr(0, kKeptNameBytes);
  int count = 0;
  std::string name;
  const PidFolders folders(root);
  for (const std::string& pid : folders.pids) {
    if (pid == skip || !ReadKeptName(folders, pid, name)) continue;
    if (name == want || (name.size() == kKeptNameBytes && name == shortWant)) ++count;
  }
  return count;
}

CpuSample ParseCpuLine(const std::string& line) {
  CpuSample s;
  const size_t labelEnd = line.find(' ');
  if (line.rfind("cpu", 0) != 0 || labelEnd == std::string::npos) return s;
  const char* p = line.c_str() + labelEnd;
  long long v[8] = {};
  int got = 0;
  while (got < 8 && p < line.c_str() + line.size()) {
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 10);
    if (end == p) break;
    v[got++] = value;
    p = end;
  }
  if (got == 0) return s;
  // user nice system idle iowait irq softirq steal; guest time is inside user already.
  s.idle = v[3] + v[4];
  s.total = v[0] + v[1] + v[2] + s.idle + v[5] + v[6] + v[7];
  s.ok = true;
  return s;
}

CpuSample ReadCpuSample(const std::string& statPath) {
  char buf[512];
  const ssize_t n = ReadSmallFile(AT_FDCWD, statPath.c_str(), buf, sizeof(buf));
  if (n <= 0) return CpuSample{};
  const std::string text(buf, static_cast<size_t>(n));
  return ParseCpuLine(text.substr(0, text.find('\n')));
}

long long BusyTenths(const CpuSample& first, const CpuSample& second) {
  const long long total = second.total - first.total;
  if (total <= 0) return 0;
  const long long busy = total - (second.idle - first.idle);
  return (busy * 1000 + total / 2) / total;
}

std::string FormatTenths(long long tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace jevproc
