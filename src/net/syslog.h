// The syslog sender: one message in the BSD syslog form, sent as a single UDP datagram.
#pragma once

#include <ctime>

#include "base/dzstring.h"

// The syslog severity, 0 (emergency) to 7 (debug): emergency, alert, critical, error, warning,
// notice, informational, debug.
using TSyslogSeverity = int;

// The current local time as a syslog time stamp: "Mar  5 07:08:09", "Mar 15 07:08:09" (the day
// space-padded to two characters).
String CDateTime();
// The same stamp for a broken-down local time.
String CDateTime(const tm& local);

// Sends "<PRI>TIMESTAMP ADDRESS TAG: MESSAGE" to host:port as one datagram, where PRI is
// facility * 8 + severity and ADDRESS is this host's IPv4 address (0.0.0.0 when unknown).
// Returns the number of bytes sent, or a socket result code <= 0 (-2, -3, -4) with err set.
// Whether a syslog server received the message is never known.
int SendToSysLog(const char* host, int port, int facility, TSyslogSeverity severity,
                 const char* tag, const char* message, String& err);
