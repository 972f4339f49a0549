// Word expansion in the file mode: parameters, `...` and $(...) substitution of the shell's own
// commands, tilde, field splitting of unquoted results and pathname expansion (script/glob.cpp).
#include <charconv>
#include <functional>
#include <optional>

#include "base/fixed.h"
#include "script/eval.h"
#include "script/glob.h"

namespace mfs::script {
namespace {

bool IsFieldSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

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

// The fields of one word as its parts are added. Beside each field's text it keeps the field as
// a pattern (quoted characters escaped) for pathname expansion, which `expand` does for a field
// with an unquoted wildcard: its matches replace the field, no match leaves it as it is.
class Fields {
 public:
  using Expander = std::function<Result<std::vector<std::string>>(std::string_view pattern)>;
  Fields(std::vector<std::string>& out, Expander expand) : out_(out), expand_(std::move(expand)) {}

  void Append(std::string_view text, bool quoted) {
    for (const char c : text) {
      Add(c, quoted);
    }
    started_ = started_ || quoted || !text.empty();
  }
  // An unquoted expansion's value: blanks separate fields.
  void Split(std::string_view text) {
    for (const char c : text) {
      if (IsFieldSeparator(c)) {
        End();
      } else {
        Add(c, false);
        started_ = true;
      }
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
    End();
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
    if (started_) {
      Push();
    }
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
  Expander expand_;
  std::string current_;
  std::string pattern_;
  bool started_ = false;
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
  return op == "-" || op == "+" || op == "=";
}

}  // namespace

Result<std::vector<std::string>> Evaluator::ExpandFields(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& word : words) {
    if (IsQuotedAt(word)) {
      out.insert(out.end(), positional_->begin(), positional_->end());
      continue;
    }
    Fields fields(out, [this](std::string_view pattern) {
      return ExpandPathname(tree_, state_.cwd, pattern);
    });
    for (const WordPart& part : word.parts) {
      if (part.kind == PartKind::kLiteral) {
        fields.Append(part.text, part.quoted);
        continue;
      }
      if (part.kind == PartKind::kParameter && part.text == "@" && part.op.empty() && part.quoted) {
        fields.Separate(*positional_);
        continue;
      }
      auto value = ExpandParts({part});
      if (!value) {
        return Fail(value.error());
      }
      if (part.quoted || part.kind == PartKind::kTilde) {
        fields.Append(*value, true);
      } else {
        fields.Split(*value);
      }
    }
    if (Status finished = fields.Finish(); !finished) {
      return Fail(finished.error());
    }
  }
  return out;
}

Result<std::string> Evaluator::ExpandText(const Word& word) {
  return ExpandParts(word.parts);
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
    }
  }
  return text;
}

Result<SharedText> Evaluator::ParameterValue(const WordPart& part, bool& set) {
  const std::string& name = part.text;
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
  } else if (name == "@" || name == "*") {
    value = Join(*positional_);
  } else if (name == "$") {
    value = std::to_string(shells_.back().process->Pid());
  } else if (name == "-") {
    value = "i";
  } else if (name == "!") {
    set = false;
  } else if (const auto found = state_.variables.find(name); found != state_.variables.end()) {
    value = found->second;
  } else {
    set = false;
  }
  const std::string& op = part.op;
  if (op.empty()) {
    return value;
  }
  if (op == "#") {
    return std::to_string(value.size());
  }
  const bool present = IsSetTest(op) ? set : set && !value.empty();
  const bool usesWord = (op.back() == '+') == present;
  if (!usesWord) {
    return op.back() == '+' ? SharedText() : value;
  }
  auto word = part.argument.empty() ? Result<std::string>("") : ExpandText(part.argument[0]);
  if (!word) {
    return Fail(word.error());
  }
  SharedText text(std::move(*word));
  if (op.back() == '=') {
    state_.variables[name] = text;
  }
  return text;
}

// The command's output without its trailing line feeds; it runs in a copy of the session's state.
Result<std::string> Evaluator::Substitute(const Node& command) {
  const ShellState saved = state_;
  const auto functions = functions_;
  const auto positional = positional_;
  const HeldCopy held(*this, saved, positional);
  if (auto fits = WithinBudget(0); !fits) {
    return Fail(fits.error());
  }
  BoundedOutput output(kMaxSubstitutionBytes);
  NullOutput noErrors;
  EmptyReader noInput;
  const int status = Eval(command, Streams{&noInput, &output, errors_ ? errors_ : &noErrors});
  state_ = saved;
  functions_ = functions;
  positional_ = positional;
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
