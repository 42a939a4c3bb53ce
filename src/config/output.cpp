#include "config/output.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "base/handles.h"
#include "config/settings.h"
#include "net/iplib.h"

std::mutex showmutex;

namespace {

constexpr int kLineSize = 512;

// snprintf that cuts quietly: every text here is meant to be cut to its buffer.
__attribute__((format(printf, 3, 4))) void FormatCut(char* dst, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(dst, size, fmt, args);
  va_end(args);
}

// The file name the log setting path stands for: a bare file name lies beside the
// configuration file. Empty when path is empty.
std::string LogName(const String& path, const char* cfgPath) {
  if (path.Length() == 0) return std::string();
  std::string name(path.Data(), static_cast<size_t>(path.Length()));
  name.resize(std::strlen(name.c_str()));
  if (name.empty()) return name;

  const char* cfgSlash = std::strrchr(cfgPath, '/');
  if (name.find('/') == std::string::npos && cfgSlash != nullptr) {
    name = std::string(cfgPath, static_cast<size_t>(cfgSlash - cfgPath + 1)) + "/" + name;
  }
  return name;
}

// Opens the log file name for appending, creating it. An invalid descriptor when name is empty
// or cannot be opened.
UniqueFd OpenLog(const std::string& name) {
  if (name.empty()) return UniqueFd();
  return UniqueFd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

bool SameFile(int fd, const std::string& name) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(name.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void WriteLine(const UniqueFd& fd, const char* line) {
  if (fd.Get() < 0 || line == nullptr) return;
  size_t length = std::strlen(line);
  while (length > 0) {
    ssize_t n = ::write(fd.Get(), line, length);
    if (n <= 0) return;
    line += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

void writelog(const String& path, const char* line) {
  if (line == nullptr) return;
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  WriteLine(OpenLog(LogName(path, settings->cfgPath)), line);
}

namespace {

// The date and time texts of the last second a line was stamped with; reused while the clock
// stays in that second. Guarded by showmutex.
struct Stamp {
  time_t second = -1;
  char date[23] = {};
  char clock[23] = {};
};
Stamp lastStamp;

const Stamp& StampNow() {
  time_t now = std::time(nullptr);
  if (now == lastStamp.second) return lastStamp;
  struct tm local;
  localtime_r(&now, &local);
  FormatCut(lastStamp.date, sizeof(lastStamp.date), "%2.2d/%2.2d/%2.2d", local.tm_mon + 1,
            local.tm_mday, local.tm_year + 1900);
  FormatCut(lastStamp.clock, sizeof(lastStamp.clock), "%2.2d:%2.2d:%2.2d", local.tm_hour,
            local.tm_min, local.tm_sec);
  lastStamp.second = now;
  return lastStamp;
}

bool Writes(int32_t on, const String& path) { return on != 0 && path.Length() > 0; }

enum LogKind { kOkLog, kBadLog, kVerboseLog, kLogKinds };

// The log files, kept open between lines; guarded by showmutex. Each file held is watched
// (inotify, on the file itself) for being moved, removed or replaced; after any of that, or when
// the settings name another file, the next line opens the name anew. So every line still goes
// to the file its name stands for, at the cost of one read of the watch per line instead of an
// open and a close. Without inotify every line opens and closes its file.
class KeptLogs {
 public:
  // Drops the files that have been moved, removed or changed since the last line; once per
  // line, before For.
  void ForgetChangedFiles() {
    if (notify_.Get() < 0) return;
    alignas(inotify_event) char events[4096];
    for (;;) {
      ssize_t n = ::read(notify_.Get(), events, sizeof(events));
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        for (int kind = 0; kind < kLogKinds; ++kind) {
          if ((event->mask & IN_Q_OVERFLOW) != 0 || kept_[kind].watch == event->wd) Drop(kind);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // The descriptor to write a line of kind to, for the file called name now; scratch holds a
  // descriptor that is not kept.
  const UniqueFd& For(LogKind kind, const std::string& name, UniqueFd& scratch) {
    if (name.empty()) return scratch;
    Kept& kept = kept_[kind];
    if (kept.fd.Get() >= 0 && kept.name == name) return kept.fd;
    Drop(kind);
    scratch = OpenLog(name);
    if (scratch.Get() < 0 || !Watching()) return scratch;
    int watch =
        inotify_add_watch(notify_.Get(), name.c_str(), IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB);
    // Replaced between the open and the watch: this line goes to the file opened, the next
    // one opens the name again.
    if (watch < 0 || !SameFile(scratch.Get(), name)) {
      if (watch >= 0 && !InUse(watch)) inotify_rm_watch(notify_.Get(), watch);
      return scratch;
    }
    kept.name = name;
    kept.fd = std::move(scratch);
    kept.watch = watch;
    return kept.fd;
  }

 private:
  struct Kept {
    std::string name;
    UniqueFd fd;
    int watch = -1;
  };

  bool Watching() {
    if (!triedNotify_) {
      triedNotify_ = true;
      notify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    return notify_.Get() >= 0;
  }

  bool InUse(int watch) const {
    for (const Kept& kept : kept_) {
      if (kept.watch == watch) return true;
    }
    return false;
  }

  void Drop(int kind) {
    Kept& kept = kept_[kind];
    kept.fd.Reset();
    kept.name.clear();
    int watch = std::exchange(kept.watch, -1);
    if (watch >= 0 && !InUse(watch)) inotify_rm_watch(notify_.Get(), watch);
  }

  Kept kept_[kLogKinds];
  UniqueFd notify_;
  bool triedNotify_ = false;
};

// Never destroyed: threads that are still running while the process ends may report.
KeptLogs& Kept() {
  static KeptLogs* kept = new KeptLogs;
  return *kept;
}

}  // namespace

void showmessage(const char* fmt, in_addr peer, MsgType type, int hasArgs, ...) {
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (type == MsgDebug && settings->verboseDebug == 0) return;
  const bool okLog = type == MsgOk && Writes(settings->logsuccess, settings->oklogfile);
  const bool badLog = type == MsgBad && Writes(settings->logfails, settings->badlogfile);
  const bool verboseLog = Writes(settings->verbose, settings->verboselogfile);
  // A message that goes nowhere is neither formatted nor waits for the lock.
  if (settings->interactive == 0 && !okLog && !badLog && !verboseLog) return;
  if (fmt == nullptr) fmt = "";

  // The parts that do not depend on the time are made before the lock is taken.
  char address[24];
  if (peer.s_addr != 0) {
    inet_ntoa_safe(peer, address, sizeof(address));
  } else {
    FormatCut(address, sizeof(address), "jev\t");
  }

  char message[kLineSize];
  if (hasArgs != 0) {
    va_list args;
    va_start(args, hasArgs);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(message, sizeof(message), fmt, args);
#pragma GCC diagnostic pop
    va_end(args);
  } else {
    FormatCut(message, sizeof(message), "%s", fmt);
  }

  // The names are made before the lock is taken; under it only the writes happen (and, when a
  // file has changed, its open), so the lines of every output keep the order of their time
  // stamps.
  const std::string okName = okLog ? LogName(settings->oklogfile, settings->cfgPath) : "";
  const std::string badName = badLog ? LogName(settings->badlogfile, settings->cfgPath) : "";
  const std::string verboseName =
      verboseLog ? LogName(settings->verboselogfile, settings->cfgPath) : "";

  std::lock_guard<std::mutex> lock(showmutex);
  const Stamp& stamp = StampNow();

  char line[kLineSize];
  if (settings->interactive != 0) {
    FormatCut(line, sizeof(line), "[jev][%s]\t %s\t %s", stamp.clock, address, message);
    std::fputs(line, stdout);
    std::fflush(stdout);
  }

  FormatCut(line, sizeof(line), "[%s %s]\t %s\t %s", stamp.date, stamp.clock, address, message);
  UniqueFd scratch;
  KeptLogs& kept = Kept();
  kept.ForgetChangedFiles();
  WriteLine(kept.For(kOkLog, okName, scratch), line);
  WriteLine(kept.For(kBadLog, badName, scratch), line);
  WriteLine(kept.For(kVerboseLog, verboseName, scratch), line);
}
