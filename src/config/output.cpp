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
#include "config/config_file.h"
#include "config/settings.h"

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

  if (name.find('/') != std::string::npos) return name;
  return ConfigRelativePath(name, cfgPath);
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

// A message as it is shown: peer text can hold any byte, so control bytes (C0, DEL and the C1
// range, also in its UTF-8 form) and bytes that are not UTF-8 are shown as "\xNN" escapes and
// cannot move the cursor, recolour a terminal or start a line of their own. Valid UTF-8 stays as
// it is. The line end of the message (its final LFs) stays a line end, also when the line must
// be cut to fit its buffer.
class SafeMessage {
 public:
  // cutFrom: the format of a message that was cut, whose line end it then takes; null when the
  // message is whole.
  SafeMessage(const char* message, const char* cutFrom) {
    size_t length = std::strlen(message);
    size_t bodyEnd = length;
    while (bodyEnd > 0 && message[bodyEnd - 1] == '\n') --bodyEnd;
    lineEnds_ = length - bodyEnd;
    if (cutFrom != nullptr) {
      size_t fmtLength = std::strlen(cutFrom);
      lineEnds_ = 0;
      while (lineEnds_ < fmtLength && cutFrom[fmtLength - 1 - lineEnds_] == '\n') ++lineEnds_;
      // Every message is a line: a cut one gets its line end back even if it had none.
      if (lineEnds_ == 0) lineEnds_ = 1;
      bodyEnd = length;
    }
    if (lineEnds_ > kLineSize / 2) lineEnds_ = kLineSize / 2;
    Escape(reinterpret_cast<const unsigned char*>(message), bodyEnd);
  }

  // Appends the message to the line (a NUL-terminated text in a kLineSize buffer), cutting it at
  // a whole character or escape so that the line with its line end fits.
  void AppendTo(char* line) const {
    size_t at = std::strlen(line);
    size_t room = kLineSize - 1 - at;
    size_t ends = lineEnds_ < room ? lineEnds_ : room;
    size_t fits = 0;
    for (size_t i = 0; i < units_ && unitEnds_[i] + ends <= room; ++i) fits = unitEnds_[i];
    std::memcpy(line + at, body_, fits);
    std::memset(line + at + fits, '\n', ends);
    line[at + fits + ends] = '\0';
  }

 private:
  void Escape(const unsigned char* text, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    size_t used = 0;
    for (size_t i = 0; i < length && units_ < kLineSize;) {
      unsigned char c = text[i];
      size_t n = 1;
      if (c >= 0x20 && c < 0x7f) {
        body_[used++] = static_cast<char>(c);
      } else if (c >= 0x80 && (n = Utf8CharLength(text + i, length - i)) > 0) {
        std::memcpy(body_ + used, text + i, n);
        used += n;
      } else {
        n = 1;
        body_[used++] = '\\';
        body_[used++] = 'x';
        body_[used++] = kHex[c >> 4];
        body_[used++] = kHex[c & 0x0f];
      }
      i += n;
      unitEnds_[units_++] = used;
    }
  }

  // A message has at most kLineSize - 1 bytes, and each byte becomes at most 4.
  char body_[4 * kLineSize];
  size_t unitEnds_[kLineSize];  // where each character or escape of body_ ends
  size_t units_ = 0;
  size_t lineEnds_ = 0;
};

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

void showmessage(const char* fmt, const IpAddress& peer, MsgType type, int hasArgs, ...) {
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (type == MsgDebug && settings->verboseDebug == 0) return;
  const bool okLog = type == MsgOk && Writes(settings->logsuccess, settings->oklogfile);
  const bool badLog = type == MsgBad && Writes(settings->logfails, settings->badlogfile);
  const bool verboseLog = Writes(settings->verbose, settings->verboselogfile);
  // A message that goes nowhere is neither formatted nor waits for the lock.
  if (settings->interactive == 0 && !okLog && !badLog && !verboseLog) return;
  if (fmt == nullptr) fmt = "";

  // The parts that do not depend on the time are made before the lock is taken.
  char address[kAddressTextSize];
  // The IPv4 address 0 is no peer either: it is shown as the agent, as it always was.
  if (peer.IsSet() && !(peer.IsV4() && peer.V4() == 0)) {
    FormatCut(address, sizeof(address), "%s", peer.Text().Data());
  } else {
    FormatCut(address, sizeof(address), "jev\t");
  }

  char message[kLineSize];
  int wanted = 0;
  if (hasArgs != 0) {
    va_list args;
    va_start(args, hasArgs);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    wanted = std::vsnprintf(message, sizeof(message), fmt, args);
#pragma GCC diagnostic pop
    va_end(args);
  } else {
    wanted = static_cast<int>(std::strlen(fmt));
    FormatCut(message, sizeof(message), "%s", fmt);
  }
  // The message was cut when it did not fit: its own line end went with the cut part.
  const SafeMessage shown(message, wanted >= kLineSize ? fmt : nullptr);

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
    FormatCut(line, sizeof(line), "[jev][%s]\t %s\t ", stamp.clock, address);
    shown.AppendTo(line);
    std::fputs(line, stdout);
    std::fflush(stdout);
  }

  FormatCut(line, sizeof(line), "[%s %s]\t %s\t ", stamp.date, stamp.clock, address);
  shown.AppendTo(line);
  UniqueFd scratch;
  KeptLogs& kept = Kept();
  kept.ForgetChangedFiles();
  WriteLine(kept.For(kOkLog, okName, scratch), line);
  WriteLine(kept.For(kBadLog, badName, scratch), line);
  WriteLine(kept.For(kVerboseLog, verboseName, scratch), line);
}
