// test and [: the expressions of POSIX test over the file tree and the imitated names.
#include <charconv>
#include <functional>
#include <optional>
#include <string>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "filetree/permissions.h"

namespace mfs {
namespace {

using FileCheck = bool (*)(const FileInfo& info);

// The unary operators on a file: each answers from the file's attributes, those of a link's
// target but for -h and -L; a missing file is false for all of them.
constexpr std::pair<std::string_view, FileCheck> kFileChecks[] = {
    {"-e", [](const FileInfo&) { return true; }},
    {"-f", [](const FileInfo& i) { return i.type == FileType::kRegular; }},
    {"-d", [](const FileInfo& i) { return i.IsFolder(); }},
    {"-c", [](const FileInfo& i) { return i.type == FileType::kCharDevice; }},
    // The session's user owns every name: the owner's bits decide (filetree/permissions.h).
    {"-r", [](const FileInfo& i) { return tree::OwnerMay(i.mode, tree::Access::kRead); }},
    {"-w", [](const FileInfo& i) { return tree::OwnerMay(i.mode, tree::Access::kWrite); }},
    {"-x", [](const FileInfo& i) { return tree::OwnerMay(i.mode, tree::Access::kSearch); }},
    {"-s", [](const FileInfo& i) { return i.size > 0; }},
    {"-h", [](const FileInfo& i) { return i.IsLink(); }},
    {"-L", [](const FileInfo& i) { return i.IsLink(); }},
    {"-p", [](const FileInfo& i) { return i.type == FileType::kPipe; }},
    {"-S", [](const FileInfo&) { return false; }},
    {"-b", [](const FileInfo&) { return false; }},
};

using Comparison = std::function<bool(long long, long long)>;

// IsBinaryOperator reads this table too, so a row added here is at once recognised by the parser
// and carried out by Binary.
const std::pair<std::string_view, Comparison> kIntegerComparisons[] = {
    {"-eq", std::equal_to<long long>()}, {"-ne", std::not_equal_to<long long>()},
    {"-lt", std::less<long long>()},     {"-le", std::less_equal<long long>()},
    {"-gt", std::greater<long long>()},  {"-ge", std::greater_equal<long long>()},
};

// Returns a pointer to the row's value, or null when no row has the name. The cast at the end
// gives the null the same type as the other return, which the deduced return type requires.
template <class Table>
const auto* Find(const Table& table, std::string_view name) {
  for (const auto& row : table) {
    if (row.first == name) {
      return &row.second;
    }
  }
  return static_cast<decltype(&table[0].second)>(nullptr);
}

// -a and -o are left out on purpose of the grammar: And and Or consume them between primaries.
bool IsBinaryOperator(std::string_view word) {
  return word == "=" || word == "!=" || word == "-nt" || word == "-ot" ||
         Find(kIntegerComparisons, word) != nullptr;
}

// A recursive-descent evaluator: or-expressions of and-expressions of negations of primaries.
// A malformed expression or a non-integer operand sets `error`, which makes the status 2.
class Evaluator {
 public:
  // One object serves one expression, as the position and the error are not reset.
  Evaluator(BuiltinContext& context, Args words) : context_(context), words_(words) {}

  // No value means that the complaint has been printed already. An empty expression is false, not
  // an error.
  std::optional<bool> Run() {
    if (words_.empty()) {
      return false;
    }
    const bool result = Or();
    if (!error_.empty()) {
      return Failed();
    }
    // Words left over mean that no rule could take them: "a b" stops after "a", at position 1 of
    // 2.
    if (at_ != words_.size()) {
      Complain(context_, "test", "unexpected operator");
      return std::nullopt;
    }
    return result;
  }

 private:
  std::optional<bool> Failed() {
    Complain(context_, "test", error_);
    return std::nullopt;
  }

  // Must hold for n = ahead + 1 before Peek(ahead), which does no check of its own.
  bool Remaining(size_t n) const { return at_ + n <= words_.size(); }
  const std::string& Peek(size_t ahead = 0) const { return words_[at_ + ahead]; }

  bool Or() {
    bool result = And();
    while (error_.empty() && Remaining(1) && Peek() == "-o") {
      ++at_;
      // And() stands on the left so that it runs even when the result is already true. Its words
      // must be consumed, or the position would stay on the right operand and Run would report a
      // leftover.
      result = And() || result;
    }
    return result;
  }

  bool And() {
    bool result = Not();
    while (error_.empty() && Remaining(1) && Peek() == "-a") {
      ++at_;
      // Not() comes first for the same reason. Since Or calls And for its operands, -a binds
      // tighter than -o.
      result = Not() && result;
    }
    return result;
  }

  // Negation covers a whole primary, so "! a = b" negates the comparison. Calling itself lets "! !
  // a" cancel out.
  bool Not() {
    // "!" followed by nothing is the string "!" (non-empty); "! =" compares.
    if (Remaining(2) && Peek() == "!" && !(Remaining(3) && IsBinaryOperator(Peek(1)))) {
      ++at_;
      return !Not();
    }
    return Primary();
  }

  bool Primary() {
    if (!Remaining(1)) {
      error_ = "argument expected";
      return false;
    }
    if (Remaining(3) && IsBinaryOperator(Peek(1))) {
      const std::string& left = Peek();
      const std::string& op = Peek(1);
      const std::string& right = Peek(2);
      at_ += 3;
      return Binary(left, op, right);
    }
    if (Peek() == "(" && Remaining(3)) {
      ++at_;
      const bool inner = Or();
      if (!Remaining(1) || Peek() != ")") {
        error_ = "closing paren expected";
        return false;
      }
      ++at_;
      return inner;
    }
    if (Remaining(2)) {
      const std::string& op = Peek();
      if (const FileCheck* check = Find(kFileChecks, op); check != nullptr) {
        at_ += 2;
        const std::string path = Resolve(context_, words_[at_ - 1]);
        const Result<FileInfo> info = op == "-h" || op == "-L"
                                          ? LookUp(context_.tree, path)
                                          : LookUpFollowing(context_.tree, path);
        return info.has_value() && (*check)(*info);
      }
      if (op == "-n" || op == "-z") {
        at_ += 2;
        return words_[at_ - 1].empty() == (op == "-z");
      }
    }
    return !words_[at_++].empty();
  }

  // Expects an operator that IsBinaryOperator accepts; the last line dereferences the table entry
  // without a null check.
  bool Binary(const std::string& left, const std::string& op, const std::string& right) {
    if (op == "=" || op == "!=") {
      return (left == right) == (op == "=");
    }
    if (op == "-nt" || op == "-ot") {
      // "a -ot b" is answered as "b -nt a" by swapping the operands.
      return Newer(op == "-nt" ? left : right, op == "-nt" ? right : left);
    }
    const std::optional<long long> a = Integer(left);
    const std::optional<long long> b = Integer(right);
    if (!a || !b) {
      // Integer has set the error by now, so Run discards this false and the status becomes 2.
      return false;
    }
    return (*Find(kIntegerComparisons, op))(*a, *b);
  }

  // True when `a` exists and `b` does not, or `a` was modified later than `b`.
  bool Newer(const std::string& a, const std::string& b) {
    const Result<FileInfo> first = LookUpFollowing(context_.tree, Resolve(context_, a));
    const Result<FileInfo> second = LookUpFollowing(context_.tree, Resolve(context_, b));
    if (!first) {
      return false;
    }
    return !second || first->mtime > second->mtime;
  }

  // Leading blanks and a plus sign are removed first because std::from_chars accepts neither; it
  // reads a minus sign itself.
  std::optional<long long> Integer(const std::string& word) {
    std::string_view digits = word;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
      digits.remove_prefix(1);
    }
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole word must be used up, so "3x" is refused, and so is a number too large for long
    // long.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      error_ = "illegal number: " + word;
      return std::nullopt;
    }
    return value;
  }

  BuiltinContext& context_;
  Args words_;
  // The index of the next unread word; parsing only moves it forward.
  size_t at_ = 0;
  // Empty as long as no error was met; the loops in Or and And stop once it is set.
  std::string error_;
};

// Turns the answer into an exit status, where 0 means true, 1 false and 2 an error.
int Evaluate(BuiltinContext& context, Args words) {
  const std::optional<bool> result = Evaluator(context, words).Run();
  if (!result) {
    return 2;
  }
  return *result ? 0 : 1;
}

}  // namespace

int Test(BuiltinContext& context, Args argv) {
  return Evaluate(context, argv.subspan(1));
}

int Bracket(BuiltinContext& context, Args argv) {
  // The size is tested first so that a lone "[" is refused and the length argv.size() - 2 below
  // cannot wrap. "[ ]" passes with no words in between and gives status 1.
  if (argv.size() < 2 || argv.back() != "]") {
    return Complain(context, "[", "missing ]", 2);
  }
  return Evaluate(context, argv.subspan(1, argv.size() - 2));
}

}  // namespace mfs
