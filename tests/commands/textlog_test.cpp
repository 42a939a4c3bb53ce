#include "commands/textlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/fileutils.h"
#include "base/handles.h"
#include "commands/text_search.h"
#include "support/log_reference.h"
#include "support/search_reference.h"
#include "support/temp_dir.h"

namespace {

// The first occurrence of what in data as String::Search would accept it over the whole file:
// the 1-based offset, or 0.
long long Oracle(const std::string& data, const std::string& what, bool caseSensitive,
                 bool wholeWord) {
  String d = FromStd(data);
  int p = d.Search(FromStd(what), caseSensitive, wholeWord);
  return p;
}

class FindStrInFileTest : public TempDirTest {};

TEST_F(FindStrInFileTest, ErrorsNotFoundAndFound) {
  std::string path = WriteFile("f.txt", "one xabcx two x abc three");
  String empty;
  EXPECT_EQ(FindStrInFile(path.c_str(), empty, 1, 0), -1);
  String some = "abc";
  EXPECT_EQ(FindStrInFile(nullptr, some, 1, 0), -1);
  EXPECT_EQ(FindStrInFile("", some, 1, 0), -1);
  EXPECT_EQ(FindStrInFile(PathOf("missing").c_str(), some, 1, 0), -1);
  EXPECT_EQ(FindStrInFile(Dir().c_str(), some, 1, 0), -1);
  String longer = "a text that is longer than the whole file it is searched in";
  EXPECT_EQ(FindStrInFile(path.c_str(), longer, 1, 0), 0);

  struct Case {
    const char* text;
    int caseSensitive, wholeWord;
    long long want;
  };
  const Case kCases[] = {
      {"abc", 1, 0, 6},  {"abc", 1, 1, 17}, {"ABC", 1, 0, 0},    {"ABC", 0, 1, 17},
      {"four", 1, 0, 0}, {"one", 1, 1, 1},  {"three", 1, 1, 21},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    String text = c.text;
    EXPECT_EQ(FindStrInFile(path.c_str(), text, c.caseSensitive, c.wholeWord), c.want);
  }
}

TEST_F(FindStrInFileTest, IgnoringCaseLowersTheCallersText) {
  std::string path = WriteFile("f.txt", "a mixed text");
  String text = "MiXeD";
  EXPECT_EQ(FindStrInFile(path.c_str(), text, 0, 0), 3);
  EXPECT_EQ(ToStd(text), "mixed");
}

// Occurrences placed across the boundaries of the file's read blocks, next to letters or not,
// are judged as in one piece of memory.
TEST_F(FindStrInFileTest, OccurrencesAcrossReadBlocksAgreeWithOneSearch) {
  const size_t kBlock = 256 * 1024;
  for (size_t boundary : {kBlock - 5, kBlock - 4, kBlock - 3, kBlock - 2, kBlock - 1, kBlock,
                          kBlock + 1, 2 * kBlock - 4}) {
    for (const char* around : {"  ", "x ", " x", "xx"}) {
      std::string data(3 * kBlock, '.');
      data.replace(boundary - 1, 5, std::string(1, around[0]) + "aBc" + around[1]);
      data.replace(boundary + 40000, 5, " abc ");
      std::string path = WriteFile("big.txt", data);
      for (int cs = 0; cs <= 1; ++cs) {
        for (int ww = 0; ww <= 1; ++ww) {
          SCOPED_TRACE(std::to_string(boundary) + around + std::to_string(cs) + std::to_string(ww));
          String text = "aBc";
          EXPECT_EQ(FindStrInFile(path.c_str(), text, cs, ww), Oracle(data, "aBc", cs, ww));
        }
      }
    }
  }
}

TEST_F(FindStrInFileTest, AFifoIsRefusedAtOnce) {
  std::string path = PathOf("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  String text = "abc";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FindStrInFile(path.c_str(), text, 1, 0), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A search whose client has gone stops before its next block instead of reading to the end.
TEST_F(FindStrInFileTest, AScanStopsAtTheBlockAfterItsClientHasGone) {
  const std::string path = PathOf("big");
  WriteFile("big", std::string(4u << 20, 'x') + "needle\n");
  int asked = 0;
  auto goneAfterOne = [&asked] { return ++asked > 1; };
  String text = "needle";
  EXPECT_EQ(FindStrInFile(path.c_str(), text, 1, 0, goneAfterOne), -1);
  EXPECT_EQ(asked, 2);
  text = "needle";
  EXPECT_GT(FindStrInFile(path.c_str(), text, 1, 0, [] { return false; }), 0);

  asked = 0;
  LogScanLimits limits;
  limits.clientGone = goneAfterOne;
  long long position = 0, lastSize = 1, lastAge = 1, fileSize = 0;
  String line, err;
  EXPECT_EQ(CheckFileForExpression(path.c_str(), "needle", position, lastSize, lastAge, 0, 1, 1, 0,
                                   line, err, fileSize, limits),
            -1);
  EXPECT_EQ(ToStd(err), "Client has gone");
  EXPECT_EQ(asked, 2);
}

TEST(TextFinder, FindsEveryOccurrenceWhateverTheAnchor) {
  const std::string data = "ab aB Ab AB abab xAbx";
  for (bool cs : {true, false}) {
    for (const char* sample : {"", "aaaa", "bbbb", "BBBB"}) {
      TextFinder finder("ab", 2, cs);
      finder.ChooseAnchor(sample, std::strlen(sample));
      FindCursor cursor;
      std::string got;
      for (size_t at = finder.Find(data.data(), data.size(), 0, cursor); at != kNoHit;
           at = finder.Find(data.data(), data.size(), at + 1, cursor)) {
        got += std::to_string(at) + ",";
      }
      SCOPED_TRACE(std::string(sample) + (cs ? " cs" : " ci"));
      EXPECT_EQ(got, cs ? "0,12,14," : "0,3,6,9,12,14,18,");
    }
  }
}

// Texts whose rare byte is everywhere in the data and whose comparisons fail late make the
// search turn to its linear method part way through a block; periodic texts in periodic data
// hit at every step. Both must find exactly what the byte-by-byte reference finds.
TEST(TextFinder, CraftedDataIsSearchedCompletelyAcrossTheTurnToTheLinearMethod) {
  const std::string as(500, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string data;
    bool cs;
  };
  const Case kCases[] = {
      {"late mismatch", as + "b",
       std::string(300, 'b') + "\n" + std::string(40000, 'a') + "b" + as + "b" + as + "ab" +
           std::string(5000, 'a') + "b",
       true},
      {"late mismatch, folded", as + "B",
       std::string(300, 'b') + std::string(30000, 'A') + "b" + as + "bxx", false},
      {"periodic", std::string(300, 'a'), std::string(90000, 'a') + "b" + std::string(600, 'a'),
       true},
      {"periodic pattern", "abaababaababa",
       std::string(1, 'x') +
           [] {
             std::string d;
             while (d.size() < 200000) d += "abaab";
             return d;
           }(),
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<size_t> want = NaiveHits(c.text, c.data, c.cs);
    ASSERT_FALSE(want.empty());
    TextFinder finder(c.text.data(), c.text.size(), c.cs);
    // The sample holds none of the text's 'a': it anchors on 'a', which the data is full of.
    finder.ChooseAnchor(c.data.data(), std::min<size_t>(c.data.size(), 300));
    for (bool linear : {false, true}) {
      FindCursor cursor;
      cursor.linear = linear;
      std::vector<size_t> got;
      for (size_t at = finder.Find(c.data.data(), c.data.size(), 0, cursor);
           at != kNoHit && got.size() <= want.size();
           at = finder.Find(c.data.data(), c.data.size(), at + 1, cursor)) {
        got.push_back(at);
      }
      EXPECT_EQ(got, want) << (linear ? "linear from the start" : "anchored first");
    }
  }
}

TTextLogFilter Filter(const char* text, int isExpression, int caseSensitive = 1,
                      int wholeWord = 0) {
  TTextLogFilter f;
  f.text = text;
  f.isExpression = isExpression;
  f.caseSensitive = caseSensitive;
  f.wholeWord = wholeWord;
  return f;
}

struct Scan {
  long long result = 0;
  long long position = 0, lastSize = 0, lastAge = 0, fileSize = 0;
  int kind = -1;
  std::string line, err;
};

// One scan of path from the bookmark given; kind stays -1 when nothing matched.
Scan ScanOnce(const std::string& path, long long position, long long lastSize, long long lastAge,
              const TTextLogFilter& f1, const TTextLogFilter* f2, int readAll,
              const LogScanLimits& limits = LogScanLimits()) {
  Scan s;
  s.position = position;
  s.lastSize = lastSize;
  s.lastAge = lastAge;
  String line, err;
  TTextLogFilter none;
  s.result =
      CheckFileForExpression2(path.c_str(), s.position, s.lastSize, s.lastAge, f1, f2 ? *f2 : none,
                              f2 != nullptr, readAll, s.kind, line, err, s.fileSize, limits);
  s.line = ToStd(line);
  s.err = ToStd(err);
  return s;
}

class LogScanTest : public TempDirTest {};

// Random logs of a few letters, blanks, CRs and LFs, scanned from random bookmarks with every
// kind of filter and with reads cut anywhere, agree with the line-by-line model. Long lines,
// which the scanner searches in parts, come from an alphabet with few breaks.
TEST_F(LogScanTest, AgreesWithTheLineByLineModel) {
  std::mt19937 rng(20261221);
  const std::string kAlphabets[] = {"aabb  xA1\n\n\r-", "aaabbbb   xxA1-\n"};
  const std::vector<TTextLogFilter> kFilters = {
      Filter("ab", 0),
      Filter("a", 0, 0, 1),
      Filter("b a", 0, 1, 1),
      Filter("'a' and not 'b'", 1),
      Filter("not 'x'", 1, 0, 0),
      Filter("'ab' or 'b a'", 1, 1, 1),
      Filter("not ('a' or 'x') and '1'", 1),
      Filter("'bbb' and 'aab' and 'xa'", 1, 0, 1),
      Filter("", 0),
      Filter("a%0Ab", 0),
      Filter("'a' and", 1),
  };
  const LogScanLimits kLimits[] = {{1, 1}, {3, 2}, {7, 16}, {64, 8}, {}};
  for (int round = 0; round < 400; ++round) {
    const std::string& alphabet = kAlphabets[round % 2];
    std::string data(rng() % (round % 2 ? 400 : 80), ' ');
    for (char& c : data) c = alphabet[rng() % alphabet.size()];
    std::string path = WriteFile("log.txt", data);
    const long long start = data.empty() ? 0 : rng() % (data.size() + 1);
    const TTextLogFilter& f1 = kFilters[rng() % kFilters.size()];
    const TTextLogFilter& f2 = kFilters[rng() % kFilters.size()];
    const bool two = rng() % 2 == 0;
    const int readAll = static_cast<int>(rng() % 2);
    TTextLogFilter decoded1 = f1, decoded2 = f2;
    decoded1.text = jevDecodeStrings(f1.text);
    decoded2.text = jevDecodeStrings(f2.text);
    ReferenceScan want =
        ReferenceLogScan(data, start, decoded1, two ? &decoded2 : nullptr, readAll);
    for (const LogScanLimits& limits : kLimits) {
      Scan got =
          ScanOnce(path, start, 99999, 1, decoded1, two ? &decoded2 : nullptr, readAll, limits);
      SCOPED_TRACE("round " + std::to_string(round) + " read " + std::to_string(limits.readSize));
      ASSERT_EQ(got.result, want.result) << data;
      ASSERT_EQ(got.position, want.position) << data;
      ASSERT_EQ(got.line, want.line) << data;
      ASSERT_EQ(got.kind, want.kind) << data;
    }
  }
}

TEST_F(LogScanTest, FirstCheckPlacesTheBookmarkAtTheEnd) {
  std::string path = WriteFile("app.log", std::string(999, 'x') + "\n");
  Scan s = ScanOnce(path, 0, 0, 0, Filter("x", 0), nullptr, 0);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.line, "");
  EXPECT_EQ(s.position, 999);
  EXPECT_EQ(s.lastSize, 1000);
  EXPECT_EQ(s.lastAge, FileAge(path.c_str()));
  EXPECT_EQ(s.fileSize, 1000);

  // An empty file stays a first check.
  std::string empty = WriteFile("empty.log", "");
  Scan e = ScanOnce(empty, 0, 0, 0, Filter("x", 0), nullptr, 1);
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.position, -1);
  EXPECT_EQ(e.lastSize, 0);
}

TEST_F(LogScanTest, AnUnchangedFileIsNotRead) {
  std::string path = WriteFile("app.log", "line one\nline two\n");
  Scan first = ScanOnce(path, 0, 0, 0, Filter("error", 0), nullptr, 1);
  // Same size and time, other bytes: the scan must not look at them.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  WriteFile("app.log", "error on\nerror tw\n");
  timeval times[2] = {{st.st_atime, 0}, {st.st_mtime, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  Scan again =
      ScanOnce(path, first.position, first.lastSize, first.lastAge, Filter("error", 0), nullptr, 1);
  EXPECT_EQ(again.result, 0);
  EXPECT_EQ(again.position, first.position);
  EXPECT_EQ(again.lastSize, first.lastSize);
  EXPECT_EQ(again.lastAge, first.lastAge);
}

TEST_F(LogScanTest, TruncationUnfinishedLinesAndErrors) {
  std::string path = WriteFile("app.log", "error new\n");
  // The bookmark lies beyond the end: the file was rotated and is read from its first byte.
  Scan rotated = ScanOnce(path, 500, 600, 1, Filter("new", 0), nullptr, 1);
  EXPECT_EQ(rotated.result, 7);
  EXPECT_EQ(rotated.position, 10);

  WriteFile("app.log", "done\nerror half");
  Scan half = ScanOnce(path, 0, 1, 1, Filter("error", 0), nullptr, 1);
  EXPECT_EQ(half.result, 0);
  EXPECT_EQ(half.position, 5);
  WriteFile("app.log", "done\nerror half done\r\n");
  Scan done =
      ScanOnce(path, half.position, half.lastSize, half.lastAge, Filter("error", 0), nullptr, 1);
  EXPECT_EQ(done.result, 6);
  EXPECT_EQ(done.line, "error half done");
  EXPECT_EQ(done.position, 21);  // after the CR; the LF begins the next line's reading

  Scan negative = ScanOnce(path, -5, 1, 1, Filter("error", 0), nullptr, 1);
  EXPECT_EQ(negative.result, -1);
  EXPECT_EQ(negative.err, "fseek error");
  Scan missing = ScanOnce(PathOf("gone.log"), 0, 1, 1, Filter("error", 0), nullptr, 1);
  EXPECT_EQ(missing.result, -1);
  EXPECT_EQ(missing.err, "File \"gone.log\" not found");
  EXPECT_EQ(missing.fileSize, -1);
}

TEST_F(LogScanTest, LongLinesAreSearchedWholeAndReportedCut) {
  std::string longLine = std::string(5000, 'a') + " error";
  std::string path = WriteFile("app.log", "x\n" + longLine + "\n");
  // Read whole into a buffer that grows, and in parts through a small one.
  for (LogScanLimits limits : {LogScanLimits{100, 64 * 1024}, LogScanLimits{100, 64}}) {
    Scan s = ScanOnce(path, 0, 1, 1, Filter("error", 0), nullptr, 1, limits);
    EXPECT_EQ(s.result, 2 + 5002);
    EXPECT_EQ(s.line, longLine.substr(0, 1024));
    EXPECT_EQ(s.position, static_cast<long long>(3 + longLine.size()));
  }
}

TEST_F(LogScanTest, OffsetsPastFourGiB) {
  std::string path = PathOf("sparse.log");
  const long long kFar = 5LL << 30;
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(fd.Get(), 0);
    const char tail[] = "x\nerror here\n";
    ASSERT_EQ(::pwrite(fd.Get(), tail, sizeof(tail) - 1, kFar), 13);
  }
  Scan first = ScanOnce(path, 0, 0, 0, Filter("error", 0), nullptr, 1);
  EXPECT_EQ(first.position, kFar + 12);
  EXPECT_EQ(first.lastSize, kFar + 13);
  Scan s = ScanOnce(path, kFar, 1, 1, Filter("'error' and 'here'", 1), nullptr, 1);
  EXPECT_EQ(s.result, kFar + 3);
  EXPECT_EQ(s.position, kFar + 13);
  EXPECT_EQ(s.fileSize, kFar + 13);
  EXPECT_EQ(s.lastSize, kFar + 13);
}

}  // namespace
