// TEST-TextLog and TEST-TextLog2 (the bookmark scan of a growing log) and FindStrInFile (the
// search of a whole file, used by the file comparison test).
#include "commands/textlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/fileutils.h"
#include "base/handles.h"
#include "commands/files.h"
#include "commands/rpolish.h"
#include "commands/text_search.h"
#include "config/settings.h"

namespace {

constexpr size_t kFileBlock = 256 * 1024;

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

constexpr int kReportedLineBytes = 1024;

// Why a scan stopped before the end: nobody is left to read its reply.
constexpr const char* kClientGone = "Client has gone";

// A block of lines in memory, buf[lo, hi). lo is where a line may begin (the start of the scan,
// or just after a break), or, with contextBefore, where a line read in parts goes on (buf[lo - 1]
// is its byte before). Complete lines end with a break within the block.
struct Region {
  const char* buf;
  size_t lo;
  size_t hi;
  bool contextBefore = false;
};

// One matching line: buf[start, end) with the break that ends it at end; m is the match's
// 1-based position in the line (1 for an expression).
struct LineMatch {
  size_t start = 0;
  size_t end = 0;
  long long m = 0;
};

// One text looked for in the lines of a region as String::Search looks for it in one line.
class OperandSearch {
 public:
  OperandSearch(const String& text, bool caseSensitive, bool wholeWord)
      : finder_(text.Data(), static_cast<size_t>(text.Length()), caseSensitive),
        wholeWord_(wholeWord) {
    // A line never holds a break, so a text with one is never found, nor is the empty text.
    never_ = text.Length() == 0 || text.Pos('\n') > 0 || text.Pos('\r') > 0;
  }

  void Prepare(const char* sample, size_t n) {
    if (!never_) finder_.ChooseAnchor(sample, n);
  }
  void Reset() {
    cursor_ = FindCursor();
    cachedFrom_ = kNoHit;
  }
  size_t Length() const { return finder_.Length(); }
  // The length of the longest text that can be found (0 when this one never is).
  size_t SearchedLength() const { return never_ ? 0 : finder_.Length(); }

  // The first occurrence in r at or after from that counts in its line; kNoHit when none.
  size_t NextHit(const Region& r, size_t from) {
    if (never_) return kNoHit;
    if (cachedFrom_ != kNoHit && cachedFrom_ <= from &&
        (cachedHit_ == kNoHit || cachedHit_ >= from)) {
      return cachedHit_;
    }
    size_t at = from;
    size_t hit;
    for (;;) {
      hit = finder_.Find(r.buf, r.hi, at, cursor_);
      if (hit == kNoHit || !wholeWord_) break;
      // The text holds no break, so in a complete line the byte after it lies in its line or is
      // the line's break. Only in a part of a line can it lie beyond hi; the caller judges such
      // occurrences again once more of the line is read.
      bool before = (hit > r.lo || r.contextBefore) && IsWordByte(r.buf[hit - 1]);
      size_t next = hit + finder_.Length();
      bool after = next < r.hi && IsWordByte(r.buf[next]);
      if (!before && !after) break;
      at = hit + 1;
    }
    cachedFrom_ = from;
    cachedHit_ = hit;
    return hit;
  }

 private:
  TextFinder finder_;
  bool wholeWord_;
  bool never_;
  FindCursor cursor_;
  size_t cachedFrom_ = kNoHit;
  size_t cachedHit_ = kNoHit;
};

// The next line break of a region, with the next CR and LF kept between calls.
class BreakFinder {
 public:
  void Reset() { from_ = kNoHit; }
  size_t Next(const Region& r, size_t from) {
    if (from_ == kNoHit || from < from_) {
      from_ = from;
      lf_ = Find(r, from, '\n');
      cr_ = Find(r, from, '\r');
    }
    from_ = from;
    if (lf_ < from) lf_ = Find(r, from, '\n');
    if (cr_ < from) cr_ = Find(r, from, '\r');
    return lf_ < cr_ ? lf_ : cr_;
  }

 private:
  static size_t Find(const Region& r, size_t from, char c) {
    if (from >= r.hi) return r.hi;
    const void* p = std::memchr(r.buf + from, c, r.hi - from);
    return p == nullptr ? r.hi : static_cast<size_t>(static_cast<const char*>(p) - r.buf);
  }
  size_t from_ = kNoHit;
  size_t lf_ = 0;
  size_t cr_ = 0;
};

// The start of the line holding offset at (no break lies between them).
size_t LineStartOf(const Region& r, size_t at) {
  while (at > r.lo && !IsBreak(r.buf[at - 1])) --at;
  return at;
}

// The break that ends the line holding offset at.
size_t LineEndOf(const Region& r, size_t at) {
  while (!IsBreak(r.buf[at])) ++at;
  return at;
}

// One filter over the lines of regions: finds the matching lines without visiting the others
// where it can. Gives the same answer for every line as testing it alone with Search or
// SearchForExpression.
class LineFilter {
 public:
  explicit LineFilter(const TTextLogFilter& filter) : isExpression_(filter.isExpression != 0) {
    const bool cs = filter.caseSensitive != 0;
    const bool ww = filter.wholeWord != 0;
    if (!isExpression_) {
      operands_.emplace_back(filter.text, cs, ww);
      return;
    }
    String err;
    valid_ = expression_.Compile(filter.text, err) == 1;
    for (const String& text : expression_.operands) operands_.emplace_back(text, cs, ww);
    found_.assign(operands_.size(), false);
    // Whether a line in which no operand is found matches decides which lines must be seen.
    if (valid_) whenNoneFound_ = expression_.Evaluate(found_) == 1;
  }

  void Prepare(const char* sample, size_t n) {
    for (OperandSearch& op : operands_) op.Prepare(sample, n);
  }
  void Reset() {
    for (OperandSearch& op : operands_) op.Reset();
    breaks_.Reset();
    cachedFrom_ = kNoHit;
  }
  size_t LongestText() const {
    size_t n = 0;
    for (const OperandSearch& op : operands_) n = std::max(n, op.SearchedLength());
    return n;
  }

  // A line too long for the buffer is searched in parts: BeginPart, then PartOfLine for every
  // part but the last, each judging the occurrences that start in seg before cut (line
  // position of buf[0]: at), and LastPartMatches for the part that holds the line's end.
  void BeginPart() {
    partM_ = 0;
    partFound_.assign(operands_.size(), false);
  }
  void PartOfLine(const Region& seg, size_t cut, long long at) {
    Reset();
    for (size_t i = 0; i < operands_.size(); ++i) {
      if (isExpression_ ? partFound_[i] : partM_ != 0) continue;
      size_t hit = operands_[i].NextHit(seg, seg.lo);
      if (hit >= cut) continue;
      partFound_[i] = true;
      if (!isExpression_) partM_ = at + static_cast<long long>(hit) + 1;
    }
  }
  // Whether the line read in parts, whose last part is r[r.lo, end), matches; m as in LineMatch.
  bool LastPartMatches(const Region& r, size_t end, long long at, long long& m) {
    for (size_t i = 0; i < operands_.size(); ++i) {
      if (partFound_[i]) continue;
      size_t hit = operands_[i].NextHit(r, r.lo);
      if (hit >= end) continue;
      partFound_[i] = true;
      if (!isExpression_) partM_ = at + static_cast<long long>(hit) + 1;
    }
    if (!isExpression_) {
      m = partM_;
      return partM_ != 0;
    }
    m = 1;
    found_ = partFound_;
    return valid_ && expression_.Evaluate(found_) == 1;
  }

  // The first matching line of r that starts at or after from (a line boundary).
  bool NextMatch(const Region& r, size_t from, LineMatch& out) {
    if (cachedFrom_ != kNoHit && cachedFrom_ <= from && (!cachedHas_ || cached_.start >= from)) {
      out = cached_;
      return cachedHas_;
    }
    cachedFrom_ = from;
    cachedHas_ =
        isExpression_ ? NextExpressionMatch(r, from, cached_) : NextTextMatch(r, from, cached_);
    out = cached_;
    return cachedHas_;
  }

 private:
  bool NextTextMatch(const Region& r, size_t from, LineMatch& out) {
    size_t hit = operands_[0].NextHit(r, from);
    if (hit == kNoHit) return false;
    out.start = LineStartOf(r, hit);
    out.end = LineEndOf(r, hit + operands_[0].Length());
    out.m = static_cast<long long>(hit - out.start) + 1;
    return true;
  }

  bool Satisfied(const Region& r, size_t start, size_t end) {
    for (size_t i = 0; i < operands_.size(); ++i) found_[i] = operands_[i].NextHit(r, start) < end;
    return expression_.Evaluate(found_) == 1;
  }

  bool NextExpressionMatch(const Region& r, size_t from, LineMatch& out) {
    if (!valid_) return false;
    out.m = 1;
    while (from < r.hi) {
      if (whenNoneFound_) {
        // Most lines match: test them one by one.
        while (from < r.hi && IsBreak(r.buf[from])) ++from;
        if (from >= r.hi) return false;
        out.start = from;
        out.end = breaks_.Next(r, from);
      } else {
        // Only a line holding an operand can match: go from one such line to the next.
        size_t hit = kNoHit;
        for (OperandSearch& op : operands_) hit = std::min(hit, op.NextHit(r, from));
        if (hit == kNoHit) return false;
        out.start = LineStartOf(r, hit);
        out.end = LineEndOf(r, hit);
      }
      if (Satisfied(r, out.start, out.end)) return true;
      from = out.end + 1;
    }
    return false;
  }

  bool isExpression_;
  bool valid_ = true;
  bool whenNoneFound_ = false;
  CompiledExpression expression_;
  std::vector<OperandSearch> operands_;
  std::vector<bool> found_;
  BreakFinder breaks_;
  long long partM_ = 0;
  std::vector<bool> partFound_;
  size_t cachedFrom_ = kNoHit;
  bool cachedHas_ = false;
  LineMatch cached_;
};

// The filters of one scan and what the scan has found so far.
struct ScanState {
  LineFilter* filter1 = nullptr;
  LineFilter* filter2 = nullptr;  // null when unused
  int readAll = 0;
  long long position = 0;  // where reading for the next line begins
  long long result = 0;
  int kind = -1;  // 1 or 0 for the filter of the reported line; -1: none
  String line;
  bool stopped = false;  // first-match mode found its line
  // A line too long for the buffer is searched in parts; the buffer then begins with the last
  // byte of the part before.
  bool inParts = false;
  long long partStart = 0;  // file offset of that line's first byte
  String head;              // that line's first bytes, as many as a reply carries
};

// Adds to state.head the bytes of buf[0, upto) that follow it, up to the reported length; at
// is the line position of buf[0].
void ExtendHead(ScanState& state, const char* buf, long long at, size_t upto) {
  long long have = state.head.Length();
  if (have >= kReportedLineBytes) return;
  size_t from = static_cast<size_t>(std::max(0LL, have - at));
  if (from >= upto) return;
  size_t n = std::min(upto - from, static_cast<size_t>(kReportedLineBytes - have));
  state.head.AddData(buf + from, static_cast<int>(n));
}

// The end of the line read in parts, at the front of r: tested with what its parts held.
void FinishLineInParts(const Region& r, long long base, ScanState& state, size_t& from) {
  size_t end = r.lo;
  while (!IsBreak(r.buf[end])) ++end;
  const long long at = base - state.partStart;
  long long m = 0;
  int kind = 1;
  bool matched = state.filter1->LastPartMatches(r, end, at, m);
  if (!matched && state.filter2 != nullptr) {
    matched = state.filter2->LastPartMatches(r, end, at, m);
    kind = 0;
  }
  state.inParts = false;
  from = end + 1;
  if (matched) {
    ExtendHead(state, r.buf, at, end);
    state.result = state.position + m;
    state.kind = kind;
    state.line = state.head;
  }
  state.position = base + static_cast<long long>(end) + 1;
  if (matched && !state.readAll) state.stopped = true;
}

// Searches the line at the front of the buffer, which holds no break, up to cut, and keeps the
// rest: occurrences that start from cut on may end in bytes not read yet.
void SearchPartOfLine(char* buf, long long& base, size_t& filled, size_t cut, ScanState& state) {
  if (!state.inParts) {
    state.inParts = true;
    state.partStart = base;
    state.head = "";
    state.filter1->BeginPart();
    if (state.filter2 != nullptr) state.filter2->BeginPart();
  }
  const bool goesOn = base > state.partStart;
  const Region seg{buf, goesOn ? size_t{1} : size_t{0}, filled, goesOn};
  const long long at = base - state.partStart;
  state.filter1->PartOfLine(seg, cut, at);
  if (state.filter2 != nullptr) state.filter2->PartOfLine(seg, cut, at);
  ExtendHead(state, buf, at, filled);
  // The byte before cut stays too, for the whole-word test of an occurrence at cut.
  std::memmove(buf, buf + cut - 1, filled - cut + 1);
  base += static_cast<long long>(cut - 1);
  filled -= cut - 1;
}

// Tests the complete lines of r, whose first byte lies at file offset base, and moves
// state.position past the last of them (or past the first match in first-match mode).
void ScanRegion(const Region& r, long long base, ScanState& state) {
  state.filter1->Reset();
  if (state.filter2 != nullptr) state.filter2->Reset();
  size_t from = r.lo;
  if (state.inParts) {
    FinishLineInParts(r, base, state, from);
    if (state.stopped) return;
  }
  for (;;) {
    LineMatch a, b;
    bool hasA = state.filter1->NextMatch(r, from, a);
    bool hasB = state.filter2 != nullptr && state.filter2->NextMatch(r, from, b);
    if (!hasA && !hasB) break;
    // The first filter is tried first on each line.
    bool first = hasA && (!hasB || a.start <= b.start);
    const LineMatch& match = first ? a : b;
    // Reading for this line began after the break that ended the line before it, or at the
    // bookmark when only breaks lie between the two.
    size_t k = match.start;
    while (k > r.lo && IsBreak(r.buf[k - 1])) --k;
    long long readStart = k == r.lo ? state.position : base + static_cast<long long>(k) + 1;
    state.result = readStart + match.m;
    state.kind = first ? 1 : 0;
    size_t n = std::min(match.end - match.start, static_cast<size_t>(kReportedLineBytes));
    state.line.CopyData(r.buf + match.start, static_cast<int>(n));
    if (!state.readAll) {
      state.position = base + static_cast<long long>(match.end) + 1;
      state.stopped = true;
      return;
    }
    from = match.end + 1;
  }
  // The last line of the region ends at the first break of the region's last run of breaks.
  size_t j = r.hi;
  while (j > r.lo && IsBreak(r.buf[j - 1])) --j;
  if (j > r.lo) state.position = base + static_cast<long long>(j) + 1;
}

// Reads fd from state.position to its end and tests every complete line. The buffer holds
// the unfinished line at its front; a line longer than half of it is searched in parts, so
// that memory stays bounded whatever the lines. -1 with err when no buffer can be had.
int ReadLines(int fd, const char* path, const LogScanLimits& limits, ScanState& state,
              long long& fileSize, String& err) {
  size_t capacity = std::max<size_t>(limits.bufferSize, 2);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity]);
  long long base = state.position;  // file offset of buffer[0]
  size_t filled = 0;
  bool sampled = false;
  // Bytes kept from one part of a long line to the next: the longest text and the byte after.
  size_t keep = state.filter1->LongestText() + 1;
  if (state.filter2 != nullptr) keep = std::max(keep, state.filter2->LongestText() + 1);
  const size_t leastCapacity = 4 * (keep + 1);
  for (;;) {
    if (!buffer) {
      err = "Cannot allocate memory";
      return -1;
    }
    if (filled > capacity / 2) {
      if (capacity >= leastCapacity) {
        SearchPartOfLine(buffer.get(), base, filled, filled - keep, state);
        continue;
      }
      size_t bigger = capacity * 2;
      std::unique_ptr<char[]> grown(new (std::nothrow) char[bigger]);
      if (grown) std::memcpy(grown.get(), buffer.get(), filled);
      buffer = std::move(grown);
      capacity = bigger;
      continue;
    }
    char* buf = buffer.get();
    if (limits.clientGone && limits.clientGone()) {
      err = kClientGone;
      return -1;
    }
    size_t want = std::min(std::max<size_t>(limits.readSize, 1), capacity - filled);
    ssize_t got = ReadSome(fd, buf + filled, want);
    if (got <= 0) return 1;  // the end of the file; an unfinished line waits for a later check
    size_t old = filled;
    filled += static_cast<size_t>(got);
    if (!sampled) {
      state.filter1->Prepare(buf, filled);
      if (state.filter2 != nullptr) state.filter2->Prepare(buf, filled);
      sampled = true;
    }
    // The bytes kept from before hold no break.
    size_t hi = filled;
    while (hi > old && !IsBreak(buf[hi - 1])) --hi;
    if (hi == old) continue;
    long long resultBefore = state.result;
    const size_t lo = state.inParts ? 1 : 0;
    ScanRegion(Region{buf, lo, hi, state.inParts}, base, state);
    if (state.result != resultBefore) fileSize = FileSize(path);
    if (state.stopped) return 1;
    // Keep the unfinished line; the breaks before it belong to no line yet.
    std::memmove(buf, buf + hi, filled - hi);
    base += static_cast<long long>(hi);
    filled -= hi;
  }
}

// The scan shared by both commands (filter2 null: one filter).
long long ScanLog(const char* path, long long& position, long long& lastSize, long long& lastAge,
                  LineFilter& filter1, LineFilter* filter2, int readAll, int& matchKind,
                  String& line, String& err, long long& fileSize, const LogScanLimits& limits) {
  fileSize = FileSize(path);
  line = "";
  if (!IsOrdinaryFile(path)) {
    err = "File \"";
    err += ExtractFileName(path);
    err += "\" not found";
    return -1;
  }
  err = "";
  if (lastSize != 0 && lastSize == fileSize && lastAge != 0 && lastAge == FileAge(path)) {
    return 0;
  }
  UniqueFd fd;
  for (int attempt = 0; attempt < 3 && fd.Get() < 0; ++attempt) {
    fd = OpenRegularFile(path);
    if (fd.Get() < 0) ::sleep(1);
  }
  if (fd.Get() < 0) {
    err = "Cannot open file";
    return -1;
  }
  ScanState state;
  state.filter1 = &filter1;
  state.filter2 = filter2;
  state.readAll = readAll;
  if (lastSize == 0) {
    position = FileSize(path) - 1;
  } else {
    if (FileSize(path) < position) position = 0;
    if (::lseek(fd.Get(), position, SEEK_SET) < 0) {
      err = "fseek error";
      return -1;
    }
    state.position = position;
    if (ReadLines(fd.Get(), path, limits, state, fileSize, err) < 0) return -1;
    position = state.position;
    if (state.kind >= 0) {
      matchKind = state.kind;
      line = state.line;
    }
  }
  // After a match in first-match mode the old size and time stay, so that the next check does
  // not take the file for unchanged while lines after the reported one are unread.
  if (state.result == 0 || readAll) {
    lastSize = FileSize(path);
    lastAge = FileAge(path);
  }
  return state.result;
}
}  // namespace

long long FindStrInFile(const char* path, String& text, int caseSensitive, int wholeWord,
                        const std::function<bool()>& clientGone) {
  if (text.Length() == 0 || path == nullptr || path[0] == '\0') return -1;
  UniqueFd fd = OpenRegularFile(path);
  struct stat st;
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) return -1;
  const size_t n = static_cast<size_t>(text.Length());
  if (static_cast<long long>(n) > static_cast<long long>(st.st_size)) return 0;
  if (!caseSensitive) text.LowerCase();

  TextFinder finder(text.Data(), n, caseSensitive != 0);
  // The last n + 1 bytes of each block stay in front of the next one: an occurrence that
  // straddles two reads is found whole, with the byte before it for the whole-word test.
  const size_t keep = n + 1;
  const size_t size = std::max(kFileBlock, 4 * keep);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return -1;
  char* buf = buffer.get();

  long long base = 0;  // file offset of buf[0]
  size_t filled = 0;
  bool sampled = false;
  for (;;) {
    if (clientGone && clientGone()) return -1;
    ssize_t got = ReadSome(fd.Get(), buf + filled, size - filled);
    if (got < 0) return -1;
    const bool eof = got == 0;
    filled += static_cast<size_t>(got);
    if (!sampled && filled > 0) {
      finder.ChooseAnchor(buf, filled);
      sampled = true;
    }
    FindCursor cursor;
    // Occurrences starting in the kept bytes were judged with the block before, except one
    // that ended at that block's end, whose following byte was unknown then.
    size_t from = base > 0 ? 1 : 0;
    for (;;) {
      size_t hit = finder.Find(buf, filled, from, cursor);
      if (hit == kNoHit) break;
      if (!wholeWord) return base + static_cast<long long>(hit) + 1;
      bool before = hit > 0 && IsWordByte(buf[hit - 1]);
      if (hit + n == filled && !eof) break;  // judged again once the next byte is read
      bool after = hit + n < filled && IsWordByte(buf[hit + n]);
      if (!before && !after) return base + static_cast<long long>(hit) + 1;
      from = hit + 1;
    }
    if (eof) return 0;
    if (filled > keep) {
      std::memmove(buf, buf + filled - keep, keep);
      base += static_cast<long long>(filled - keep);
      filled = keep;
    }
  }
}

long long CheckFileForExpression(const char* path, const String& text, long long& position,
                                 long long& lastSize, long long& lastAge, int isExpression,
                                 int readAll, int caseSensitive, int wholeWord, String& line,
                                 String& err, long long& fileSize, const LogScanLimits& limits) {
  TTextLogFilter filter;
  filter.text = text;
  filter.isExpression = isExpression != 0 ? 1 : 0;
  filter.caseSensitive = caseSensitive;
  filter.wholeWord = wholeWord;
  LineFilter lines(filter);
  int kind = 0;
  return ScanLog(path, position, lastSize, lastAge, lines, nullptr, readAll, kind, line, err,
                 fileSize, limits);
}

long long CheckFileForExpression2(const char* path, long long& position, long long& lastSize,
                                  long long& lastAge, const TTextLogFilter& filter1,
                                  const TTextLogFilter& filter2, int useFilter2, int readAll,
                                  int& matchKind, String& line, String& err, long long& fileSize,
                                  const LogScanLimits& limits) {
  TTextLogFilter first = filter1;
  first.isExpression = filter1.isExpression == 1 ? 1 : 0;
  TTextLogFilter second = filter2;
  second.isExpression = filter2.isExpression == 1 ? 1 : 0;
  LineFilter lines1(first);
  LineFilter lines2(second);
  return ScanLog(path, position, lastSize, lastAge, lines1, useFilter2 ? &lines2 : nullptr, readAll,
                 matchKind, line, err, fileSize, limits);
}

namespace {

struct Bookmark {
  long long position = 0;
  long long lastSize = 0;
  long long lastAge = 0;
  long long fileSize = 0;
};

// The three bookmark values from the parameters first to first + 2; 0 when one is no number.
int DecodeBookmark(const CXRequest& parameters, int first, Bookmark& mark) {
  return jevDecodeInt64(parameters.GetParam(first, 1), &mark.position) &&
         jevDecodeInt64(parameters.GetParam(first + 1, 1), &mark.lastSize) &&
         jevDecodeInt64(parameters.GetParam(first + 2, 1), &mark.lastAge);
}

// A search text: parameter n trimmed like every parameter (the bytes of UTF-8 letters at its
// ends stay), then decoded.
String ReadSearchText(const CXRequest& parameters, int n) {
  return jevDecodeStrings(parameters.GetParam(n, 1));
}

LogScanLimits ScanLimitsOf(const CXRequest& parameters) {
  LogScanLimits limits;
  limits.clientGone = parameters.clientGone;
  return limits;
}

void AddBookmark(JEVReply& reply, const Bookmark& mark) {
  reply.AddIntParam(mark.position);
  reply.AddIntParam(mark.lastSize);
  reply.AddIntParam(mark.lastAge);
  reply.AddIntParam(mark.fileSize);
}

// Runs scan(mark, line, err) and replies. In first-match mode a second scan tells whether
// another match follows; when one does, the bookmark of the first scan is sent, so that the
// server's next request reads on right after the reported line. matchKind (TEST-TextLog2
// only) is reported as the first scan left it.
template <typename Scan>
void ReplyFromScans(JEVReply& reply, Bookmark mark, int readAll, const int* matchKind, Scan scan) {
  String line, err;
  long long result = scan(mark, line, err);
  if (result == -1) {
    reply.SetResult("301") += err;
    return;
  }
  reply.SetResult("200");
  reply.AddIntParam(result);
  reply.AddStringParam(line.Copy(1, kReportedLineBytes), 1);
  const int kind = matchKind != nullptr ? *matchKind : 0;
  Bookmark kept = mark;
  int more = 0;
  if (!readAll) {
    String nextLine, nextErr;
    long long next = scan(mark, nextLine, nextErr);
    more = next != 0 && next != -1 ? 1 : 0;
    if (!more) kept = mark;
  }
  reply.AddBoolParam(more);
  AddBookmark(reply, kept);
  if (matchKind != nullptr) reply.AddBoolParam(kind);
}

// The switch and the log's path shared by both commands: false with the reply set when the
// test cannot go on.
bool StartLogTest(const CXRequest& parameters, JEVReply& reply, String& path) {
  if (!CurrentSettings()->textlog) {
    RefuseDisabledTest(reply);
    return false;
  }
  path = GetFirstMatchedFile(parameters.GetParam(1, 1));
  if (path.Length() == 0) {
    reply.SetResult("301") += "File does not exist";
    return false;
  }
  path.SetZero();
  return true;
}

}  // namespace

void DecodeFilter(const CXRequest& parameters, TTextLogFilter& filter, int first) {
  filter.text = ReadSearchText(parameters, first);
  filter.isExpression = jevDecodeBool(parameters.GetParam(first + 1, 1)) != 0 ? 1 : 0;
  filter.caseSensitive = jevDecodeBool(parameters.GetParam(first + 2, 1));
  filter.wholeWord = jevDecodeBool(parameters.GetParam(first + 3, 1));
}

void ProcessTest_TextLog(const CXRequest& parameters, JEVReply& reply) {
  String path;
  if (!StartLogTest(parameters, reply, path)) return;
  TTextLogFilter filter;
  filter.text = ReadSearchText(parameters, 2);
  Bookmark mark;
  if (!DecodeBookmark(parameters, 3, mark)) {
    reply.SetResult("501") += "Wrong parameter";
    return;
  }
  filter.isExpression = jevDecodeBool(parameters.GetParam(6, 1));
  int readAll = jevDecodeBool(parameters.GetParam(7, 1));
  filter.caseSensitive = jevDecodeBool(parameters.GetParam(8, 1));
  filter.wholeWord = jevDecodeBool(parameters.GetParam(9, 1));

  // The expression is parsed once for both scans.
  LineFilter lines(filter);
  int kind = 0;
  ReplyFromScans(reply, mark, readAll, nullptr, [&](Bookmark& m, String& line, String& err) {
    return ScanLog(path.Data(), m.position, m.lastSize, m.lastAge, lines, nullptr, readAll, kind,
                   line, err, m.fileSize, ScanLimitsOf(parameters));
  });
}

void ProcessTest_TextLog2(const CXRequest& parameters, JEVReply& reply) {
  String path;
  if (!StartLogTest(parameters, reply, path)) return;
  Bookmark mark;
  if (!DecodeBookmark(parameters, 2, mark)) {
    reply.SetResult("501") += "Wrong parameter";
    return;
  }
  int readAll = jevDecodeBool(parameters.GetParam(5, 1));
  TTextLogFilter filter1, filter2;
  DecodeFilter(parameters, filter1, 6);
  int useFilter2 = jevDecodeBool(parameters.GetParam(10, 1));
  if (useFilter2) DecodeFilter(parameters, filter2, 11);

  LineFilter lines1(filter1);
  LineFilter lines2(filter2);
  int kind = 0;
  ReplyFromScans(reply, mark, readAll, &kind, [&](Bookmark& m, String& line, String& err) {
    return ScanLog(path.Data(), m.position, m.lastSize, m.lastAge, lines1,
                   useFilter2 ? &lines2 : nullptr, readAll, kind, line, err, m.fileSize,
                   ScanLimitsOf(parameters));
  });
}
