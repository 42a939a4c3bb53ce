#include "config/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

// Opens the log file path for appending, creating it; a bare file name lies beside the
// configuration file. An invalid descriptor when path is empty or cannot be opened.
UniqueFd OpenLog(const String& path, const char* cfgPath) {
  if (path.Length() == 0) return UniqueFd();
  std::string name(path.Data(), static_cast<size_t>(path.Length()));
  name.resize(std::strlen(name.c_str()));
  if (name.empty()) return UniqueFd();

  const char* cfgSlash = std::strrchr(cfgPath, '/');
  if (name.find('/') == std::string::npos && cfgSlash != nullptr) {
    name = std::string(cfgPath, static_cast<size_t>(cfgSlash - cfgPath + 1)) + "/" + name;
  }
  return UniqueFd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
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
  WriteLine(OpenLog(path, settings->cfgPath), line);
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

  // Each file is opened for this one line, before the lock is taken, and closed after it is
  // released: under the lock only the writes happen, so the lines of every output keep the
  // order of their time stamps.
  UniqueFd okFd = okLog ? OpenLog(settings->oklogfile, settings->cfgPath) : UniqueFd();
  UniqueFd badFd = badLog ? OpenLog(settings->badlogfile, settings->cfgPath) : UniqueFd();
  UniqueFd verboseFd =
      verboseLog ? OpenLog(settings->verboselogfile, settings->cfgPath) : UniqueFd();

  std::lock_guard<std::mutex> lock(showmutex);
  const Stamp& stamp = StampNow();

  char line[kLineSize];
  if (settings->interactive != 0) {
    FormatCut(line, sizeof(line), "[jev][%s]\t %s\t %s", stamp.clock, address, message);
    std::fputs(line, stdout);
    std::fflush(stdout);
  }

  FormatCut(line, sizeof(line), "[%s %s]\t %s\t %s", stamp.date, stamp.clock, address, message);
  WriteLine(okFd, line);
  WriteLine(badFd, line);
  WriteLine(verboseFd, line);
}
