// A plain, byte-by-byte model of the log scan over bytes in memory: lines gathered one byte at
// a time, each tested alone with String::Search or SearchForExpression. The agent's block
// scanner must agree with it on every input.
#pragma once

#include <string>

#include "base/dzstring.h"
#include "commands/rpolish.h"
#include "commands/textlog.h"

struct ReferenceScan {
  long long result = 0;
  long long position = 0;
  int kind = -1;  // 1: filter 1 matched the reported line, 0: filter 2, -1: no match
  std::string line;
};

inline long long ReferenceTest(const String& line, const TTextLogFilter& f) {
  if (f.isExpression == 1) return SearchForExpression(line, f.text, f.caseSensitive, f.wholeWord);
  return line.Search(f.text, f.caseSensitive, f.wholeWord);
}

// Reads data from position (0 <= position <= data.size()) to its end.
inline ReferenceScan ReferenceLogScan(const std::string& data, long long position,
                                      const TTextLogFilter& f1, const TTextLogFilter* f2,
                                      int readAll) {
  ReferenceScan out;
  out.position = position;
  String current;
  long long consumed = 0;
  for (size_t i = static_cast<size_t>(position); i < data.size(); ++i) {
    char c = data[i];
    ++consumed;
    if (c != '\r' && c != '\n') {
      current.AddChar(c);
      continue;
    }
    if (current.Length() == 0) continue;
    out.position += consumed;
    long long m = ReferenceTest(current, f1);
    int kind = 1;
    if (m == 0 && f2 != nullptr) {
      m = ReferenceTest(current, *f2);
      kind = 0;
    }
    if (m != 0) {
      out.result = out.position - consumed + m;
      out.kind = kind;
      out.line = std::string(current.Data(), static_cast<size_t>(current.Length())).substr(0, 1024);
    }
    consumed = 0;
    current = "";
    if (m != 0 && !readAll) break;
  }
  return out;
}
