#include "script/word_scanner.h"

#include <array>
#include <string>
#include <utility>

#include "script/lexer.h"
#include "script/parser.h"

namespace mfs::script {
namespace {

bool IsSpecialParameter(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' || c == '-' ||
         c == '0';
}

// How many later `)` a command substitution tries as its end.
constexpr int kMaxCloseTries = 8;

Error Unterminated() {
  return ErrIncomplete("Syntax error: Unterminated quoted string");
}

void AddLiteral(std::vector<WordPart>& parts, std::string_view text, bool quoted) {
  if (!parts.empty() && parts.back().kind == PartKind::kLiteral && parts.back().quoted == quoted) {
    parts.back().text += text;
    return;
  }
  WordPart part;
  part.quoted = quoted;
  part.text = std::string(text);
  parts.push_back(std::move(part));
}

}  // namespace

Result<std::vector<WordPart>> WordScanner::Word() {
  std::vector<WordPart> parts;
  if (auto tilde = Tilde(parts); !tilde) {
    return Fail(tilde.error());
  }
  while (pos_ < text_.size() && !IsMeta(text_[pos_])) {
    if (auto step = WordStep(parts, false); !step) {
      return Fail(step.error());
    }
  }
  return parts;
}

Result<std::vector<WordPart>> WordScanner::HeredocText() {
  std::vector<WordPart> parts;
  while (pos_ < text_.size()) {
    if (auto step = QuotedStep(parts, false); !step) {
      return Fail(step.error());
    }
  }
  return parts;
}

Status WordScanner::Tilde(std::vector<WordPart>& parts) {
  if (At(pos_) != '~') {
    return {};
  }
  size_t end = pos_ + 1;
  while (end < text_.size() && (IsNameChar(text_[end]) || text_[end] == '-' || text_[end] == '.')) {
    ++end;
  }
  if (end < text_.size() && text_[end] != '/' && !IsMeta(text_[end])) {
    return {};  // quoting or an expansion in the prefix: a literal ~
  }
  WordPart part;
  part.kind = PartKind::kTilde;
  part.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
  parts.push_back(std::move(part));
  pos_ = end;
  return {};
}

Status WordScanner::WordStep(std::vector<WordPart>& parts, bool quotedContext) {
  const char c = text_[pos_];
  switch (c) {
    case '\'': {
      const size_t end = text_.find('\'', pos_ + 1);
      if (end == std::string_view::npos) {
        return Fail(Unterminated());
      }
      // Even '' leaves a quoted part, so that it makes an (empty) word.
      AddLiteral(parts, text_.substr(pos_ + 1, end - pos_ - 1), true);
      pos_ = end + 1;
      return {};
    }
    case '"': {
      ++pos_;
      AddLiteral(parts, "", true);
      while (At(pos_) != '"') {
        if (pos_ >= text_.size()) {
          return Fail(Unterminated());
        }
        if (auto step = QuotedStep(parts, true); !step) {
          return step;
        }
      }
      ++pos_;
      return {};
    }
    case '\\':
      // A line feed after it joins the next line, which has to come first.
      if (pos_ + 1 >= text_.size() || (text_[pos_ + 1] == '\n' && pos_ + 2 >= text_.size())) {
        return Fail(ErrIncomplete("Syntax error: end of file unexpected"));
      }
      if (text_[pos_ + 1] != '\n') {
        AddLiteral(parts, text_.substr(pos_ + 1, 1), true);
      }
      pos_ += 2;
      return {};
    case '$':
      return Dollar(parts, quotedContext);
    case '`':
      return Backquote(parts, quotedContext, false);
    default:
      AddLiteral(parts, text_.substr(pos_, 1), quotedContext);
      ++pos_;
      return {};
  }
}

Status WordScanner::QuotedStep(std::vector<WordPart>& parts, bool closing) {
  const char c = text_[pos_];
  if (c == '\\') {
    const char next = At(pos_ + 1);
    if (pos_ + 1 >= text_.size()) {
      if (closing) {
        return Fail(Unterminated());
      }
      AddLiteral(parts, "\\", true);
      ++pos_;
      return {};
    }
    if (next == '\n') {
      pos_ += 2;
    } else if (next == '$' || next == '`' || next == '\\' || (closing && next == '"')) {
      AddLiteral(parts, text_.substr(pos_ + 1, 1), true);
      pos_ += 2;
    } else {
      AddLiteral(parts, text_.substr(pos_, 2), true);
      pos_ += 2;
    }
    return {};
  }
  if (c == '$') {
    return Dollar(parts, true);
  }
  if (c == '`') {
    return Backquote(parts, true, closing);
  }
  AddLiteral(parts, text_.substr(pos_, 1), true);
  ++pos_;
  return {};
}

Status WordScanner::Dollar(std::vector<WordPart>& parts, bool quoted) {
  const char next = At(pos_ + 1);
  if (next == '(') {
    if (At(pos_ + 2) == '(') {
      if (auto arithmetic = Arithmetic(parts, quoted); !arithmetic || *arithmetic) {
        return arithmetic ? Status() : Status(Fail(arithmetic.error()));
      }
    }
    return Substitution(parts, quoted);
  }
  if (next == '{') {
    return BracedParameter(parts, quoted);
  }
  WordPart part;
  part.kind = PartKind::kParameter;
  part.quoted = quoted;
  if (IsNameStart(next)) {
    size_t end = pos_ + 1;
    while (end < text_.size() && IsNameChar(text_[end])) {
      ++end;
    }
    part.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end;
  } else if (IsDigit(next) || IsSpecialParameter(next)) {
    part.text = std::string(1, next);
    pos_ += 2;
  } else {
    AddLiteral(parts, "$", quoted);
    ++pos_;
    return {};
  }
  parts.push_back(std::move(part));
  return {};
}

Status WordScanner::BracedParameter(std::vector<WordPart>& parts, bool quoted) {
  if (depth_ >= kMaxNesting) {
    return Fail(ErrSyntax("nesting too deep"));
  }
  pos_ += 2;
  WordPart part;
  part.kind = PartKind::kParameter;
  part.quoted = quoted;
  // ${#NAME} is a length, but ${#}, ${#-...} and the like name $# itself.
  if (At(pos_) == '#' && At(pos_ + 1) != '}' &&
      !((At(pos_ + 1) == '-' || At(pos_ + 1) == '=' || At(pos_ + 1) == '?' || At(pos_ + 1) == '+' ||
         At(pos_ + 1) == '#' || At(pos_ + 1) == '%') &&
        At(pos_ + 2) != '}')) {
    part.op = "length";
    ++pos_;
  }
  const size_t start = pos_;
  if (IsNameStart(At(pos_))) {
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
      ++pos_;
    }
  } else if (IsDigit(At(pos_))) {
    while (pos_ < text_.size() && IsDigit(text_[pos_])) {
      ++pos_;
    }
  } else if (IsSpecialParameter(At(pos_))) {
    ++pos_;
  }
  part.text = std::string(text_.substr(start, pos_ - start));
  if (pos_ >= text_.size()) {
    return Fail(Unterminated());
  }
  if (part.text.empty()) {
    return Fail(ErrSyntax("Bad substitution"));
  }
  if (part.op.empty() && text_[pos_] != '}') {
    static constexpr std::array<std::string_view, 12> kOps = {":-", ":+", ":=", ":?", "%%", "##",
                                                              "-",  "+",  "=",  "?",  "%",  "#"};
    for (const std::string_view op : kOps) {
      if (text_.substr(pos_).starts_with(op)) {
        part.op = std::string(op);
        break;
      }
    }
    if (part.op.empty()) {
      return Fail(ErrSyntax("Bad substitution"));
    }
    pos_ += part.op.size();
    std::vector<WordPart> argument;
    WordScanner inner(text_, pos_, depth_ + 1);
    // A pattern to remove is a pattern even inside double quotes; the other words are quoted.
    const bool wordQuoted =
        quoted && part.op != "%" && part.op != "%%" && part.op != "#" && part.op != "##";
    // Inside double quotes, quotes in the word still quote (dash's reading), so a word is
    // scanned as an unquoted one whose plain characters count as quoted.
    while (inner.At(pos_) != '}') {
      if (pos_ >= text_.size()) {
        return Fail(Unterminated());
      }
      if (wordQuoted && inner.At(pos_) == '\'') {
        AddLiteral(argument, "'", true);  // a single quote inside double quotes is itself
        ++pos_;
      } else if (auto step = inner.WordStep(argument, wordQuoted); !step) {
        return step;
      }
    }
    part.argument.push_back(script::Word{"", std::move(argument)});
  }
  if (At(pos_) != '}') {
    return Fail(ErrSyntax("Bad substitution"));
  }
  ++pos_;
  parts.push_back(std::move(part));
  return {};
}

Result<bool> WordScanner::Arithmetic(std::vector<WordPart>& parts, bool quoted) {
  // $(( ... )) whose parentheses close as one pair is arithmetic; $( (...) ... ) is a command.
  auto close = ClosingParen(pos_ + 3);
  if (!close) {
    return Fail(close.error());
  }
  if (At(*close + 1) != ')') {
    return false;
  }
  if (depth_ >= kMaxNesting) {
    return Fail(ErrSyntax("nesting too deep"));
  }
  const std::string_view expression = text_.substr(pos_ + 3, *close - pos_ - 3);
  size_t inner = 0;
  auto expressionParts = WordScanner(expression, inner, depth_ + 1).HeredocText();
  if (!expressionParts) {
    return Fail(expressionParts.error());
  }
  WordPart part;
  part.kind = PartKind::kArithmetic;
  part.quoted = quoted;
  part.argument.push_back(script::Word{std::string(expression), std::move(*expressionParts)});
  parts.push_back(std::move(part));
  pos_ = *close + 2;
  return true;
}

Result<size_t> WordScanner::ClosingParen(size_t from) {
  int open = 1;
  for (size_t i = from; i < text_.size(); ++i) {
    const char c = text_[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = text_.find('\'', i + 1);
      if (i == std::string_view::npos) {
        break;
      }
    } else if (c == '"') {
      for (++i; i < text_.size() && text_[i] != '"'; ++i) {
        i += text_[i] == '\\' ? 1 : 0;
      }
    } else if (c == '(') {
      ++open;
    } else if (c == ')' && --open == 0) {
      return i;
    }
  }
  return Fail(ErrIncomplete("Syntax error: end of file unexpected (expecting \")\")"));
}

Status WordScanner::Substitution(std::vector<WordPart>& parts, bool quoted) {
  auto close = ClosingParen(pos_ + 2);
  if (!close) {
    return Fail(close.error());
  }
  // A `)` that ends a case pattern is no end of the substitution: where the text up to the
  // first candidate does not parse, a later `)` may close it.
  Status first = AddCommand(parts, text_.substr(pos_ + 2, *close - pos_ - 2), quoted, *close + 1);
  for (int tries = 0; !first && tries < kMaxCloseTries; ++tries) {
    close = ClosingParen(*close + 1);
    if (!close) {
      break;
    }
    if (AddCommand(parts, text_.substr(pos_ + 2, *close - pos_ - 2), quoted, *close + 1)) {
      return {};
    }
  }
  return first;
}

Status WordScanner::Backquote(std::vector<WordPart>& parts, bool quoted, bool inDoubleQuotes) {
  std::string inner;
  size_t i = pos_ + 1;
  for (; i < text_.size() && text_[i] != '`'; ++i) {
    const char next = At(i + 1);
    if (text_[i] == '\\' &&
        (next == '$' || next == '`' || next == '\\' || (inDoubleQuotes && next == '"'))) {
      ++i;
    }
    inner += text_[i];
  }
  if (i >= text_.size()) {
    return Fail(ErrIncomplete("Syntax error: EOF in backquote substitution"));
  }
  return AddCommand(parts, inner, quoted, i + 1);
}

Status WordScanner::AddCommand(std::vector<WordPart>& parts, std::string_view inner, bool quoted,
                               size_t end) {
  if (depth_ >= kMaxNesting) {
    return Fail(ErrSyntax("nesting too deep"));
  }
  auto tree = ParseSubstitution(inner, depth_ + 1);
  if (!tree) {
    return Fail(tree.error());
  }
  WordPart part;
  part.kind = PartKind::kCommand;
  part.quoted = quoted;
  part.command = std::move(*tree);
  parts.push_back(std::move(part));
  pos_ = end;
  return {};
}

Result<std::vector<WordPart>> ScanHeredocText(std::string_view body, int depth) {
  size_t pos = 0;
  return WordScanner(body, pos, depth).HeredocText();
}

}  // namespace mfs::script
