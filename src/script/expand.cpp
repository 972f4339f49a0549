// Word expansion in the file mode: parameters (script/parameters.cpp), `...` and $(...)
// substitution of the shell's own commands, tilde, field splitting of unquoted results by IFS and
// pathname expansion (script/glob.cpp).
#include <functional>
#include <optional>

#include "base/fixed.h"
#include "script/eval.h"
#include "script/glob.h"

namespace mfs::script {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

constexpr std::string_view kDefaultIfs = " \t\n";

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
  Streams inner{&noInput, &output, errors_ ? errors_ : &noErrors};
  if (around_ != nullptr) {
    inner.outs = around_->outs;  // descriptors 3-9 go with the command into its substitutions
    inner.ins = around_->ins;
  }
  const int status = Eval(command, inner);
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
