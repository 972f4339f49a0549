// expr: the value of an expression of its operands, as GNU expr evaluates it: | & = != < <= > >=
// + - * / % and STRING : REGEX, with ( ), and match, substr, index, length; status 0 for a value
// that is neither empty nor 0, 1 for one that is, 2 for a bad expression, 3 for an error.
#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "builtins/commands.h"
#include "builtins/lines.h"

namespace mfs {
namespace {

// A value: text, which may read as an integer.
struct Value {
  // Numbers are kept as text too; an operator that needs an integer parses it again.
  std::string text;

  // The whole text must be a number that fits: "-007" is -7, while "12a", " 3", "+5" and a number
  // beyond long long are plain strings.
  std::optional<long long> Integer() const {
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.empty()) {
      return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  }
  // Besides the empty text, any spelling of zero counts, such as "000" or "-0".
  bool Null() const { return text.empty() || (Integer() && *Integer() == 0); }
};

// Why evaluation stopped, with the exit status that Expr returns for it.
struct Refusal {
  std::string message;
  int status = 2;
};

// A recursive descent parser that computes as it reads, with one method for each level from Or,
// the loosest, down to Primary. Each binary level loops over its own operators, so they group from
// the left: 10 - 3 - 2 is 7, then 5. All levels share at_, which only moves forward, and an empty
// optional means that refusal_ holds the reason.
class Evaluator {
 public:
  explicit Evaluator(Args words) : words_(words) {}

  // An empty value comes only with a refusal, so the refusal must be tested before the value is
  // dereferenced. The position is not reset, so an Evaluator serves for one run.
  std::variant<Value, Refusal> Run() {
    std::optional<Value> value = Or();
    if (refusal_) {
      return *refusal_;
    }
    // Words left over after a complete expression are an error, as the second one in "1 2".
    if (at_ < words_.size()) {
      return Refusal{"syntax error: unexpected argument '" + words_[at_] + "'"};
    }
    return *value;
  }

 private:
  bool Next(std::string_view word) {
    if (at_ < words_.size() && words_[at_] == word) {
      ++at_;
      return true;
    }
    return false;
  }

  // Keeps the first refusal and returns an empty optional, so that callers can record the reason
  // and leave in one statement.
  std::optional<Value> Refuse(std::string message, int status = 2) {
    if (!refusal_) {
      refusal_ = Refusal{std::move(message), status};
    }
    return std::nullopt;
  }

  // The operand after an operator; a refusal names the operator when there is none.
  std::optional<Value> Operand(const std::function<std::optional<Value>()>& level,
                               const std::string& after) {
    if (at_ >= words_.size()) {
      return Refuse("syntax error: missing argument after '" + after + "'");
    }
    return level();
  }

  std::optional<Value> Or() {
    std::optional<Value> left = And();
    while (left && Next("|")) {
      std::optional<Value> right = Operand([&] { return And(); }, "|");
      if (!right) {
        return std::nullopt;
      }
      // The result is the left value unless it is null, then the right one, and "0" when both are
      // null, even if both are empty texts.
      if (left->Null()) {
        left = right->Null() ? Value{"0"} : *right;
      }
    }
    return left;
  }

  std::optional<Value> And() {
    std::optional<Value> left = Comparison();
    while (left && Next("&")) {
      std::optional<Value> right = Operand([&] { return Comparison(); }, "&");
      if (!right) {
        return std::nullopt;
      }
      // When neither side is null the left value itself stays as the result, not a 1.
      if (left->Null() || right->Null()) {
        left = Value{"0"};
      }
    }
    return left;
  }

  std::optional<Value> Comparison() {
    std::optional<Value> left = Sum();
    static constexpr std::string_view kOperators[] = {"=", "==", "!=", "<", "<=", ">", ">="};
    while (left && at_ < words_.size() &&
           std::ranges::find(kOperators, std::string_view(words_[at_])) != std::end(kOperators)) {
      const std::string op = words_[at_++];
      std::optional<Value> right = Operand([&] { return Sum(); }, op);
      if (!right) {
        return std::nullopt;
      }
      int order = 0;
      // Compares as numbers only if both sides are integers, otherwise as bytes: 10 < 9 is false,
      // but 10 < 9a is true because '1' sorts before '9'.
      if (left->Integer() && right->Integer()) {
        order = *left->Integer() < *right->Integer() ? -1 : *left->Integer() > *right->Integer();
      } else {
        order = left->text.compare(right->text);
        order = order < 0 ? -1 : order > 0;
      }
      const bool holds = op == "=" || op == "==" ? order == 0
                         : op == "!="            ? order != 0
                         : op == "<"             ? order < 0
                         : op == "<="            ? order <= 0
                         : op == ">"             ? order > 0
                                                 : order >= 0;
      // The result is an operand for the next comparison: 3 > 2 > 1 becomes 1 > 1, which gives 0.
      left = Value{holds ? "1" : "0"};
    }
    return left;
  }

  std::optional<Value> Arithmetic(const Value& left, const std::string& op, const Value& right) {
    const std::optional<long long> a = left.Integer();
    const std::optional<long long> b = right.Integer();
    if (!a || !b) {
      return Refuse("non-integer argument", 2);
    }
    long long result = 0;
    bool overflow = false;
    if (op == "+") {
      overflow = __builtin_add_overflow(*a, *b, &result);
    } else if (op == "-") {
      overflow = __builtin_sub_overflow(*a, *b, &result);
    } else if (op == "*") {
      overflow = __builtin_mul_overflow(*a, *b, &result);
    } else {
      if (*b == 0) {
        return Refuse("division by zero", 2);
      }
      // The lowest value divided by -1 does not fit in a long long, and the language leaves both /
      // and % undefined for that pair, so neither is computed.
      overflow = *a == std::numeric_limits<long long>::min() && *b == -1;
      // Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
      result = overflow ? 0 : op == "/" ? *a / *b : *a % *b;
    }
    if (overflow) {
      return Refuse("result too large", 3);
    }
    return Value{std::to_string(result)};
  }

  std::optional<Value> Sum() {
    std::optional<Value> left = Product();
    while (left && at_ < words_.size() && (words_[at_] == "+" || words_[at_] == "-")) {
      const std::string op = words_[at_++];
      std::optional<Value> right = Operand([&] { return Product(); }, op);
      // A refusal on either step leaves left empty, which ends the loop and passes it up.
      left = right ? Arithmetic(*left, op, *right) : std::nullopt;
    }
    return left;
  }

  std::optional<Value> Product() {
    std::optional<Value> left = MatchLevel();
    while (left && at_ < words_.size() &&
           (words_[at_] == "*" || words_[at_] == "/" || words_[at_] == "%")) {
      const std::string op = words_[at_++];
      std::optional<Value> right = Operand([&] { return MatchLevel(); }, op);
      left = right ? Arithmetic(*left, op, *right) : std::nullopt;
    }
    return left;
  }

  // STRING : REGEX, anchored at the start: the first group, or the length matched.
  std::optional<Value> Match(const Value& text, const Value& regex) {
    Result<Pattern> pattern = Pattern::Compile(regex.text, 0);
    if (!pattern) {
      return Refuse(pattern.error().Message(), 2);
    }
    std::vector<regmatch_t> groups;
    // The anchoring is done by looking at where the match begins: "abc" : "b" matches at offset 1
    // and so counts as not found.
    const bool found = pattern->Match(text.text, 0, groups, false) && groups[0].rm_so == 0;
    // Decides the kind of result, also for a failed match: an empty text with a group, "0"
    // without. On "abc123", "[a-z]*" gives 3 and "\([a-z]*\)" gives abc.
    const bool grouped = regex.text.contains("\\(");
    if (!found) {
      return Value{grouped ? "" : "0"};
    }
    if (grouped) {
      return Value{groups[1].rm_so < 0
                       ? ""
                       : text.text.substr(static_cast<size_t>(groups[1].rm_so),
                                          static_cast<size_t>(groups[1].rm_eo - groups[1].rm_so))};
    }
    // The match starts at 0, so its end offset is its length in bytes.
    return Value{std::to_string(groups[0].rm_eo)};
  }

  // Binds tighter than arithmetic: abc : a.* + 1 is 3 + 1 = 4.
  std::optional<Value> MatchLevel() {
    std::optional<Value> left = Primary();
    while (left && Next(":")) {
      std::optional<Value> right = Operand([&] { return Primary(); }, ":");
      left = right ? Match(*left, *right) : std::nullopt;
    }
    return left;
  }

  // Takes a keyword's argument as a raw word, without evaluating it, so "length (" gives 1.
  // Callers have already stepped past the keyword, so a previous word exists for the message.
  std::optional<Value> Word() {
    if (at_ >= words_.size()) {
      return Refuse("syntax error: missing argument after '" + words_[at_ - 1] + "'");
    }
    // "+" makes the next word a string, whatever it is.
    if (words_[at_] == "+" && at_ + 1 < words_.size()) {
      ++at_;
    }
    return Value{words_[at_++]};
  }

  std::optional<Value> Primary() {
    if (at_ >= words_.size()) {
      return Refuse(at_ == 0 ? "missing operand"
                             : "syntax error: missing argument after '" + words_[at_ - 1] + "'");
    }
    const std::string& word = words_[at_];
    if (word == "(") {
      ++at_;
      // Parentheses start again at the loosest level, so any expression may stand inside.
      std::optional<Value> inner = Or();
      if (inner && !Next(")")) {
        return Refuse(at_ < words_.size()
                          ? "syntax error: expecting ')' instead of '" + words_[at_] + "'"
                          : "syntax error: expecting ')' after '" + words_[at_ - 1] + "'");
      }
      return inner;
    }
    if (word == "+" && at_ + 1 < words_.size()) {
      ++at_;
      return Value{words_[at_++]};
    }
    // This and the keywords below count only when enough words follow; otherwise the word is an
    // ordinary string, and "length" alone evaluates to itself.
    if (word == "length" && at_ + 1 < words_.size()) {
      ++at_;
      std::optional<Value> text = Word();
      return text ? std::optional(Value{std::to_string(text->text.size())}) : std::nullopt;
    }
    if (word == "match" && at_ + 2 < words_.size()) {
      ++at_;
      std::optional<Value> text = Word();
      std::optional<Value> regex = text ? Word() : std::nullopt;
      return regex ? Match(*text, *regex) : std::nullopt;
    }
    if (word == "index" && at_ + 2 < words_.size()) {
      ++at_;
      std::optional<Value> text = Word();
      std::optional<Value> characters = text ? Word() : std::nullopt;
      if (!characters) {
        return std::nullopt;
      }
      // Finds the first place in the text that holds any of the characters, counted from 1: index
      // abcdef dc gives 3, for the c.
      const size_t found = text->text.find_first_of(characters->text);
      return Value{found == std::string::npos ? "0" : std::to_string(found + 1)};
    }
    if (word == "substr" && at_ + 3 < words_.size()) {
      ++at_;
      std::optional<Value> text = Word();
      std::optional<Value> position = text ? Word() : std::nullopt;
      std::optional<Value> length = position ? Word() : std::nullopt;
      if (!length) {
        return std::nullopt;
      }
      const std::optional<long long> from = position->Integer();
      const std::optional<long long> count = length->Integer();
      // The signs are checked before the casts to size_t, where a negative number would become
      // huge. A count past the end is cut by substr: substr hello 2 3 gives ell.
      if (!from || !count || *from < 1 || *count < 1 ||
          static_cast<size_t>(*from) > text->text.size()) {
        return Value{""};
      }
      return Value{text->text.substr(static_cast<size_t>(*from - 1), static_cast<size_t>(*count))};
    }
    if (word == ")") {
      return Refuse("syntax error: unexpected ')'");
    }
    // Anything else is a string, even an operator that stands where a value is due.
    ++at_;
    return Value{word};
  }

  Args words_;
  // The index of the next unread word.
  size_t at_ = 0;
  std::optional<Refusal> refusal_;
};

}  // namespace

int Expr(BuiltinContext& context, Args argv) {
  Args words = argv.subspan(1);
  // Only the first "--" is dropped; a later one is an ordinary word.
  if (!words.empty() && words[0] == "--") {
    words = words.subspan(1);
  }
  if (words.empty()) {
    Complain(context, "expr", "missing operand");
    PrintErr(context, "Try 'expr --help' for more information.\n");
    return 2;
  }
  const std::variant<Value, Refusal> result = Evaluator(words).Run();
  if (const auto* refusal = std::get_if<Refusal>(&result)) {
    return Complain(context, "expr", refusal->message, refusal->status);
  }
  const Value& value = std::get<Value>(result);
  if (!PrintOut(context, value.text + "\n")) {
    return 3;
  }
  // The status tells about the value, not about success: a printed 0 or empty line returns 1.
  return value.Null() ? 1 : 0;
}

}  // namespace mfs
