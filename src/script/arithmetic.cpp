/*
 * Parses and evaluates a shell arithmetic expression in one pass over its text, with no tree in
 * between. EvaluateArithmetic makes an Expression, whose methods call down from the loosest to the
 * tightest binding: Assignment, Conditional, BinaryLevel from 1 to 10, Unary and Primary, where a
 * parenthesis leads back to Assignment. They share one position, pos_, and leave it just after
 * what they have read. A part that must not take effect, such as the untaken side of ?:, is still
 * parsed to move that position, but with `skip` set.
 */
#include "script/arithmetic.h"

#include <cstdlib>
#include <utility>

#include "script/lexer.h"
#include "script/word_scanner.h"

namespace mfs::script {
namespace {

// A binary operator's precedence level (higher binds tighter) and its function.
struct Binary {
  std::string_view text;
  int level;
};

// Longest first, so that "<<" is not read as "<".
constexpr Binary kBinaries[] = {
    {"||", 1}, {"&&", 2}, {"==", 6}, {"!=", 6}, {"<=", 7}, {">=", 7},
    {"<<", 8}, {">>", 8}, {"|", 3},  {"^", 4},  {"&", 5},  {"<", 7},
    {">", 7},  {"+", 9},  {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10},
};

// How deep parentheses and unary operators may nest: an expression comes from expansions too, so
// its size says nothing of its depth, and the recursion stays well within a session's stack, also
// in a build whose frames the address sanitizer makes several times larger.
constexpr int kMaxDepth = 64;

// Every entry ends in "=", which Assignment cuts off to get the operator for Apply: "<<=" gives
// "<<".
constexpr std::string_view kAssignments[] = {
    "<<=", ">>=", "*=", "/=", "%=", "+=", "-=", "&=", "^=", "|=", "="};

// The number a text holds: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<int64_t> ParseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  int base = 10;
  // The size checks keep a bare "0" decimal. "0x" without digits falls to the octal branch, where
  // the x is refused, and "08" fails there too because 8 is no octal digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  uint64_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0 || digit >= base) {
      return std::nullopt;
    }
    // Unsigned arithmetic wraps on overflow, where signed would be undefined, so
    // 18446744073709551615 is read as -1.
    value = value * base + digit;
  }
  const auto signedValue = static_cast<int64_t>(value);
  return negative ? -signedValue : signedValue;
}

class Expression {
 public:
  Expression(std::string_view text, const ArithmeticVariables& variables)
      : text_(text), variables_(variables) {}

  Result<int64_t> Whole() {
    auto value = Assignment(false);
    if (!value) {
      return value;
    }
    // Left-over text is an error: "1 2" yields 1, then stops at the 2. An empty expression has
    // already failed in Primary.
    Blanks();
    if (pos_ < text_.size()) {
      return Fail(Malformed("expecting EOF"));
    }
    return value;
  }

 private:
  Error Malformed(std::string_view what) const {
    return Error("arithmetic expression: " + std::string(what) + ": \"" + std::string(text_) +
                 "\"");
  }

  void Blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  bool Take(std::string_view op) {
    Blanks();
    if (text_.substr(pos_).starts_with(op)) {
      pos_ += op.size();
      return true;
    }
    return false;
  }

  // NAME OP= EXPRESSION, else a conditional expression. With `skip`, nothing is assigned.
  Result<int64_t> Assignment(bool skip) {
    const Deeper deeper(depth_);
    // A pair of parentheses costs two levels, one here and one in Unary. A plain number reaches
    // depth 2, so 31 nested pairs reach 64 and pass, and one more is refused.
    if (depth_ > kMaxDepth) {
      return Fail(Malformed("nested too deep"));
    }
    Blanks();
    const size_t start = pos_;
    size_t end = pos_;
    while (end < text_.size() && IsNameChar(text_[end])) {
      ++end;
    }
    // Looks ahead for a name and an assignment operator; without both, pos_ goes back to `start`
    // and the name is read again as an operand.
    if (end > start && IsNameStart(text_[start])) {
      const std::string name(text_.substr(start, end - start));
      pos_ = end;
      Blanks();
      for (const std::string_view op : kAssignments) {
        if (!text_.substr(pos_).starts_with(op) ||
            (op == "=" && text_.substr(pos_).starts_with("=="))) {
          continue;
        }
        pos_ += op.size();
        // The recursion groups to the right: a = b = 3 sets b first, then a. The right side runs
        // before the old value is read, so with a at 1, a += (a = 5) gives 10.
        auto right = Assignment(skip);
        if (!right) {
          return right;
        }
        int64_t value = *right;
        if (op != "=") {
          auto left = Variable(name);
          if (!left) {
            return left;
          }
          auto combined = Apply(op.substr(0, op.size() - 1), *left, *right);
          if (!combined) {
            return combined;
          }
          value = *combined;
        }
        if (!skip) {
          // The value is stored as decimal text, so a = 0x10 stores "16".
          if (auto set = variables_.set(name, std::to_string(value)); !set) {
            return Fail(set.error());
          }
        }
        return value;
      }
      pos_ = start;
    }
    return Conditional(skip);
  }

  Result<int64_t> Conditional(bool skip) {
    auto condition = BinaryLevel(1, skip);
    if (!condition || !Take("?")) {
      return condition;
    }
    // Both branches are parsed so that pos_ ends after the whole expression, but the one not
    // chosen gets `skip`: 1 ? (a = 2) : (b = 3) leaves b alone.
    auto yes = Assignment(skip || *condition == 0);
    if (!yes) {
      return yes;
    }
    if (!Take(":")) {
      return Fail(Malformed("expecting ':'"));
    }
    auto no = Conditional(skip || *condition != 0);
    if (!no) {
      return no;
    }
    return *condition != 0 ? *yes : *no;
  }

  // The binary operator at the position whose level is `level`, taken; nullptr when none is.
  const Binary* TakeBinary(int level) {
    Blanks();
    for (const Binary& op : kBinaries) {
      // Other levels are passed over, so a looser operator stays in place for the BinaryLevel call
      // further up.
      if (op.level != level || !text_.substr(pos_).starts_with(op.text)) {
        continue;
      }
      // A one-character operator is not the start of a doubled one (| of ||, < of <<).
      if (op.text.size() == 1 && pos_ + 1 < text_.size() && text_[pos_ + 1] == op.text[0] &&
          op.text != "*") {
        continue;
      }
      pos_ += op.text.size();
      return &op;
    }
    return nullptr;
  }

  Result<int64_t> BinaryLevel(int level, bool skip) {
    if (level > 10) {
      return Unary(skip);
    }
    auto left = BinaryLevel(level + 1, skip);
    if (!left) {
      return left;
    }
    // The loop groups to the left: 10 - 4 - 3 becomes 6 - 3. In 1 + 2 * 3 the call for level 9
    // takes the +, and the level 10 call for its right side returns 6.
    int64_t value = *left;
    while (const Binary* op = TakeBinary(level)) {
      // && and || leave their right side unevaluated once the left decides.
      const bool decided = (op->text == "&&" && value == 0) || (op->text == "||" && value != 0);
      auto right = BinaryLevel(level + 1, skip || decided);
      if (!right) {
        return right;
      }
      // Under `skip` only the position matters and Apply isn't called, so in 1 || 1 / 0 the
      // division is parsed but raises no error.
      if (skip) {
        continue;
      }
      if (decided) {
        value = op->text == "||" ? 1 : 0;
        continue;
      }
      auto combined = Apply(op->text, value, *right);
      if (!combined) {
        return combined;
      }
      value = *combined;
    }
    return value;
  }

  Result<int64_t> Apply(std::string_view op, int64_t a, int64_t b) {
    const auto ua = static_cast<uint64_t>(a);
    const auto ub = static_cast<uint64_t>(b);
    if ((op == "/" || op == "%") && b == 0) {
      return Fail(Malformed("division by zero"));
    }
    if (op == "||")
      return (a != 0 || b != 0) ? 1 : 0;
    if (op == "&&")
      return (a != 0 && b != 0) ? 1 : 0;
    if (op == "|")
      return a | b;
    if (op == "^")
      return a ^ b;
    if (op == "&")
      return a & b;
    if (op == "==")
      return a == b ? 1 : 0;
    if (op == "!=")
      return a != b ? 1 : 0;
    if (op == "<")
      return a < b ? 1 : 0;
    if (op == "<=")
      return a <= b ? 1 : 0;
    if (op == ">")
      return a > b ? 1 : 0;
    if (op == ">=")
      return a >= b ? 1 : 0;
    // Only the low six bits of the count are used, since a shift by 64 or more is undefined: 1 <<
    // 64 gives 1.
    if (op == "<<")
      return static_cast<int64_t>(ua << (ub & 63));
    if (op == ">>")
      return a >> (ub & 63);
    if (op == "+")
      return static_cast<int64_t>(ua + ub);
    if (op == "-")
      return static_cast<int64_t>(ua - ub);
    if (op == "*")
      return static_cast<int64_t>(ua * ub);
    // Only / and % are left here, so this check has to stay below the other operators. The
    // quotient 2^63 doesn't fit in int64_t and dividing would be undefined; the result wraps to
    // INT64_MIN, with remainder 0.
    if (a == INT64_MIN && b == -1)
      return op == "/" ? a : 0;
    if (op == "/")
      return a / b;
    return a % b;
  }

  Result<int64_t> Unary(bool skip) {
    const Deeper deeper(depth_);
    if (depth_ > kMaxDepth) {
      return Fail(Malformed("nested too deep"));
    }
    Blanks();
    if (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '-' || c == '+' || c == '~' || c == '!') {
        ++pos_;
        auto operand = Unary(skip);
        if (!operand) {
          return operand;
        }
        const auto u = static_cast<uint64_t>(*operand);
        switch (c) {
          case '-':
            return static_cast<int64_t>(0 - u);
          case '+':
            return *operand;
          case '~':
            return ~*operand;
          default:
            return *operand == 0 ? 1 : 0;
        }
      }
    }
    return Primary(skip);
  }

  Result<int64_t> Variable(const std::string& name) {
    const std::optional<std::string> value = variables_.get(name);
    // Unset and empty count as 0, but a value of blanks alone is trimmed to nothing and refused by
    // ParseNumber. Trailing blanks aren't trimmed, so "12 " is an illegal number, and so is "1+1",
    // since a value isn't evaluated as an expression.
    if (!value || value->empty()) {
      return 0;
    }
    std::string_view text = *value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) {
      text.remove_prefix(1);
    }
    const std::optional<int64_t> number = ParseNumber(text);
    if (!number) {
      return Fail(Error("Illegal number: " + *value));
    }
    return *number;
  }

  Result<int64_t> Primary(bool skip) {
    Blanks();
    if (Take("(")) {
      auto inner = Assignment(skip);
      if (!inner) {
        return inner;
      }
      if (!Take(")")) {
        return Fail(Malformed("expecting ')'"));
      }
      return inner;
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
      ++pos_;
    }
    const std::string_view word = text_.substr(start, pos_ - start);
    if (word.empty()) {
      return Fail(Malformed("expecting primary"));
    }
    if (IsName(word)) {
      return Variable(std::string(word));
    }
    const std::optional<int64_t> number = ParseNumber(word);
    if (!number) {
      return Fail(Malformed("expecting primary"));
    }
    return *number;
  }

  // Counts one level of the recursion for its scope.
  struct Deeper {
    explicit Deeper(int& depth) : depth_(depth) { ++depth_; }
    // Runs on every way out, so an early error return also gives the level back.
    ~Deeper() { --depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    int& depth_;
  };

  // A view and a reference, not copies: what they refer to must outlive the object, which
  // EvaluateArithmetic keeps for one statement only.
  std::string_view text_;
  const ArithmeticVariables& variables_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<int64_t> EvaluateArithmetic(std::string_view expression,
                                   const ArithmeticVariables& variables) {
  return Expression(expression, variables).Whole();
}

}  // namespace mfs::script
