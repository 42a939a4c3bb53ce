#include "support/processes.h"

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

// The state letter and the parent pid from /proc/<pid>/stat; false when it cannot be read.
bool ReadStat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(in, all)) return false;
  size_t close = all.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(all.substr(close + 1));
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

template <typename Done>
bool WaitFor(int ms, Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool ProcessRunning(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return ReadStat(pid, state, parent) && state != 'Z' && state != 'X';
}

bool ProcessEntryExists(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return ReadStat(pid, state, parent);
}

bool WaitUntilNotRunning(pid_t pid, int ms) {
  return WaitFor(ms, [pid] { return !ProcessRunning(pid); });
}

bool WaitUntilNoEntry(pid_t pid, int ms) {
  return WaitFor(ms, [pid] { return !ProcessEntryExists(pid); });
}

namespace {

// Every process in /proc with its state letter and parent pid.
template <typename Visit>
void ForEachProcess(Visit visit) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(e->d_name, &end, 10);
    if (value <= 0 || *end != '\0') continue;
    char state = 0;
    pid_t parent = 0;
    if (ReadStat(static_cast<pid_t>(value), state, parent)) {
      visit(static_cast<pid_t>(value), state, parent);
    }
  }
  ::closedir(dir);
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  ForEachProcess([&](pid_t p, char, pid_t parent) {
    if (parent == pid) children.push_back(p);
  });
  return children;
}

std::vector<pid_t> DescendantsOf(pid_t pid) {
  std::multimap<pid_t, pid_t> byParent;
  ForEachProcess([&](pid_t p, char state, pid_t parent) {
    if (state != 'Z' && state != 'X') byParent.emplace(parent, p);
  });
  std::vector<pid_t> found{pid};
  for (size_t i = 0; i < found.size(); ++i) {
    auto range = byParent.equal_range(found[i]);
    for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
  }
  found.erase(found.begin());
  return found;
}

pid_t WaitForPidFile(const std::string& path, int ms) {
  pid_t pid = 0;
  WaitFor(ms, [&] {
    std::ifstream in(path);
    long value = 0;
    if (in >> value && value > 0) pid = static_cast<pid_t>(value);
    return pid > 0;
  });
  return pid;
}
