// showmessage: the one way run-time events are reported: a console line in interactive mode and
// lines in the ok, bad and verbose log files chosen by the message type and the settings.
#pragma once

#include <netinet/in.h>

#include <mutex>

#include "base/dzstring.h"
#include "net/address.h"

enum MsgType : int32_t { MsgOk = 0, MsgBad = 1, MsgDebug = 2, MsgInfo = 3 };

// The peer address of messages that belong to no peer; shown as "jev" and a TAB.
inline constexpr IpAddress LOCAL{};

// Makes each showmessage call's console and log lines one indivisible step.
extern std::mutex showmutex;

// Reports a message about peer (shown as its address text), or LOCAL. With hasArgs non-zero
// fmt is a printf format filled by the further arguments; otherwise it is plain text ('%'
// printed as is). The message and each line are cut to 511 bytes; a cut line still ends with
// the message's line end. Control bytes and bytes that are not UTF-8 are shown as "\xNN"
// escapes, so peer text cannot forge lines or drive a terminal. Takes showmutex; never call it
// while holding showmutex.
void showmessage(const char* fmt, const IpAddress& peer, MsgType type, int hasArgs, ...);

// Appends line to the log file path. A name without '/' lies beside the current configuration
// file. Empty path or null line: nothing. Failures are silent. The caller holds showmutex.
void writelog(const String& path, const char* line);
