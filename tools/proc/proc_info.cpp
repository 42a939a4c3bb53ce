#include "proc_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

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

// The names of the pid folders under root, sorted as text.
std::vector<std::string> PidFolders(const std::string& root) {
  std::vector<std::string> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (AllDigits(entry->d_name)) pids.emplace_back(entry->d_name);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The first line of root/pid/comm without its line break; false when it cannot be read. One
// read suffices: the kernel hands the whole short file over at once.
bool ReadKeptName(const std::string& root, const std::string& pid, std::string& name) {
  const std::string path = root + "/" + pid + "/comm";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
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
  for (const std::string& pid : PidFolders(root)) {
    if (ReadKeptName(root, pid, name)) names.push_back(name);
  }
  return names;
}

int CountProcesses(const std::string& root, const std::string& want, pid_t skipPid) {
  const std::string skip = std::to_string(skipPid);
  const std::string shortWant = want.substr(0, kKeptNameBytes);
  int count = 0;
  std::string name;
  for (const std::string& pid : PidFolders(root)) {
    if (pid == skip || !ReadKeptName(root, pid, name)) continue;
    if (name == want || (name.size() == kKeptNameBytes && name == shortWant)) ++count;
  }
  return count;
}

CpuSample ParseCpuLine(const std::string& line) {
  std::istringstream in(line);
  std::string label;
  in >> label;
  long long v[8] = {};
  int got = 0;
  while (got < 8 && in >> v[got]) ++got;
  CpuSample s;
  if (label.rfind("cpu", 0) != 0 || got == 0) return s;
  // user nice system idle iowait irq softirq steal; guest time is inside user already.
  s.idle = v[3] + v[4];
  s.total = v[0] + v[1] + v[2] + s.idle + v[5] + v[6] + v[7];
  s.ok = true;
  return s;
}

CpuSample ReadCpuSample(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string line;
  if (!std::getline(in, line)) return CpuSample{};
  return ParseCpuLine(line);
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
