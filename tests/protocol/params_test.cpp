#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "protocol/jev_const.h"
#include "support/request.h"
#include "support/temp_dir.h"

namespace {

TEST(GetParam, LinesByNumberWithAndWithoutTrim) {
  struct Case {
    const char* text;
    int n;
    int trim;
    const char* want;
  };
  const Case kCases[] = {
      {"a\nb\n", 1, 1, "a"},       {"a\nb\n", 2, 1, "b"},    {"a\nb\n", 3, 1, ""},
      {"a\nb\n", 7, 1, ""},        {"a\nb\n", 0, 1, "a"},    {"a\nb\n", INT_MIN, 1, "a"},
      {"x\n  y \n", 2, 0, "  y "}, {"x\n  y \n", 2, 1, "y"}, {"a\nb", 2, 1, "b"},
      {"a\nb\r", 2, 0, "b\r"},     {"a\nb\r", 2, 1, "b"},    {"\n\nc\n", 2, 1, ""},
      {"\n\nc\n", 3, 1, "c"},      {"", 1, 1, ""},           {"only", 1, 0, "only"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" n=" << c.n << " trim=" << c.trim);
    EXPECT_EQ(ToStd(MakeRequest(c.text).GetParam(c.n, c.trim)), c.want);
  }
  // Trimming takes blanks and control bytes only: bytes from 0x80 up are parts of letters.
  EXPECT_EQ(ToStd(MakeRequest("\xc3\xa9t\xc3\xa9\x7f\x01 \n").GetParam(1, 1)),
            "\xc3\xa9t\xc3\xa9\x7f");
}

TEST(GetParam, KeepsNulBytesInsideALine) {
  String text;
  text.CopyData("a\nb\0c\n", 6);
  EXPECT_EQ(ToStd(MakeRequest(text).GetParam(2, 0)), std::string("b\0c", 3));
}

TEST(GetParamsCount, CountsLineFeeds) {
  EXPECT_EQ(MakeRequest("a\nb\n").GetParamsCount(), 2);
  EXPECT_EQ(MakeRequest("a\nb").GetParamsCount(), 1);
  EXPECT_EQ(MakeRequest("").GetParamsCount(), 0);
  EXPECT_EQ(MakeRequest("\n\n\n\r").GetParamsCount(), 3);
}

TEST(GetNamedParam, FirstTrimmedCaseSensitiveMatch) {
  struct Case {
    const char* text;
    const char* name;
    const char* want;
  };
  const Case kCases[] = {
      {" Port = 1055 \n", "Port", "1055"},
      {"port=1055\n", "Port", ""},
      {"Port=1\nPort=2\n", "Port", "1"},
      {"Ports=1\nPort=2\n", "Port", "2"},
      {"Port=a=b\n", "Port", "a=b"},
      {"Port=\n", "Port", ""},
      {"Port 1055\n", "Port", ""},
      {"x\nPort=7", "Port", ""},  // the unterminated last line is not looked at
      {"=v\n", "", "v"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToStd(MakeRequest(c.text).GetNamedParam(c.name)), c.want);
  }
}

TEST(jevDecodeInt, CheckedFormsLeaveTheOutputOnFailure) {
  struct Case {
    const char* text;
    int ok;
    long long want;
  };
  const Case kCases[] = {{"12", 1, 12}, {"", 1, 0},    {"+5", 0, -7}, {"1.5", 0, -7},
                         {"1-2", 1, 1}, {"-3", 1, -3}, {" 4", 0, -7}, {"9x", 0, -7},
                         {"-", 1, 0},   {"007", 1, 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int v = -7;
    EXPECT_EQ(jevDecodeInt(c.text, &v), c.ok);
    EXPECT_EQ(v, c.want);
    v = -7;
    EXPECT_EQ(jevDecodeInt(String(c.text), &v), c.ok);
    EXPECT_EQ(v, c.want);
    long long v64 = -7;
    EXPECT_EQ(jevDecodeInt64(c.text, &v64), c.ok);
    EXPECT_EQ(v64, c.want);
    v64 = -7;
    EXPECT_EQ(jevDecodeInt64(String(c.text), &v64), c.ok);
    EXPECT_EQ(v64, c.want);
  }
}

TEST(jevDecodeInt, UncheckedFormsFollowTheCLibrary) {
  EXPECT_EQ(jevDecodeInt(" 42abc"), 42);
  EXPECT_EQ(jevDecodeInt(String("x")), 0);
  EXPECT_EQ(jevDecodeInt(String()), 0);
  EXPECT_EQ(jevDecodeInt64("12345678901234"), 12345678901234LL);
  EXPECT_EQ(jevDecodeInt64(String("-9000000000")), -9000000000LL);
  EXPECT_DOUBLE_EQ(jevDecodeReal("2.5e1"), 25.0);
  EXPECT_DOUBLE_EQ(jevDecodeReal(String("0.125")), 0.125);
  EXPECT_DOUBLE_EQ(jevDecodeReal(String("1,5")), 1.0);
}

TEST(jevDecodeBool, OnlyTheExactTextOne) {
  const std::pair<const char*, int> kCases[] = {{"1", 1},   {"1 ", 0},   {" 1", 0}, {"01", 0},
                                                {"yes", 0}, {"true", 0}, {"", 0},   {"0", 0}};
  for (const auto& [text, want] : kCases) {
    EXPECT_EQ(jevDecodeBool(text), want) << text;
    EXPECT_EQ(jevDecodeBool(String(text)), want) << text;
  }
  EXPECT_EQ(jevDecodeBool(String()), 0);
}

TEST(jevDecodeTime, FourteenDigitsAsWritten) {
  tm t = jevDecodeTime("05032009070809");
  EXPECT_EQ(t.tm_mday, 5);
  EXPECT_EQ(t.tm_mon, 3);
  EXPECT_EQ(t.tm_year, 2009);
  EXPECT_EQ(t.tm_hour, 7);
  EXPECT_EQ(t.tm_min, 8);
  EXPECT_EQ(t.tm_sec, 9);
  for (const char* bad : {"0503200907080", "050320090708090", ""}) {
    tm z = jevDecodeTime(String(bad));
    EXPECT_EQ(z.tm_mday + z.tm_mon + z.tm_year + z.tm_hour + z.tm_min + z.tm_sec, 0) << bad;
  }
}

}  // namespace
