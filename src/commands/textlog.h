// TEST-TextLog and TEST-TextLog2: the lines added to a growing text file since the server's
// bookmark, searched for a text or a boolean expression; and FindStrInFile, the search for a
// text in a whole file.
#pragma once

#include "base/dzstring.h"

// Searches the whole regular file path (links followed) for text, with or without regard to
// ASCII case and as a whole word or anywhere. -1: empty text or path, or a file that cannot be
// opened or read or is no regular file (a fifo or device is never read); 0: not found; > 0:
// found (the 1-based offset of the match). With caseSensitive 0 the caller's text is converted
// to lower case in place.
long long FindStrInFile(const char* path, String& text, int caseSensitive, int wholeWord);
