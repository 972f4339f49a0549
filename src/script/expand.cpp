// Word expansion in the file mode: parameters, `...` and $(...) substitution of the shell's own
// commands, tilde, field splitting of unquoted results and pathname expansion (script/glob.cpp).
#include <fnmatch.h>

#include <charconv>
#include <functional>
#include <optional>

#include "base/fixed.h"
#include "script/arithmetic.h"
#include "script/eval.h"
#include "script/glob.h"

namespace mfs::script {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

constexpr std::string_view kDefaultIfs = " \t\n";

std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    joined += (i > 0 ? " " : "");
    joined += words[i];
  }
  return joined;
}

// A character that pathname expansion takes as a wildcard unless it was quoted.
bool IsGlobSpecial(char c) {
  return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
}

std::string Escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (IsGlobSpecial(c)) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

// The fields of one word as its parts are added. Beside each field's text it keeps the field as
// a pattern (quoted characters escaped) for pathname expansion, which `expand` does for a field
// with an unquoted wildcard: its matches replace the field, no match leaves it as it is.
class Fields {
 public:
  using Expander = std::function<Result<std::vector<std::string>>(std::string_view pattern)>;
  Fields(std::vector<std::string>& out, std::string_view ifs, Expander expand)
      : out_(out), ifs_(ifs), expand_(std::move(expand)) {}

  void Append(std::string_view text, bool quoted) {
    for (const char c : text) {
      Add(c, quoted);
    }
    if (quoted || !text.empty()) {
      started_ = true;
      afterBlank_ = false;
    }
  }
  // An unquoted expansion's value, split at the characters of IFS: blanks among them separate
  // fields and are never fields themselves, every other one ends a field, empty or not.
  void Split(std::string_view text) {
    if (ifs_.empty()) {
      Append(text, false);
      return;
    }
    for (const char c : text) {
      if (ifs_.find(c) == std::string_view::npos) {
        Add(c, false);
        started_ = true;
        afterBlank_ = false;
      } else if (IsBlank(c)) {
        if (started_) {
          End();
          afterBlank_ = true;
        }
      } else {
        if (started_ || !afterBlank_) {
          started_ = true;
          End();
        }
        afterBlank_ = false;
      }
    }
  }
  // Where one positional parameter of unquoted $@ or $* ends and the next begins.
  void Break() {
    if (started_) {
      End();
    }
  }
  // "$@": every value a field of its own, the first and last joined to the text around them.
  void Separate(const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        End();
      }
      Append(values[i], true);
    }
  }
  // Ends the word; the first failure of an expansion.
  Status Finish() {
    if (started_) {
      End();
    }
    return failure_ ? Status(Fail(*failure_)) : Status();
  }

 private:
  void Add(char c, bool quoted) {
    current_ += c;
    if (quoted && IsGlobSpecial(c)) {
      pattern_ += '\\';
    }
    pattern_ += c;
    glob_ = glob_ || (!quoted && (c == '*' || c == '?' || c == '['));
  }
  void End() {
    Push();
    current_.clear();
    pattern_.clear();
    started_ = false;
    glob_ = false;
  }
  void Push() {
    if (glob_ && !failure_ && HasGlobCharacters(pattern_)) {
      Result<std::vector<std::string>> names = expand_(pattern_);
      if (!names) {
        failure_ = names.error();
      } else if (!names->empty()) {
        out_.insert(out_.end(), names->begin(), names->end());
        return;
      }
    }
    out_.push_back(current_);
  }

  std::vector<std::string>& out_;
  std::string_view ifs_;
  Expander expand_;
  std::string current_;
  std::string pattern_;
  bool started_ = false;
  bool afterBlank_ = false;  // the last field ended at a blank of IFS
  bool glob_ = false;
  std::optional<Error> failure_;
};

// "$@" alone: no field at all when there are no positional parameters.
bool IsQuotedAt(const Word& word) {
  const auto& parts = word.parts;
  return parts.size() == 2 && parts[0].kind == PartKind::kLiteral && parts[0].quoted &&
         parts[0].text.empty() && parts[1].kind == PartKind::kParameter && parts[1].quoted &&
         parts[1].text == "@" && parts[1].op.empty();
}

bool IsSetTest(std::string_view op) {
  return op == "-" || op == "+" || op == "=" || op == "?";
}

bool IsRemoval(std::string_view op) {
  return op == "#" || op == "##" || op == "%" || op == "%%";
}

// The value without the shortest or longest prefix (# ##) or suffix (% %%) that matches.
std::string Remove(const std::string& value, const std::string& pattern, std::string_view op) {
  const auto matches = [&](size_t from, size_t length) {
    return fnmatch(pattern.c_str(), value.substr(from, length).c_str(), 0) == 0;
  };
  const size_t n = value.size();
  if (op == "#") {
    for (size_t i = 0; i <= n; ++i) {
      if (matches(0, i))
        return value.substr(i);
    }
  } else if (op == "##") {
    for (size_t i = n + 1; i-- > 0;) {
      if (matches(0, i))
        return value.substr(i);
    }
  } else if (op == "%") {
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

std::string Evaluator::Ifs() const {
  const auto found = state_.variables.find("IFS");
  return found == state_.variables.end() ? std::string(kDefaultIfs) : found->second.str();
}

Result<std::vector<std::string>> Evaluator::ExpandFields(const std::vector<Word>& words) {
  std::vector<std::string> out;
  const std::string ifs = Ifs();
  for (const Word& word : words) {
    if (IsQuotedAt(word)) {
      out.insert(out.end(), positional_->begin(), positional_->end());
      continue;
    }
    Fields fields(out, ifs, [this](std::string_view pattern) -> Result<std::vector<std::string>> {
      if (language_.options.noglob) {
        return std::vector<std::string>();
      }
      return ExpandPathname(tree_, state_.cwd, pattern);
    });
    for (const WordPart& part : word.parts) {
      if (auto added = AddPart(fields, part, part.quoted); !added) {
        return Fail(added.error());
      }
    }
    if (Status finished = fields.Finish(); !finished) {
      return Fail(finished.error());
    }
  }
  return out;
}

template <class FieldsOfWord>
Status Evaluator::AddPart(FieldsOfWord& fields, const WordPart& part, bool quoted) {
  switch (part.kind) {
    case PartKind::kLiteral:
      fields.Append(part.text, quoted);
      return {};
    case PartKind::kTilde: {
      auto home = ExpandParts({part});
      if (!home) {
        return Fail(home.error());
      }
      fields.Append(*home, true);
      return {};
    }
    case PartKind::kParameter: {
      if ((part.text == "@" || part.text == "*") && part.op.empty()) {
        if (quoted && part.text == "@") {
          fields.Separate(*positional_);
        } else if (quoted) {
          fields.Append(JoinedPositional(), true);
        } else {
          for (size_t i = 0; i < positional_->size(); ++i) {
            if (i > 0) {
              fields.Break();
            }
            fields.Split((*positional_)[i]);
          }
        }
        return {};
      }
      auto value = OperatorValue(part);
      if (!value) {
        return Fail(value.error());
      }
      if (value->word != nullptr) {
        for (const WordPart& inner : value->word->parts) {
          if (auto added = AddPart(fields, inner, quoted || inner.quoted); !added) {
            return added;
          }
        }
        return {};
      }
      if (quoted) {
        fields.Append(value->value.str(), true);
      } else {
        fields.Split(value->value.str());
      }
      return {};
    }
    case PartKind::kCommand:
    case PartKind::kArithmetic: {
      auto value = ExpandParts({part});
      if (!value) {
        return Fail(value.error());
      }
      if (quoted) {
        fields.Append(*value, true);
      } else {
        fields.Split(*value);
      }
      return {};
    }
  }
  return {};
}

std::string Evaluator::JoinedPositional() const {
  const std::string ifs = Ifs();
  std::string joined;
  for (size_t i = 0; i < positional_->size(); ++i) {
    if (i > 0 && !ifs.empty()) {
      joined += ifs[0];
    }
    joined += (*positional_)[i];
  }
  return joined;
}

Result<std::string> Evaluator::ExpandText(const Word& word) {
  return ExpandParts(word.parts);
}

Result<std::string> Evaluator::ExpandPattern(const std::vector<WordPart>& parts) {
  std::string pattern;
  for (const WordPart& part : parts) {
    if (part.kind == PartKind::kLiteral) {
      pattern += part.quoted ? Escaped(part.text) : part.text;
      continue;
    }
    if (part.kind == PartKind::kParameter && part.op != "" && !part.argument.empty() &&
        !part.quoted) {
      // ${v:-WORD} in a pattern: the word's own quoting decides.
      auto value = OperatorValue(part);
      if (!value) {
        return Fail(value.error());
      }
      if (value->word != nullptr) {
        auto inner = ExpandPattern(value->word->parts);
        if (!inner) {
          return inner;
        }
        pattern += *inner;
        continue;
      }
      pattern += value->value.str();
      continue;
    }
    auto value = ExpandParts({part});
    if (!value) {
      return value;
    }
    pattern += part.quoted ? Escaped(*value) : *value;
  }
  return pattern;
}

Result<std::string> Evaluator::ExpandParts(const std::vector<WordPart>& parts) {
  std::string text;
  for (const WordPart& part : parts) {
    switch (part.kind) {
      case PartKind::kLiteral:
        text += part.text;
        break;
      case PartKind::kTilde: {
        // $HOME for ~, the session user's home for its name, root's for root; no other user
        // exists, so ~name stays as it is.
        const auto home = state_.variables.find("HOME");
        if (part.text.empty()) {
          text +=
              home != state_.variables.end() ? home->second.str() : std::string(fixed::kHomeFolder);
        } else if (part.text == fixed::kUserName) {
          text += fixed::kHomeFolder;
        } else if (part.text == "root") {
          text += "/root";
        } else {
          text += "~" + part.text;
        }
        break;
      }
      case PartKind::kParameter: {
        bool set = false;
        auto value = ParameterValue(part, set);
        if (!value) {
          return Fail(value.error());
        }
        if (auto fits = WithinBudget(text.size() + value->size()); !fits) {
          return Fail(fits.error());
        }
        text += value->str();
        break;
      }
      case PartKind::kCommand: {
        auto output = Substitute(*part.command);
        if (!output) {
          return output;
        }
        if (auto fits = WithinBudget(text.size() + output->size()); !fits) {
          return Fail(fits.error());
        }
        text += *output;
        break;
      }
      case PartKind::kArithmetic: {
        auto value = Arithmetic(part);
        if (!value) {
          return Fail(value.error());
        }
        text += std::to_string(*value);
        break;
      }
    }
  }
  return text;
}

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

Result<Evaluator::Operated> Evaluator::OperatorValue(const WordPart& part) {
  const std::string& name = part.text;
  bool set = false;
  auto raw = RawParameter(name, set);
  if (!raw) {
    return Fail(raw.error());
  }
  SharedText value = std::move(*raw);
  const std::string& op = part.op;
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
  const bool present = IsSetTest(op) ? set : set && !value.empty();
  const bool usesWord = (op.back() == '+') == present;
  if (!usesWord) {
    return Operated{op.back() == '+' ? SharedText() : value, nullptr};
  }
  if (op.back() == '-' || op.back() == '+') {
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

// The command's output without its trailing line feeds; it runs in a copy of the session's state.
Result<std::string> Evaluator::Substitute(const Node& command) {
  const ShellState saved = state_;
  const auto functions = functions_;
  const auto positional = positional_;
  const Language language = language_;
  const HeldCopy held(*this, saved, positional);
  if (auto fits = WithinBudget(0); !fits) {
    return Fail(fits.error());
  }
  BoundedOutput output(kMaxSubstitutionBytes);
  NullOutput noErrors;
  EmptyReader noInput;
  const size_t execMark = execFds_.size();
  const int status = Eval(command, Streams{&noInput, &output, errors_ ? errors_ : &noErrors});
  CloseExecFds(execMark);
  state_ = saved;
  functions_ = functions;
  positional_ = positional;
  language_ = language;
  ResumeAfterCopy();
  unwind_ = Unwind::kNone;
  substitutionStatus_ = status;
  if (output.Overflowed()) {
    return Fail("command substitution: output longer than " +
                std::to_string(kMaxSubstitutionBytes) + " bytes");
  }
  std::string& text = output.Text();
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return std::move(text);
}

}  // namespace mfs::script
