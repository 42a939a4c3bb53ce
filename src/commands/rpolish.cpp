// The search expressions: tokenizer, table-driven precedence parser into postfix form, and the
// evaluation of the postfix form on a stack of truth values.
#include "commands/rpolish.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

TPriorityItem::TPriorityItem(String tokenText, int in, int stack)
    : token(std::move(tokenText)), inPriority(in), stackPriority(stack) {}

// "(" and "not" never pop anything and are popped by nothing but ")" and the end of the
// input; "and" and "or" share one priority, so they apply from left to right.
const TPriorityItem PriorityTable1[5] = {
    {"(", 65535, 0}, {"not", 65535, 0}, {")", 1, 65520}, {"and", 1, 1}, {"or", 1, 1},
};

namespace {

bool IsQuote(char c) { return c == '\'' || c == '"'; }

// The digits 0 to 9 only, over the whole length (a NUL byte, a sign or a dash is no digit).
bool IsNumberToken(const String& token) {
  for (int i = 1; i <= token.Length(); ++i) {
    char c = token[i];
    if (!(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The blanks that Trim removes: bytes whose signed value is at most 32 (controls, the space and
// every byte from 0x80 up).
bool IsBlank(char c) { return static_cast<signed char>(c) <= 32; }

// The row of the first operator that begins at s[pos] and ends by s[end]; -1 when none.
int OperatorAt(const TExprParser& parser, const String& s, int pos, int end) {
  for (int i = 0; i < parser.priorityCount; ++i) {
    const String& token = parser.priorities[i].token;
    if (pos + token.Length() - 1 <= end &&
        std::memcmp(s.Data() + pos - 1, token.Data(), static_cast<size_t>(token.Length())) == 0) {
      return i;
    }
  }
  return -1;
}

// GetToken on the text s[pos, end] without copying what follows: takes the next token from pos
// on and moves pos past it, so that a long expression is read in one pass. end is the last
// byte of s that Trim keeps. Sets parseError and leaves pos at the quote for an unterminated
// string.
String TakeToken(TExprParser& parser, const String& s, int& pos, int end) {
  while (pos <= end && IsBlank(s[pos])) ++pos;
  if (pos > end) return String();
  int row = OperatorAt(parser, s, pos, end);
  if (row >= 0) {
    pos += parser.priorities[row].token.Length();
    return parser.priorities[row].token;
  }
  int last = end;  // the token's last byte
  if (IsQuote(s[pos])) {
    last = 0;
    for (int p = pos + 1; p <= end; ++p) {
      if (s[p] == s[pos]) {
        last = p;
        break;
      }
    }
    if (last == 0) {
      parser.parseError = "Unterminated string: ";
      parser.parseError += s.Copy(pos, end - pos + 1);
      return String();
    }
  } else {
    for (int p = pos + 1; p <= end; ++p) {
      if (s[p] == ' ' || OperatorAt(parser, s, p, end) >= 0) {
        last = p - 1;
        break;
      }
    }
  }
  String token = s.Copy(pos, last - pos + 1);
  pos = last + 1;
  return token;
}

}  // namespace

TExprParser::TExprParser(const TPriorityItem* table, int count)
    : priorities(table), priorityCount(count) {}

int TExprParser::TokenInPos(const String& s, int pos) const {
  for (int i = 0; i < priorityCount; ++i) {
    const String& token = priorities[i].token;
    if (s.Copy(pos, token.Length()) == token) return i;
  }
  return -1;
}

String TExprParser::GetToken(String& s) {
  s.Trim();
  int pos = 1;
  String token = TakeToken(*this, s, pos, s.Length());
  if (token.Length() > 0) s.Delete(1, pos - 1);
  return token;
}

int TExprParser::TokenInPriority(String token) const {
  token.LowerCase();
  for (int i = 0; i < priorityCount; ++i) {
    if (token == priorities[i].token) return priorities[i].inPriority;
  }
  return -1;
}

int TExprParser::TokenSPriority(String token) const {
  token.LowerCase();
  for (int i = 0; i < priorityCount; ++i) {
    if (token == priorities[i].token) return priorities[i].stackPriority;
  }
  return -1;
}

namespace {

// The row of the operator whose token equals the lower-case token; -1 when none.
int OperatorRow(const TExprParser& parser, const String& lower) {
  for (int i = 0; i < parser.priorityCount; ++i) {
    if (lower == parser.priorities[i].token) return i;
  }
  return -1;
}

// The parse shared by Expr2Polish and CompiledExpression::Compile: hands the postfix items of
// expr to emit as they come, emit(&token, -1) for an operand and emit(nullptr, row) for an
// operator of the table. The operator stack holds table rows, a byte each, so that no item
// costs more than its bytes. Returns 1, or 0 with parseError set; pos ends past what was read.
template <typename Emit>
int ToPostfix(TExprParser& parser, const String& expr, int& pos, int end, Emit emit) {
  parser.parseError = "";
  std::vector<unsigned char> stack;
  String openText = "(";
  const int open = OperatorRow(parser, openText);
  auto moveTop = [&] {
    emit(nullptr, stack.back());
    stack.pop_back();
  };
  long tokens = 0;
  String token = TakeToken(parser, expr, pos, end);
  while (token.Length() > 0 && parser.parseError.Length() == 0) {
    if (++tokens > kMaxExpressionTokens) {
      parser.parseError = "Expression too long: more than ";
      parser.parseError += String(std::to_string(kMaxExpressionTokens).c_str());
      parser.parseError += " tokens";
      break;
    }
    String lower = token;
    lower.LowerCase();
    const int row = OperatorRow(parser, lower);
    if (row == -1) {
      if (!IsQuote(token[1]) && !IsNumberToken(token)) {
        parser.parseError = "Unknown operator: \"";
        parser.parseError += token;
        parser.parseError += "\"";
        break;
      }
      emit(&token, -1);
    } else {
      const int in = parser.priorities[row].inPriority;
      while (!stack.empty() && parser.priorities[stack.back()].stackPriority >= in) moveTop();
      if (lower == ")") {
        // A "not" inside the group ends with it: everything down to the "(" is applied, so
        // that (not 'a') and ('x' or not 'a') mean what they say.
        while (!stack.empty() && stack.back() != open) moveTop();
        if (stack.empty()) {
          parser.parseError = "Missing \"(\"";
          break;
        }
        stack.pop_back();
      } else {
        stack.push_back(static_cast<unsigned char>(row));
      }
    }
    token = TakeToken(parser, expr, pos, end);
  }
  if (parser.parseError.Length() > 0) return 0;
  while (!stack.empty()) moveTop();
  return 1;
}

}  // namespace

int TExprParser::Expr2Polish(String& expr, int checkOnly) {
  if (!checkOnly) polish.Clear();
  // The tokens are taken off a moving position rather than off the front of expr, which would
  // move the rest of a long expression once per token.
  int end = expr.Length();
  while (end > 0 && IsBlank(expr[end])) --end;
  int pos = 1;
  const int ok = ToPostfix(*this, expr, pos, end, [&](const String* operand, int row) {
    if (!checkOnly) polish.Add(operand != nullptr ? *operand : priorities[row].token);
  });
  expr = expr.Copy(pos, end - pos + 1);  // what is left unread
  return ok;
}

BoolStack::BoolStack(int capacity) : values(capacity > 0 ? capacity : 0), size(capacity) {}

void BoolStack::Push(int v) {
  if (depth < size) {
    values[depth++] = v ? 1 : 0;
  } else {
    failed = 1;
  }
}

int BoolStack::Pop() {
  if (depth < 1) {
    failed = 1;
    return 0;
  }
  return values[--depth];
}

void BoolStack::Not() {
  if (depth <= 0) {
    failed = 1;
    return;
  }
  values[depth - 1] = values[depth - 1] ? 0 : 1;
}

void BoolStack::And() {
  if (depth < 2) {
    failed = 1;
    return;
  }
  int a = Pop();
  int b = Pop();
  Push(a && b);
}

void BoolStack::Or() {
  if (depth < 2) {
    failed = 1;
    return;
  }
  int a = Pop();
  int b = Pop();
  Push(a || b);
}

int CompiledExpression::Compile(const String& expression, String& err) {
  steps.clear();
  operands.clear();
  TExprParser parser(PriorityTable1, kPriorityTable1Count);
  // Equal operands are one operand: a line holds them both or neither, and each is searched once.
  std::unordered_map<std::string, int> seen;
  auto operandIndex = [&](const char* text, int n) {
    auto [it, added] = seen.try_emplace(std::string(text, static_cast<size_t>(n)),
                                        static_cast<int>(operands.size()));
    if (added) {
      String copy;
      copy.CopyData(text, n);
      operands.push_back(std::move(copy));
    }
    return it->second;
  };
  int end = expression.Length();
  while (end > 0 && IsBlank(expression[end])) --end;
  int pos = 1;
  const int ok = ToPostfix(parser, expression, pos, end, [&](const String* operand, int row) {
    if (operand == nullptr) {
      const String& op = parser.priorities[row].token;
      if (op == "not") {
        steps.push_back({Op::kNot, 0});
      } else if (op == "and") {
        steps.push_back({Op::kAnd, 0});
      } else if (op == "or") {
        steps.push_back({Op::kOr, 0});
      } else {
        steps.push_back({Op::kOperand, operandIndex("", 0)});  // an unclosed "("
      }
    } else if (IsQuote((*operand)[1])) {
      steps.push_back({Op::kOperand, operandIndex(operand->Data() + 1, operand->Length() - 2)});
    } else {
      // A number is searched as it stands.
      steps.push_back({Op::kOperand, operandIndex(operand->Data(), operand->Length())});
    }
  });
  if (!ok) {
    err = parser.parseError;
    steps.clear();
    operands.clear();
    return 0;
  }
  err = "";
  steps.shrink_to_fit();
  return 1;
}

int CompiledExpression::Evaluate(const std::vector<bool>& found) const {
  BoolStack stack(static_cast<int>(steps.size()) + 2);
  for (const Step& step : steps) {
    switch (step.op) {
      case Op::kNot:
        stack.Not();
        break;
      case Op::kAnd:
        stack.And();
        break;
      case Op::kOr:
        stack.Or();
        break;
      case Op::kOperand:
        stack.Push(found[static_cast<size_t>(step.operand)] ? 1 : 0);
        break;
    }
    if (stack.failed) return 0;
  }
  return stack.Count() == 1 && stack.Pop() == 1 ? 1 : 0;
}

int SearchForExpression(const String& line, const String& expression, int caseSensitive,
                        int wholeWord) {
  CompiledExpression compiled;
  String err;
  if (!compiled.Compile(expression, err)) return 0;
  std::vector<bool> found(compiled.operands.size());
  for (size_t i = 0; i < found.size(); ++i) {
    found[i] = line.Search(compiled.operands[i], caseSensitive, wholeWord) > 0;
  }
  return compiled.Evaluate(found);
}
