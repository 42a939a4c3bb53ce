#include "commands/textlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "commands/text_search.h"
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

}  // namespace
