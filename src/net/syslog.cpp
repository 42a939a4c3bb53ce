#include "net/syslog.h"

#include <cstdio>
#include <ctime>

#include "net/iplib.h"
#include "net/probes.h"

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

String CDateTime() {
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return CDateTime(local);
}

String CDateTime(const tm& local) {
  char clock[32];
  std::snprintf(clock, sizeof clock, "%2.2d %2.2d:%2.2d:%2.2d", local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);
  if (clock[0] == '0') clock[0] = ' ';
  int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  String stamp(kMonths[month]);
  stamp += ' ';
  stamp += clock;
  return stamp;
}

int SendToSysLog(const char* host, int port, int facility, TSyslogSeverity severity,
                 const char* tag, const char* message, String& err) {
  err = "";
  // Wider than int: no range is imposed on the facility, and its product must not overflow.
  char priority[32];
  std::snprintf(priority, sizeof priority, "<%lld>",
                static_cast<long long>(facility) * 8 + static_cast<long long>(severity));
  String text(priority);
  text += CDateTime();
  text += ' ';
  text += GetMyAddress().Text();
  text += ' ';
  text += tag != nullptr ? tag : "";
  text += ": ";
  text += message != nullptr ? message : "";
  return SendReceiveUDPPacket(host, port, 0, text.Data(), nullptr, text.Length(), 0, err);
}
