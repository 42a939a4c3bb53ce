#include "base/proctree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

namespace {

// A look at /proc may find new processes while the ones found earlier are being stopped; after
// this many looks the last ones found are held all the same.
constexpr int kMaxLooks = 32;

struct Entry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
  unsigned long long start = 0;
};

// Reads /proc/pid/stat: the fields after the command name, which itself may hold blanks and
// parentheses, so the text after its last ')' is parsed.
bool ReadEntry(pid_t pid, Entry& e) {
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd.Get(), buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return false;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(close + 1,
                  " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &e.state, &ppid, &pgid, &sid, &e.start) != 5) {
    return false;
  }
  e.pid = pid;
  e.ppid = ppid;
  e.pgid = pgid;
  e.sid = sid;
  return true;
}

bool Ended(const Entry& e) { return e.state == 'Z' || e.state == 'X' || e.state == 'x'; }

std::vector<Entry> ReadAllEntries() {
  std::vector<Entry> all;
  UniqueDir dir(::opendir("/proc"));
  if (!dir) return all;
  while (dirent* d = ::readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    Entry e;
    if (ReadEntry(static_cast<pid_t>(pid), e)) all.push_back(e);
  }
  return all;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::vector<pid_t> ProcessChildren(pid_t parent) {
  std::vector<pid_t> children;
  for (const Entry& e : ReadAllEntries()) {
    if (e.ppid == parent) children.push_back(e.pid);
  }
  return children;
}

ProcessTree::ProcessTree(std::vector<pid_t> roots) : roots_(std::move(roots)) {}

void ProcessTree::Freeze() {
  const pid_t self = ::getpid();
  const std::set<pid_t> roots(roots_.begin(), roots_.end());
  // The roots' own groups at once (a root is a child not yet reaped, so its group is its own):
  // a program that is about to end is held where it is while /proc is read.
  for (pid_t root : roots_) ::kill(-root, SIGSTOP);
  for (int look = 0; look < kMaxLooks; ++look) {
    const std::vector<Entry> all = ReadAllEntries();
    std::unordered_multimap<pid_t, const Entry*> byParent;
    std::vector<const Entry*> found;
    for (const Entry& e : all) {
      if (e.pid == self || e.pid == 1) continue;
      byParent.emplace(e.ppid, &e);
      auto held = held_.find(e.pid);
      bool known = held != held_.end() && held->second.start == e.start;
      if (known || roots.count(e.pid) || roots.count(e.sid) || roots.count(e.pgid)) {
        found.push_back(&e);
      }
    }
    // Everything below what was found, through the parent chain.
    std::set<pid_t> seen;
    for (const Entry* e : found) seen.insert(e->pid);
    for (size_t i = 0; i < found.size(); ++i) {
      auto range = byParent.equal_range(found[i]->pid);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second->pid != self && seen.insert(it->second->pid).second) {
          found.push_back(it->second);
        }
      }
    }
    bool added = false;
    for (const Entry* e : found) {
      if (Ended(*e)) continue;
      auto held = held_.find(e->pid);
      if (held != held_.end() && held->second.start == e->start) continue;
      Held h;
      h.start = e->start;
      h.fd.Reset(OpenPidFd(e->pid));
      Entry again;
      // The pidfd names whatever process has the pid now: it must still be the one found.
      if (!ReadEntry(e->pid, again) || again.start != e->start) continue;
      SignalOne(e->pid, h, SIGSTOP);
      held_[e->pid] = std::move(h);
      added = true;
    }
    if (!added) return;
  }
}

bool ProcessTree::SignalOne(pid_t pid, const Held& held, int sig) const {
#ifdef SYS_pidfd_send_signal
  if (held.fd.Get() >= 0) {
    return ::syscall(SYS_pidfd_send_signal, held.fd.Get(), sig, nullptr, 0) == 0;
  }
#endif
  Entry e;
  if (!ReadEntry(pid, e) || e.start != held.start) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid, sig) == 0;
}

bool ProcessTree::Signal(int sig) {
  bool ok = true;
  for (const auto& [pid, held] : held_) {
    if (SignalOne(pid, held, sig) || errno == ESRCH) continue;
    if (std::find(roots_.begin(), roots_.end(), pid) != roots_.end()) ok = false;
  }
  return ok;
}

bool ProcessTree::AnyRunning() const {
  for (const auto& [pid, held] : held_) {
    Entry e;
    if (ReadEntry(pid, e) && e.start == held.start && !Ended(e)) return true;
  }
  return false;
}
