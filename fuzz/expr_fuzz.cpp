// The search expressions on arbitrary expressions and lines: parsing never fails hard, checking
// agrees with parsing, the one-pass parse agrees with one driven by GetToken, and
// SearchForExpression gives what a plain evaluation of the parser's postfix form gives. Input: one
// flag byte (bit 0 case-sensitive, bit 1 whole word), then the expression, a NUL byte, and the
// line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/rpolish.h"

namespace {

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// The postfix form evaluated item by item on a BoolStack, each operand searched in the line.
int EvaluatePolish(const TStrList& polish, const String& line, int cs, int ww) {
  BoolStack stack(polish.Count() + 2);
  for (int i = 0; i < polish.Count(); ++i) {
    String item = polish[i];
    if (item == "not") {
      stack.Not();
    } else if (item == "and") {
      stack.And();
    } else if (item == "or") {
      stack.Or();
    } else {
      String what;
      if (IsQuote(item[1])) {
        what = item.Copy(2, item.Length() - 2);
      } else if (item != "(") {
        what = item;
      }
      stack.Push(line.Search(what, cs, ww) > 0 ? 1 : 0);
    }
    if (stack.failed) return 0;
  }
  return stack.Count() == 1 && stack.Pop() == 1 ? 1 : 0;
}

// The postfix form and error that Expr2Polish must give, from the tokens of GetToken taken one
// after the other off the front of the text.
bool TokenByTokenPolish(const String& expression, TStrList& polish, String& error) {
  TExprParser parser(PriorityTable1, kPriorityTable1Count);
  String rest = expression;
  TStrList stack;
  auto moveTop = [&] {
    polish.Add(stack[stack.Count() - 1]);
    stack.DeleteLast();
  };
  for (String token = parser.GetToken(rest); token.Length() > 0 && parser.parseError.Length() == 0;
       token = parser.GetToken(rest)) {
    int in = parser.TokenInPriority(token);
    if (in == -1) {
      bool number = true;
      for (int i = 1; i <= token.Length(); ++i) {
        number = number && token[i] >= '0' && token[i] <= '9';
      }
      if (!IsQuote(token[1]) && !number) {
        parser.parseError = String("Unknown operator: \"") + token + "\"";
        break;
      }
      polish.Add(token);
      continue;
    }
    token.LowerCase();
    while (stack.Count() > 0 && parser.TokenSPriority(stack[stack.Count() - 1]) >= in) moveTop();
    if (!(token == ")")) {
      stack.Add(token);
      continue;
    }
    while (stack.Count() > 0 && stack[stack.Count() - 1] != "(") moveTop();
    if (stack.Count() == 0) {
      parser.parseError = "Missing \"(\"";
      break;
    }
    stack.DeleteLast();
  }
  error = parser.parseError;
  if (error.Length() > 0) return false;
  while (stack.Count() > 0) moveTop();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int cs = data[0] & 1;
  const int ww = (data[0] >> 1) & 1;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t restSize = size - 1;
  const void* nul = std::memchr(rest, 0, restSize);
  const size_t exprSize =
      nul ? static_cast<size_t>(static_cast<const char*>(nul) - rest) : restSize;
  String expression, line;
  expression.CopyData(rest, static_cast<int>(exprSize));
  if (exprSize < restSize) {
    line.CopyData(rest + exprSize + 1, static_cast<int>(restSize - exprSize - 1));
  }

  TExprParser parser(PriorityTable1, kPriorityTable1Count);
  String copy = expression;
  int parsed = parser.Expr2Polish(copy, 0);
  if (parsed != (parser.parseError.Length() == 0 ? 1 : 0)) std::abort();
  TExprParser checker(PriorityTable1, kPriorityTable1Count);
  String again = expression;
  if (checker.Expr2Polish(again, 1) != parsed || checker.polish.Count() != 0) std::abort();
  if (!(checker.parseError == parser.parseError)) std::abort();

  TStrList reference;
  String referenceError;
  if (TokenByTokenPolish(expression, reference, referenceError) != (parsed == 1) ||
      !(referenceError == parser.parseError) || reference.Count() != parser.polish.Count()) {
    std::abort();
  }
  for (int i = 0; parsed && i < reference.Count(); ++i) {
    if (!(reference[i] == parser.polish[i])) std::abort();
  }

  int want = parsed ? EvaluatePolish(parser.polish, line, cs, ww) : 0;
  if (SearchForExpression(line, expression, cs, ww) != want) std::abort();
  return 0;
}
