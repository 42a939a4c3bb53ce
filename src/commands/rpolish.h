// The boolean expression search of the text-log tests: quoted search texts joined with "and",
// "or", "not" and parentheses, turned into postfix form by an operator-precedence parser and
// evaluated on a stack of truth values.
#pragma once

#include <vector>

#include "base/dzstring.h"

// One operator of a priority table.
struct TPriorityItem {
  TPriorityItem(String token, int inPriority, int stackPriority);

  String token;
  int inPriority;     // priority of the operator arriving from the input
  int stackPriority;  // priority of the operator lying on the operator stack
};

// The most tokens (operands, operators and parentheses) an expression may hold; a longer one is
// invalid, with the parse error "Expression too long: more than 16384 tokens", and so matches no
// line. The bound keeps what a request can make the agent hold small.
inline constexpr long kMaxExpressionTokens = 16384;

// The operators of the search expressions, in the order the tokenizer tries them: "(", "not",
// ")", "and", "or".
extern const TPriorityItem PriorityTable1[5];
inline constexpr int kPriorityTable1Count = 5;

class TExprParser {
 public:
  // A parser for the count items of table (not owned).
  TExprParser(const TPriorityItem* table, int count);

  // The 0-based row of the first item whose token equals the bytes of s from the 1-based pos
  // on (case-sensitive); -1 when none.
  int TokenInPos(const String& s, int pos) const;
  // Takes the next token off the front of s. Empty: s holds no more tokens, or an error was
  // recorded in parseError.
  String GetToken(String& s);
  // The in- or stack-priority of the item whose token equals token in lower case; -1 if none.
  int TokenInPriority(String token) const;
  int TokenSPriority(String token) const;
  // 1 when expr is a valid expression, else 0 with parseError set. Consumes expr. checkOnly 0
  // fills polish; otherwise polish is left alone.
  int Expr2Polish(String& expr, int checkOnly);

  const TPriorityItem* priorities;
  int priorityCount;
  TStrList polish;  // the postfix items of the last parse, in evaluation order
  String parseError;
};

// A stack of truth values of a capacity fixed at construction; any overflow or underflow sets
// failed for good.
class BoolStack {
 public:
  explicit BoolStack(int size);

  void Push(int v);
  int Pop();
  void Not();
  void And();
  void Or();
  int Count() const { return depth; }

  std::vector<unsigned char> values;  // each 0 or 1, bottom first
  int depth = 0;
  int size;
  int failed = 0;
};

// An expression parsed once, for evaluating it on many lines: its postfix steps and the search
// text of each operand.
struct CompiledExpression {
  enum class Op { kOperand, kNot, kAnd, kOr };
  struct Step {
    Op op;
    int operand;  // index into operands for kOperand
  };

  // 1 with the steps of expression, or 0 (with err set) when it does not parse; an expression
  // that does not parse matches no line.
  int Compile(const String& expression, String& err);
  // The result for a line in which operand i is found exactly when found[i] is true: 1 when
  // the evaluation leaves exactly one value and it is 1, else 0 (also for a stack underflow).
  int Evaluate(const std::vector<bool>& found) const;

  std::vector<Step> steps;
  // The texts looked for, each once (equal operands share one index): a quoted operand without
  // its quotes, a number as it stands, and an unclosed "(" left in the postfix form as an empty
  // text, which is never found.
  std::vector<String> operands;
};

// 1 when line satisfies expression (each operand searched with String::Search and the two
// flags), else 0, also for an invalid expression.
int SearchForExpression(const String& line, const String& expression, int caseSensitive,
                        int wholeWord);
