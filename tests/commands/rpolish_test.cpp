#include "commands/rpolish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// The postfix items of expr joined by blanks, or "error: " and the parse error.
std::string Polish(const char* expr) {
  TExprParser parser(PriorityTable1, kPriorityTable1Count);
  String e = expr;
  if (!parser.Expr2Polish(e, 0)) return "error: " + ToStd(parser.parseError);
  std::string out;
  for (int i = 0; i < parser.polish.Count(); ++i) {
    if (i > 0) out += " ";
    out += ToStd(parser.polish[i]);
  }
  return out;
}

int Matches(const char* line, const char* expr, int caseSensitive = 1, int wholeWord = 0) {
  return SearchForExpression(line, expr, caseSensitive, wholeWord);
}

TEST(ExprParser, PostfixFormAndErrorTexts) {
  struct Case {
    const char* expr;
    const char* want;
  };
  const Case kCases[] = {
      {"'a' and 'b'", "'a' 'b' and"},
      {"'a'and'b'", "'a' 'b' and"},
      {"'a' AND 'b'", "'a' 'b' and"},
      {"'a' or 'b' and 'c'", "'a' 'b' or 'c' and"},
      {"'x' and not 'a' or 'b'", "'x' 'a' 'b' or not and"},
      {"('a' or 'b') and 'c'", "'a' 'b' or 'c' and"},
      {"\"it's\"", "\"it's\""},
      {"'a \"or\" (b)'", "'a \"or\" (b)'"},
      {"('a'", "'a' ("},
      {"(not 'a')", "'a' not"},
      {"('x' or not 'a') and 'y'", "'x' 'a' not or 'y' and"},
      {"123 or 'b'", "123 'b' or"},
      {"-5 or 'b'", "error: Unknown operator: \"-5\""},
      {"'a' and 1-2", "error: Unknown operator: \"1-2\""},
      {"", ""},
      {" \t ", ""},
      {"'a'AND'b'", "error: Unknown operator: \"AND'b'\""},
      {"warning", "error: Unknown operator: \"warning\""},
      {"'a' and warning", "error: Unknown operator: \"warning\""},
      // The word ends where an operator begins: err, then or.
      {"error", "error: Unknown operator: \"err\""},
      {"'abc", "error: Unterminated string: 'abc"},
      {"'a' and \"b'", "error: Unterminated string: \"b'"},
      {"'a')", "error: Missing \"(\""},
      {"not 'a')", "error: Missing \"(\""},
      // An operator is recognised at the start of a word: "or" then the word "der".
      {"'a' order", "error: Unknown operator: \"der\""},
      // Blanks and bytes from 0x80 up at the end belong to no token; inside a word only the
      // space ends it.
      {"\t'a'\tand\t12 \xe9", "'a' 12 and"},
      {"'a' and \"b' \t\xe9", "error: Unterminated string: \"b'"},
      {"12\tor 'b'", "error: Unknown operator: \"12\t\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Polish(c.expr), c.want);
  }
}

TEST(ExprParser, TokensAndPriorities) {
  TExprParser parser(PriorityTable1, kPriorityTable1Count);
  String s = "  'a b'or(x ";
  EXPECT_EQ(ToStd(parser.GetToken(s)), "'a b'");
  EXPECT_EQ(ToStd(parser.GetToken(s)), "or");
  EXPECT_EQ(ToStd(parser.GetToken(s)), "(");
  EXPECT_EQ(ToStd(parser.GetToken(s)), "x");
  EXPECT_EQ(ToStd(parser.GetToken(s)), "");
  EXPECT_EQ(parser.parseError.Length(), 0);
  EXPECT_EQ(parser.TokenInPos("x and", 3), 3);
  EXPECT_EQ(parser.TokenInPos("x AND", 3), -1);
  EXPECT_EQ(parser.TokenInPriority("NOT"), 65535);
  EXPECT_EQ(parser.TokenSPriority(")"), 65520);
  EXPECT_EQ(parser.TokenSPriority("xor"), -1);
  String check = "'a' or 'b'";
  parser.polish.Add("kept");
  EXPECT_EQ(parser.Expr2Polish(check, 1), 1);
  ASSERT_EQ(parser.polish.Count(), 1);
}

TEST(SearchForExpression, TruthTables) {
  const std::vector<const char*> lines = {"", "a", "b", "a b", "c", "a c", "b c", "a b c"};
  // For each expression, the lines (by index above) that satisfy it.
  struct Case {
    const char* expr;
    const char* want;  // one '1' or '0' per line
  };
  const Case kCases[] = {
      {"'a'", "01010101"},
      {"'a' and 'b'", "00010001"},
      {"'a'and'b'", "00010001"},
      {"'a' AND 'b'", "00010001"},
      {"'a' or 'b'", "01110111"},
      {"not 'a'", "10101010"},
      {"not 'a' or 'b'", "10001000"},
      {"'a' or 'b' and 'c'", "00000111"},
      {"('a' or 'b') and 'c'", "00000111"},
      {"'c' and ('a' or 'b')", "00000111"},
      {"'c' and not 'a' or 'b'", "00001000"},
      {"(not 'a') and 'b'", "00100010"},
      {"('c' or not 'a') and 'b'", "00100011"},
      {"not ''", "11111111"},
      {"''", "00000000"},
      {"('a'", "00000000"},
      {"'a' and", "00000000"},
      {"not", "00000000"},
      {"'a' 'b'", "00000000"},
      {"", "00000000"},
      {"   ", "00000000"},
      {"error", "00000000"},
      {"'abc", "00000000"},
      {"'a')", "00000000"},
  };
  for (const Case& c : kCases) {
    std::string got;
    for (const char* line : lines) got += Matches(line, c.expr) ? '1' : '0';
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

TEST(SearchForExpression, CaseWholeWordQuotesAndNumbers) {
  EXPECT_EQ(Matches("disk error here", "'error'"), 1);
  EXPECT_EQ(Matches("disk errors here", "'error'", 1, 1), 0);
  EXPECT_EQ(Matches("disk errors, error", "'error'", 1, 1), 1);
  EXPECT_EQ(Matches("DISK ERROR", "'error'"), 0);
  EXPECT_EQ(Matches("DISK ERROR", "'error'", 0, 0), 1);
  EXPECT_EQ(Matches("so it's done", "\"it's\""), 1);
  EXPECT_EQ(Matches("so its done", "\"it's\""), 0);
  // A number is searched as the number it is.
  EXPECT_EQ(Matches("code 123", "123"), 1);
  EXPECT_EQ(Matches("code 2", "123"), 0);
  EXPECT_EQ(Matches("code 7", "7"), 1);
  EXPECT_EQ(Matches("code 1234", "123", 1, 1), 0);
  // Only digits make a number: a sign or a dash is no part of one.
  EXPECT_EQ(Matches("exit -5", "-5 and 'exit'"), 0);
  EXPECT_EQ(Matches("exit -5", "'-5' and 'exit'"), 1);
}

// An expression keeps to a bounded number of tokens, so that no request makes the agent hold
// a structure per byte it sent; equal operands are searched once.
TEST(CompiledExpression, TokensAreBoundedAndEqualOperandsShared) {
  const std::string tooLong = "Expression too long: more than 16384 tokens";
  struct Case {
    std::string expr;
    int ok;
    const char* err;
  };
  std::string pairs;
  for (int i = 0; i < 8191; ++i) pairs += "'a' or ";
  const Case kCases[] = {
      {std::string(16384, '('), 1, ""},
      {std::string(16385, '('), 0, tooLong.c_str()},
      {std::string(1040000, '('), 0, tooLong.c_str()},
      {pairs + "'a'", 1, ""},  // 16383 tokens
      {pairs + "'a' or 'b'", 0, tooLong.c_str()},
      {"not " + std::string(16383, '('), 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr.substr(0, 16) + " ... " + std::to_string(c.expr.size()));
    CompiledExpression compiled;
    String err;
    EXPECT_EQ(compiled.Compile(FromStd(c.expr), err), c.ok);
    EXPECT_EQ(ToStd(err), c.err);
    // Every "(" or every 'a' is one operand.
    if (c.ok) {
      EXPECT_EQ(compiled.operands.size(), 1u);
    }
  }
  // Shared operands keep their meaning: each place reads the one result.
  CompiledExpression compiled;
  String err;
  ASSERT_EQ(compiled.Compile("('a' and not 'a') or ('b' and 'b')", err), 1);
  EXPECT_EQ(compiled.operands.size(), 2u);
  EXPECT_EQ(compiled.Evaluate({true, false}), 0);
  EXPECT_EQ(compiled.Evaluate({false, true}), 1);
  EXPECT_EQ(compiled.Evaluate({true, true}), 1);
}

TEST(BoolStack, OverflowAndUnderflowSetFailed) {
  BoolStack s(2);
  s.Push(1);
  s.Push(0);
  EXPECT_EQ(s.failed, 0);
  s.Or();
  EXPECT_EQ(s.Count(), 1);
  EXPECT_EQ(s.Pop(), 1);
  s.Not();
  EXPECT_EQ(s.failed, 1);
  BoolStack full(1);
  full.Push(1);
  full.Push(1);
  EXPECT_EQ(full.failed, 1);
  EXPECT_EQ(full.Count(), 1);
  BoolStack one(3);
  one.Push(1);
  one.And();
  EXPECT_EQ(one.failed, 1);
}

}  // namespace
