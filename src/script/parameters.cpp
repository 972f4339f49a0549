// Parameters and their operators: the special parameters, ${NAME OP WORD} (defaults,
// assignments, errors, alternatives, the removal of a prefix or suffix, the length), and
// arithmetic expansion's variables.
#include <fnmatch.h>

#include <charconv>

#include "script/arithmetic.h"
#include "script/eval.h"

namespace mfs::script {
namespace {

// An empty word keeps its separator: "a", "" and "b" give "a", two spaces, "b". No words give an
// empty string.
std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    joined += (i > 0 ? " " : "");
    joined += words[i];
  }
  return joined;
}

// Without a colon these operators ask only whether the parameter is set. The colon forms fail this
// test, and OperatorValue then treats an empty value like an unset one.
bool IsSetTest(std::string_view op) {
  return op == "-" || op == "+" || op == "=" || op == "?";
}

bool IsRemoval(std::string_view op) {
  return op == "#" || op == "##" || op == "%" || op == "%%";
}

// The value without the shortest or longest prefix (# ##) or suffix (% %%) that matches.
std::string Remove(const std::string& value, const std::string& pattern, std::string_view op) {
  // The pattern must match the whole piece, not just occur in it. With no flags given, * also
  // matches slashes and a leading period.
  const auto matches = [&](size_t from, size_t length) {
    return fnmatch(pattern.c_str(), value.substr(from, length).c_str(), 0) == 0;
  };
  const size_t n = value.size();
  // Lengths grow from 0, so the first match is the shortest: "a.b.c" with pattern "*." matches at
  // i = 2 and leaves "b.c".
  if (op == "#") {
    for (size_t i = 0; i <= n; ++i) {
      if (matches(0, i))
        return value.substr(i);
    }
  } else if (op == "##") {
    // The decrement sits in the test so that the unsigned index reaches 0 without wrapping inside
    // the body. "a.b.c" with "*." fails at 5, matches "a.b." at 4 and leaves "c".
    for (size_t i = n + 1; i-- > 0;) {
      if (matches(0, i))
        return value.substr(i);
    }
  } else if (op == "%") {
    // Here i is where the suffix starts, so counting down tries short suffixes first: "a.b.c" with
    // ".*" matches at i = 3 and leaves "a.b". The longest form below counts up, matches at i = 1
    // and leaves "a".
    for (size_t i = n + 1; i-- > 0;) {
      if (matches(i, n - i))
        return value.substr(0, i);
    }
  } else {
    for (size_t i = 0; i <= n; ++i) {
      if (matches(i, n - i))
        return value.substr(0, i);
    }
  }
  return value;
}
}  // namespace

// The expression is expanded as text first; names still in it are then looked up through the
// callbacks while it is evaluated. Assignments go through Assign, as those of ${NAME=WORD} do.
Result<int64_t> Evaluator::Arithmetic(const WordPart& part) {
  auto expression = ExpandText(part.argument[0]);
  if (!expression) {
    return Fail(expression.error());
  }
  const ArithmeticVariables variables{
      .get = [this](const std::string& name) -> std::optional<std::string> {
        const auto found = state_.variables.find(name);
        if (found == state_.variables.end()) {
          return std::nullopt;
        }
        return found->second.str();
      },
      .set = [this](const std::string& name, std::string value) { return Assign(name, value); },
  };
  return EvaluateArithmetic(*expression, variables);
}

Result<SharedText> Evaluator::RawParameter(const std::string& name, bool& set) const {
  SharedText value;
  set = true;
  unsigned index = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
  // Only a name that is a number to its last character is positional. One too large for unsigned
  // fails the conversion and ends as an unset variable. With two arguments, 2 reads index 1, 3 is
  // unset and 0 is always set.
  if (ec == std::errc() && end == name.data() + name.size()) {
    set = index == 0 || index <= positional_->size();
    value = index == 0 ? "sh" : set ? (*positional_)[index - 1] : std::string();
  } else if (name == "#") {
    value = std::to_string(positional_->size());
  } else if (name == "?") {
    value = std::to_string(state_.lastStatus);
  } else if (name == "@") {
    value = Join(*positional_);
  } else if (name == "*") {
    value = JoinedPositional();
  } else if (name == "$") {
    value = std::to_string(shells_.back().process->Pid());
  } else if (name == "-") {
    value = language_.options.Flags(shells_.back().interactive);
  } else if (name == "!") {
    set = lastJob_ != 0;
    value = set ? std::to_string(lastJob_) : std::string();
  } else if (const auto found = state_.variables.find(name); found != state_.variables.end()) {
    value = found->second;
  } else {
    set = false;
  }
  return value;
}

// The result is either a finished value with a null word, or a word that the caller still has to
// expand, which happens for the - and + forms.
Result<Evaluator::Operated> Evaluator::OperatorValue(const WordPart& part) {
  const std::string& name = part.text;
  bool set = false;
  auto raw = RawParameter(name, set);
  if (!raw) {
    return Fail(raw.error());
  }
  SharedText value = std::move(*raw);
  const std::string& op = part.op;
  // The operators - + = ? are left out because they deal with an unset parameter themselves, so
  // set -u must not fail before they do.
  if (!set && language_.options.nounset && name != "@" && name != "*" &&
      (op.empty() || op == "length" || IsRemoval(op))) {
    return Fail(Error(name + ": parameter not set"));
  }
  if (op.empty()) {
    return Operated{value, nullptr};
  }
  if (op == "length") {
    return Operated{SharedText(std::to_string(value.size())), nullptr};
  }
  const Word* word = part.argument.empty() ? nullptr : &part.argument[0];
  if (IsRemoval(op)) {
    auto pattern = word ? ExpandPattern(word->parts) : Result<std::string>("");
    if (!pattern) {
      return Fail(pattern.error());
    }
    return Operated{SharedText(Remove(value.str(), *pattern, op)), nullptr};
  }
  // For x set but empty, ${x-w} sees it as present and keeps the empty value, while ${x:-w} sees
  // it as absent and takes w. The + forms take the word on presence and the others on absence,
  // hence the comparison.
  const bool present = IsSetTest(op) ? set : set && !value.empty();
  const bool usesWord = (op.back() == '+') == present;
  if (!usesWord) {
    return Operated{op.back() == '+' ? SharedText() : value, nullptr};
  }
  if (op.back() == '-' || op.back() == '+') {
    // Static because the result carries a pointer to it past this call. A null pointer would tell
    // the caller that the value is finished.
    static const Word kEmpty;
    return Operated{SharedText(), word ? word : &kEmpty};
  }
  auto text = word ? ExpandText(*word) : Result<std::string>("");
  if (!text) {
    return Fail(text.error());
  }
  if (op.back() == '?') {
    return Fail(Error(name + ": " + (text->empty() ? std::string("parameter not set") : *text)));
  }
  // The text is moved into the result only after Assign has used it.
  if (auto assigned = Assign(name, *text); !assigned) {
    return Fail(assigned.error());
  }
  return Operated{SharedText(std::move(*text)), nullptr};
}

Result<SharedText> Evaluator::ParameterValue(const WordPart& part, bool& set) {
  set = true;
  auto value = OperatorValue(part);
  if (!value) {
    return Fail(value.error());
  }
  if (value->word != nullptr) {
    auto text = ExpandText(*value->word);
    if (!text) {
      return Fail(text.error());
    }
    return SharedText(std::move(*text));
  }
  return std::move(value->value);
}
}  // namespace mfs::script
