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

void AppendLine(const String& path, const char* line, const char* cfgPath) {
  if (path.Length() == 0 || line == nullptr) return;
  std::string name(path.Data(), static_cast<size_t>(path.Length()));
  name.resize(std::strlen(name.c_str()));
  if (name.empty()) return;

  // A bare file name lies beside the configuration file.
  const char* cfgSlash = std::strrchr(cfgPath, '/');
  if (name.find('/') == std::string::npos && cfgSlash != nullptr) {
    name = std::string(cfgPath, static_cast<size_t>(cfgSlash - cfgPath + 1)) + "/" + name;
  }

  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.Get() < 0) return;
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
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  AppendLine(path, line, settings->cfgPath);
}

void showmessage(const char* fmt, in_addr peer, MsgType type, int hasArgs, ...) {
  std::shared_ptr<const TJEVSettings> settings = CurrentSettings();
  if (type == MsgDebug && settings->verboseDebug == 0) return;
  if (fmt == nullptr) fmt = "";

  std::lock_guard<std::mutex> lock(showmutex);

  time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char date[23];
  char clock[23];
  FormatCut(date, sizeof(date), "%2.2d/%2.2d/%2.2d", local.tm_mon + 1, local.tm_mday,
            local.tm_year + 1900);
  FormatCut(clock, sizeof(clock), "%2.2d:%2.2d:%2.2d", local.tm_hour, local.tm_min, local.tm_sec);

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

  char line[kLineSize];
  if (settings->interactive != 0) {
    FormatCut(line, sizeof(line), "[jev][%s]\t %s\t %s", clock, address, message);
    std::fputs(line, stdout);
    std::fflush(stdout);
  }

  FormatCut(line, sizeof(line), "[%s %s]\t %s\t %s", date, clock, address, message);
  if (type == MsgOk && settings->logsuccess != 0) {
    AppendLine(settings->oklogfile, line, settings->cfgPath);
  }
  if (type == MsgBad && settings->logfails != 0) {
    AppendLine(settings->badlogfile, line, settings->cfgPath);
  }
  if (settings->verbose != 0) AppendLine(settings->verboselogfile, line, settings->cfgPath);
}
