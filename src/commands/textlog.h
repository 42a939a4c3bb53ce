// TEST-TextLog and TEST-TextLog2: the lines added to a growing text file since the server's
// bookmark, searched for a text or a boolean expression; and FindStrInFile, the search for a
// text in a whole file.
#pragma once

#include <cstddef>
#include <functional>

#include "base/dzstring.h"
#include "protocol/jev_const.h"

// One search of TEST-TextLog2.
struct TTextLogFilter {
  TTextLogFilter() = default;
  ~TTextLogFilter() = default;

  String text;           // the search text, or the expression when isExpression is 1
  int isExpression = 0;  // 1: text is a boolean expression; 0: a plain search text
  int caseSensitive = 0;
  int wholeWord = 0;
};

// How a log scan reads: the most bytes one read asks for, and the first size of the buffer,
// which grows only for a line longer than half of it. Tests and fuzzing shrink both.
// clientGone, when set, is asked before each read: true ends the scan with "Client has gone".
struct LogScanLimits {
  size_t readSize = 256 * 1024;
  size_t bufferSize = 256 * 1024;
  std::function<bool()> clientGone = nullptr;
};

// TEST-TextLog: "200" with the result, the matched line (first 1024 bytes), the more flag and
// the new bookmark; "600" when textlog is off, "301" for a missing file or a failed scan,
// "501" for a bookmark value that is no number.
void ProcessTest_TextLog(const CXRequest& parameters, JEVReply& reply);
// TEST-TextLog2: the same with two filters, the second tried on the lines the first one does
// not match, and one more reply line telling which of them matched.
void ProcessTest_TextLog2(const CXRequest& parameters, JEVReply& reply);
// Fills filter from the parameters first (the text, line-break escapes decoded) to first + 3
// (expression, case-sensitive and whole-word flags).
void DecodeFilter(const CXRequest& parameters, TTextLogFilter& filter, int first);

// One scan of path from the bookmark (position, lastSize, lastAge), updated in place: a first
// check (lastSize 0) only places the bookmark at the file's end; an unchanged file (same size
// and modification time) is not opened. Lines end at CR or LF; an unfinished last line is left
// for a later check. Returns -1 with err set on failure, 0 when no new line matches, else the
// offset at which reading for the reported line began plus the match's position in it (1 for
// an expression). line gets the reported line's first 1024 bytes, fileSize the file's size as
// the scan saw it. readAll 0 stops at the first match; otherwise the last match is reported.
long long CheckFileForExpression(const char* path, const String& text, long long& position,
                                 long long& lastSize, long long& lastAge, int isExpression,
                                 int readAll, int caseSensitive, int wholeWord, String& line,
                                 String& err, long long& fileSize,
                                 const LogScanLimits& limits = LogScanLimits());
// The same scan with two filters: filter2 (when useFilter2) is tried on each line that filter1
// does not match. matchKind becomes 1 when the reported line matched filter1, 0 when it matched
// filter2, and is left unchanged when nothing matched.
long long CheckFileForExpression2(const char* path, long long& position, long long& lastSize,
                                  long long& lastAge, const TTextLogFilter& filter1,
                                  const TTextLogFilter& filter2, int useFilter2, int readAll,
                                  int& matchKind, String& line, String& err, long long& fileSize,
                                  const LogScanLimits& limits = LogScanLimits());

// Searches the whole regular file path (links followed) for text, with or without regard to
// ASCII case and as a whole word or anywhere. -1: empty text or path, or a file that cannot be
// opened or read or is no regular file (a fifo or device is never read); 0: not found; > 0:
// found (the 1-based offset of the match). With caseSensitive 0 the caller's text is converted
// to lower case in place. clientGone, when set, is asked before each read: true gives -1.
long long FindStrInFile(const char* path, String& text, int caseSensitive, int wholeWord,
                        const std::function<bool()>& clientGone = {});
