#include "base/dzstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace {

String Bytes(const std::string& s) {
  String r;
  r.CopyData(s.data(), static_cast<int>(s.size()));
  return r;
}

TEST(String, GrowsToHoldWhatIsAddedAndKeepsIt) {
  String s;
  EXPECT_EQ(s.Data(), nullptr);
  EXPECT_EQ(s.Capacity(), 0);
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    s.AddChar(c);
    want += c;
    ASSERT_GE(s.Capacity(), s.Length());
  }
  EXPECT_EQ(ToStd(s), want);
  // Made a C string at every length, a full buffer included.
  for (int n : {1, 127, 128, 129, 300}) {
    String t;
    t.AddData(want.c_str(), n);
    t.SetZero();
    EXPECT_EQ(std::string(t.Data()), want.substr(0, static_cast<size_t>(n))) << n;
  }
  for (int n : {1, 127, 128, 300, 4096}) {
    String p;
    p.prAllocMem(n);
    EXPECT_GE(p.Capacity(), n) << n;
  }
}

TEST(String, SetZeroMakesAValidCString) {
  String empty(0);
  EXPECT_EQ(empty.Data(), nullptr);
  empty.SetZero();
  ASSERT_NE(empty.Data(), nullptr);
  EXPECT_STREQ(empty.Data(), "");
  EXPECT_EQ(empty.Capacity(), 256);

  // Delete leaves old bytes behind the content; SetZero clears them.
  String s("abcdef");
  s.Delete(4, 3);
  s.SetZero();
  EXPECT_STREQ(s.Data(), "abc");

  // A full buffer grows by one step only, a fixed one as well.
  String full;
  for (int i = 0; i < 128; ++i) full.AddChar('a');
  ASSERT_EQ(full.Capacity(), 128);
  full.SetZero();
  EXPECT_EQ(full.Capacity(), 384);
  EXPECT_EQ(std::strlen(full.Data()), 128u);
  String fixed(4);
  fixed += "abcd";
  fixed.SetZero();
  EXPECT_EQ(fixed.Capacity(), 132);
  EXPECT_STREQ(fixed.Data(), "abcd");
}

TEST(String, SetLengthSizesAndReleasesTheBuffer) {
  String s;
  s.SetLength(10);
  EXPECT_EQ(s.Length(), 10);
  EXPECT_EQ(s.Capacity(), 128);
  EXPECT_EQ(std::string(s.Data(), 10), std::string(10, '\0'));
  s.SetLength(0);
  EXPECT_EQ(s.Data(), nullptr);
  EXPECT_EQ(s.Capacity(), 0);
}

TEST(String, FixedCapacityCutsWritesShort) {
  String s(4);
  EXPECT_TRUE(s.FixedCapacity());
  EXPECT_EQ(s.Capacity(), 4);
  EXPECT_EQ(s.AddData("abcdef", -1), 4);
  EXPECT_EQ(ToStd(s), "abcd");
  EXPECT_EQ(s.AddChar('z'), 4);
  EXPECT_EQ(ToStd(s), "abcd");
  EXPECT_EQ(s.CopyData("xyzuvw", -1), 4);
  EXPECT_EQ(ToStd(s), "xyzu");
  EXPECT_EQ(s.Capacity(), 4);

  // Assigning nothing releases the buffer and with it the fixed size.
  s.CopyData(nullptr, 0);
  EXPECT_FALSE(s.FixedCapacity());
  EXPECT_EQ(s.Data(), nullptr);
  s += "longer than four";
  EXPECT_EQ(ToStd(s), "longer than four");
}

TEST(String, PlusBuildsOnceAndResultGrowsFreely) {
  const String ab("ab");
  String r = ab + "cd";
  EXPECT_EQ(ToStd(r), "abcd");
  EXPECT_EQ(r.Capacity(), 4);
  EXPECT_FALSE(r.FixedCapacity());
  r += 'e';
  EXPECT_EQ(ToStd(r), "abcde");
  EXPECT_EQ(ToStd(ab + 'x'), "abx");
  EXPECT_EQ(ToStd(ab + ab), "abab");
  EXPECT_EQ(ToStd(ab + static_cast<const char*>(nullptr)), "ab");
  EXPECT_EQ(ToStd(String() + ""), "");
}

TEST(String, AppendingAndCopyingFromItself) {
  String s;
  s.AddData(std::string(127, 'a').c_str(), 127);
  s += s;  // forces a reallocation while reading from the old buffer
  EXPECT_EQ(ToStd(s), std::string(254, 'a'));

  String t("0123456789");
  t.CopyData(t.Data() + 3, 4);
  EXPECT_EQ(ToStd(t), "3456");
  const String& same = t;  // assigned to itself through a reference, as a caller may do
  t = same;
  EXPECT_EQ(ToStd(t), "3456");
}

TEST(String, CopiesAreDeepAndMovesEmptyTheSource) {
  String a("abc");
  String b(a);
  b[1] = 'X';
  EXPECT_EQ(ToStd(a), "abc");
  EXPECT_EQ(ToStd(b), "Xbc");
  String c(std::move(a));
  EXPECT_EQ(ToStd(c), "abc");
  EXPECT_EQ(a.Data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(a.Length(), 0);
  b = std::move(c);
  EXPECT_EQ(ToStd(b), "abc");
  EXPECT_EQ(c.Data(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(String("").Data(), nullptr);
  EXPECT_EQ(String(static_cast<const char*>(nullptr)).Data(), nullptr);
}

TEST(String, EqualityIsExactAndEmptyEqualsNull) {
  EXPECT_TRUE(String() == "");
  EXPECT_TRUE(String() == static_cast<const char*>(nullptr));
  EXPECT_TRUE(String() == String(8));
  EXPECT_FALSE(String("ABC") == "abc");
  EXPECT_TRUE(String("ABC") != "abc");
  EXPECT_TRUE(Bytes(std::string("a\0b", 3)) == Bytes(std::string("a\0b", 3)));
  EXPECT_FALSE(Bytes(std::string("a\0b", 3)) == Bytes(std::string("a\0c", 3)));
  EXPECT_FALSE(Bytes(std::string("a\0b", 3)) == "a");
}

TEST(String, StrCpyCutsAndLeavesDestinationAloneWhenNothingToCopy) {
  char buf[8];
  std::memset(buf, '#', sizeof(buf));
  String("abcdef").StrCpy(buf, 4);
  EXPECT_STREQ(buf, "abc");
  String("abcdef").StrCpy(buf, -1);
  EXPECT_STREQ(buf, "abcdef");
  std::memset(buf, '#', sizeof(buf));
  String().StrCpy(buf, 8);
  String("abc").StrCpy(buf, 0);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(String("abc").StrCpy(nullptr, 4), nullptr);
}

TEST(String, PosIsOneBasedAndZeroWhenAbsent) {
  const String abc("abcabc");
  EXPECT_EQ(abc.Pos('c'), 3);
  EXPECT_EQ(abc.Pos('z'), 0);
  EXPECT_EQ(abc.Pos("ca"), 3);
  EXPECT_EQ(abc.Pos("cab", 2), 3);
  EXPECT_EQ(abc.Pos("x"), 0);
  EXPECT_EQ(abc.Pos(""), 0);
  EXPECT_EQ(abc.Pos(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(abc.Pos("ABC"), 0);
  EXPECT_EQ(abc.Pos(String("bca")), 2);
  EXPECT_EQ(String().Pos("a"), 0);
  EXPECT_EQ(String().Pos('a'), 0);
  EXPECT_EQ(Bytes(std::string("a\0b", 3)).Pos("b"), 3);
}

TEST(String, CopyAndDeleteCutAtTheEnd) {
  struct Case {
    int start, count;
    const char* copy;
    const char* afterDelete;
  };
  const Case kCases[] = {
      {2, 100, "bcd", "a"}, {5, 1, "", "abcd"}, {1, 4, "abcd", ""},  {2, 2, "bc", "ad"},
      {4, 1, "d", "abc"},   {2, 0, "", "abcd"}, {0, 1, "a", "abcd"}, {3, -1, "", "abcd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.count);
    String s("abcd");
    EXPECT_EQ(ToStd(s.Copy(c.start, c.count)), c.copy);
    s.Delete(c.start, c.count);
    EXPECT_EQ(ToStd(s), c.afterDelete);
  }
}

TEST(String, TrimDropsControlsBlanksAndHighBytes) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"\t ab \r\n", "ab"},
      {"   \t\r\n", ""},
      {"ab\xE9", "ab"},
      {"\x80\xFF"
       "a b\x01",
       "a b"},
      {std::string("\0x\0", 3), "x"},
      {"x", "x"},
      {"", ""},
      {"a\xE9z", "a\xE9z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    String s = Bytes(c.in);
    EXPECT_EQ(ToStd(s.Trim()), c.want);
  }
}

TEST(String, SearchCaseAndWholeWord) {
  struct Case {
    const char* text;
    const char* what;
    int caseSensitive, wholeWord, want;
  };
  const Case kCases[] = {
      {"xabc abc", "abc", 1, 1, 6},
      {"xabc abc", "abc", 1, 0, 2},
      {"ABC", "abc", 1, 0, 0},
      {"xABC", "abc", 0, 0, 2},
      {"a.ABC,", "abc", 0, 1, 3},
      {"abcd", "abc", 1, 1, 0},
      {"abc", "", 1, 0, 0},
      {"", "abc", 1, 0, 0},
      {"aa aaa aa", "aa", 1, 1, 1},
      {"aaa aa", "aa", 1, 1, 5},
      {"1abc abc2", "abc", 1, 1, 0},
      {"\xE9"
       "abc",
       "abc", 1, 1, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << " / " << c.what);
    String what(c.what);
    EXPECT_EQ(String(c.text).Search(what, c.caseSensitive, c.wholeWord), c.want);
    EXPECT_EQ(ToStd(what), c.what);
  }
}

TEST(String, ReplaceAllReplacesEveryOccurrenceOnce) {
  struct Case {
    std::string text;
    const char* from;
    const char* to;
    int caseSensitive;
    std::string want;
  };
  const Case kCases[] = {
      {"a\r\n\r\n", "\r\n", " ", 1, "a  "},
      {"\r\n", "\r\n", " ", 1, " "},
      {"run %script% now", "%SCRIPT%", "x", 0, "run x now"},
      {"run %script% now", "%SCRIPT%", "x", 1, "run %script% now"},
      {"aaa", "a", "aa", 1, "aaaaaa"},
      {"aaaa", "aa", "b", 1, "bb"},
      {"abc", "", "x", 1, "abc"},
      {"abc", "b", "", 1, "ac"},
      {"", "a", "b", 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToStd(Bytes(c.text).ReplaceAll(c.from, c.to, c.caseSensitive)), c.want);
  }
}

TEST(String, GetWordCountsEmptyFieldsAndMissingOnes) {
  struct Case {
    const char* text;
    int n;
    const char* want;
  };
  const Case kCases[] = {
      {"a,,b", 2, ""}, {"a,,b", 3, "b"},  {"a,b", 3, ""}, {"a,b", 2, "b"},
      {"a,b", 1, "a"}, {"a,b", 0, "a"},   {",a", 1, ""},  {"a,b,", 3, ""},
      {"", 1, ""},     {"abc", 1, "abc"}, {"abc", 2, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.text << " #" << c.n);
    EXPECT_EQ(ToStd(String(c.text).GetWord(c.n, ',')), c.want);
  }
}

TEST(String, RemoveRepeatsAndLowerCase) {
  String s("a  b   c d");
  EXPECT_EQ(ToStd(s.RemoveRepeats(' ')), "a b c d");
  String t("  ");
  EXPECT_EQ(ToStd(t.RemoveRepeats(' ')), " ");
  String u(
      "AbC\xC9"
      "Z1");
  EXPECT_EQ(ToStd(u.LowerCase()), "abc\xC9z1");
}

TEST(ByteHelpers, CaseMappingIsAsciiOnly) {
  EXPECT_EQ(UpCase('a'), 'A');
  EXPECT_EQ(UpCase('{'), '{');
  EXPECT_EQ(LoCase('Z'), 'z');
  EXPECT_EQ(LoCase('\xC9'), '\xC9');
  char text[] = "MiXeD\xE9";
  EXPECT_STREQ(strupper(text), "MIXED\xE9");
  EXPECT_STREQ(strlower(text), "mixed\xE9");
  char withNul[] = {'A', '\0', 'B'};
  strlower(withNul, 3);
  EXPECT_EQ(withNul[2], 'b');
}

TEST(ByteHelpers, IsDecimalNum) {
  EXPECT_TRUE(isdecimalnum(""));
  EXPECT_TRUE(isdecimalnum("1-2"));
  EXPECT_TRUE(isdecimalnum("-"));
  EXPECT_TRUE(isdecimalnum("0123"));
  EXPECT_FALSE(isdecimalnum("12a"));
  EXPECT_FALSE(isdecimalnum(" 1"));
  EXPECT_FALSE(isdecimalnum("-5", 2));
  EXPECT_TRUE(isdecimalnum("12x", 2));
  EXPECT_TRUE(isdecimalnum("x", 0));
}

TEST(ByteHelpers, MemPos) {
  EXPECT_EQ(mempos("hello", 5, "llo", 3), 3);
  EXPECT_EQ(mempos("hello", 5, "LLO", 3), 0);
  EXPECT_EQ(memposi("hello", 5, "LLO", 3), 3);
  EXPECT_EQ(mempos("hello", 4, "llo", 3), 0);  // the match would run past dataLen
  EXPECT_EQ(mempos("hello", 5, "", 0), 0);
  EXPECT_EQ(mempos(nullptr, 5, "l", 1), 0);
  EXPECT_EQ(mempos("hello", 5, nullptr, 1), 0);
  EXPECT_EQ(mempos("aab", 3, "ab", 2), 2);
  EXPECT_EQ(mempos("a\0b", 3, "\0b", 2), 2);
  EXPECT_EQ(memposi("x\xC9", 2, "\xE9", 1), 0);
}

TEST(LineBreakEscapes, EncodeAndDecode) {
  EXPECT_EQ(ToStd(jevEncodeStrings("a\r\nb", 0)), "a%0D%0Ab");
  EXPECT_EQ(ToStd(jevEncodeStrings("100%", 0)), "100%");
  EXPECT_EQ(ToStd(jevEncodeStrings("a\nbc", 2)), "a%0A");
  EXPECT_EQ(ToStd(jevDecodeStrings("%0a%0A%41%0", 0)), "%0a\n%41%0");
  EXPECT_EQ(ToStd(jevDecodeStrings("%0D%0A", 0)), "\r\n");
  EXPECT_EQ(ToStd(jevDecodeStrings("%%0A0A", 0)), "%\n0A");
  EXPECT_EQ(ToStd(jevDecodeStrings("x%0A", 3)), "x%0");
  EXPECT_EQ(ToStd(jevDecodeStrings(nullptr, 0)), "");
  EXPECT_EQ(ToStd(jevEncodeStrings(nullptr, 0)), "");
  EXPECT_EQ(ToStd(jevEncodeStrings(String())), "");

  const std::string withNul("a\0\r\nb", 5);
  EXPECT_EQ(ToStd(jevEncodeStrings(Bytes(withNul))), std::string("a\0%0D%0Ab", 9));
  EXPECT_EQ(ToStd(jevDecodeStrings(jevEncodeStrings(Bytes(withNul)))), withNul);
}

TEST(TStrList, GrowsPastOneStepWithoutLoss) {
  TStrList list;
  for (int i = 0; i < 300; ++i) list.Add(String(std::to_string(i).c_str()));
  list.Add(String());
  ASSERT_EQ(list.Count(), 301);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(ToStd(list[i]), std::to_string(i));
  EXPECT_EQ(list[300].Data(), nullptr);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  list.Add(String("again"));
  EXPECT_EQ(ToStd(list[0]), "again");
}

TEST(TStrList, DeleteMovesLaterItemsDown) {
  TStrList list;
  list.Add(String("zero"));
  list.Add(String());
  list.Add(Bytes(std::string("t\0o", 3)));
  list.Delete(0);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(ToStd(list[0]), "");
  EXPECT_EQ(ToStd(list[1]), std::string("t\0o", 3));
  list.DeleteLast();
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(ToStd(list[0]), "");

  // The handed-out copy is independent of the list.
  list.Add(String("keep"));
  String copy = list[1];
  copy[1] = 'X';
  EXPECT_EQ(ToStd(list[1]), "keep");
}

TEST(TStrListDeathTest, IndexOutOfRangeStopsWithTheAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TStrList list;
  list.Add(String("a"));
  EXPECT_DEATH(list[1], "dzstring.*String TStrList::operator\\[\\]\\(int\\).*Assertion `0' failed");
  EXPECT_DEATH(list[-1], "String TStrList::operator\\[\\]\\(int\\)");
  EXPECT_DEATH(list.Delete(1), "dzstring.*void TStrList::Delete\\(int\\).*Assertion `0' failed");
  TStrList empty;
  EXPECT_DEATH(empty.DeleteLast(), "void TStrList::Delete\\(int\\)");
}

}  // namespace
