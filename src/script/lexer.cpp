/*
 * Turns command text into tokens on demand: Scan skips blanks, comments and joined lines, then
 * reads an operator or hands the position to a WordScanner, which cuts a word into literal, tilde,
 * parameter and command parts. Commands inside a word are parsed at once through
 * ParseSubstitution, one nesting level deeper. Scanning a line feed also consumes the bodies of
 * the here-documents waiting in `pending_`, so AddHeredoc has to be called before that line feed
 * is peeked or read. Errors come in two kinds, text that could still be completed and text that
 * can't, and callers tell them apart with IsIncomplete.
 */
#include "script/lexer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "script/parser.h"

namespace mfs::script {
namespace {

// Links ErrIncomplete to IsIncomplete: the type marks the error, so its message can differ from
// case to case.
constexpr std::string_view kIncompleteType = "ErrIncomplete";

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
// Characters that end an unquoted word.
bool IsMeta(char c) {
  // `#` is not among them, so a#b is one word; Scan sees a comment only where a token would start.
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>' || c == '(' || c == ')';
}
bool IsSpecialParameter(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' || c == '-' ||
         c == '0';
}

Error Unterminated() {
  return ErrIncomplete("Syntax error: Unterminated quoted string");
}

void AddLiteral(std::vector<WordPart>& parts, std::string_view text, bool quoted) {
  // Neighbours with the same quoting merge, so ab'c'd gives three parts and a wholly unquoted
  // literal word gives one, which Word::Plain relies on. An empty quoted text still adds a part
  // when there is none to merge with.
  if (!parts.empty() && parts.back().kind == PartKind::kLiteral && parts.back().quoted == quoted) {
    parts.back().text += text;
    return;
  }
  WordPart part;
  part.quoted = quoted;
  part.text = std::string(text);
  parts.push_back(std::move(part));
}

// Reads the parts of one word, or of a here-document body, from a position in the text.
class WordScanner {
 public:
  // `pos` is the caller's own position and moves as parts are read, so the caller goes on where
  // the scanner stopped.
  WordScanner(std::string_view text, size_t& pos, int depth)
      : text_(text), pos_(pos), depth_(depth) {}

  Result<std::vector<WordPart>> Word() {
    std::vector<WordPart> parts;
    if (auto tilde = Tilde(parts); !tilde) {
      return Fail(tilde.error());
    }
    // Only an unquoted separator is seen here, because WordStep consumes a whole quoted section or
    // expansion in one call.
    while (pos_ < text_.size() && !IsMeta(text_[pos_])) {
      if (auto step = WordStep(parts, false); !step) {
        return Fail(step.error());
      }
    }
    return parts;
  }

  // Everything up to the end of the text, as inside double quotes, `"` standing for itself.
  Result<std::vector<WordPart>> HeredocText() {
    std::vector<WordPart> parts;
    while (pos_ < text_.size()) {
      if (auto step = QuotedStep(parts, false); !step) {
        return Fail(step.error());
      }
    }
    return parts;
  }

 private:
  // Past the end this gives '\0', which equals none of the characters looked for, so lookahead
  // needs no bounds check. Loops that wait for a closing character must test the size themselves
  // or they would not end.
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  // Tried only at the start of a word. ~bob/x gives a tilde part "bob" and leaves /x to the word
  // loop; when the prefix does not fit, nothing is consumed and the ~ is read as an ordinary
  // character.
  Status Tilde(std::vector<WordPart>& parts) {
    if (At(pos_) != '~') {
      return {};
    }
    size_t end = pos_ + 1;
    while (end < text_.size() &&
           (IsNameChar(text_[end]) || text_[end] == '-' || text_[end] == '.')) {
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

  // One unquoted character or quoted section of a word; `inBraces` ends it at `}` as well.
  Status WordStep(std::vector<WordPart>& parts, bool quotedContext) {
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
        // Makes "" a word of its own. It also gives "$@" the shape that IsQuotedAt expects: an
        // empty quoted literal followed by the parameter.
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
        // The escaped character becomes a quoted literal, so \* is no wildcard and an escaped
        // blank does not end the word. A backslash with a line feed adds nothing.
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

  // One character or expansion inside double quotes (`closing`) or a here-document body.
  Status QuotedStep(std::vector<WordPart>& parts, bool closing) {
    // A backslash is dropped only before a character it can escape here: "a\$b\c" reads as a$b\c.
    // In a here-document \" keeps its backslash, since the quote has no meaning there.
    const char c = text_[pos_];
    if (c == '\\') {
      const char next = At(pos_ + 1);
      if (pos_ + 1 >= text_.size()) {
        // Within quotes the closing `"` is still to come, but a here-document body is already
        // whole, so its last backslash stands for itself.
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

  Status Dollar(std::vector<WordPart>& parts, bool quoted) {
    const char next = At(pos_ + 1);
    if (next == '(') {
      if (At(pos_ + 2) == '(') {
        return Fail(ErrSyntax("arithmetic expansion is not supported"));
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
      // Without braces a single digit is taken: $12 is parameter 1 followed by the text 2, while
      // ${12} is parameter 12.
      part.text = std::string(1, next);
      pos_ += 2;
    } else {
      // A $ that starts no expansion is plain text, as in "5$".
      AddLiteral(parts, "$", quoted);
      ++pos_;
      return {};
    }
    parts.push_back(std::move(part));
    return {};
  }

  // ${NAME}, ${#NAME} and ${NAME OP WORD} with OP one of - :- + :+ = :=.
  Status BracedParameter(std::vector<WordPart>& parts, bool quoted) {
    // A parameter word may hold another ${...}, read by a further scanner, so the depth bounds
    // this recursion.
    if (depth_ >= kMaxNesting) {
      return Fail(ErrSyntax("nesting too deep"));
    }
    pos_ += 2;
    WordPart part;
    part.kind = PartKind::kParameter;
    part.quoted = quoted;
    // ${#} is the number of parameters, so there # stays the name. In ${#PATH} it becomes the
    // operator and PATH the name.
    if (At(pos_) == '#' && At(pos_ + 1) != '}') {
      part.op = "#";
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
    // Checked before the empty name, so that "${" at the end of the text asks for more input while
    // "${}" is a syntax error.
    if (pos_ >= text_.size()) {
      return Fail(Unterminated());
    }
    if (part.text.empty()) {
      return Fail(ErrSyntax("Bad substitution"));
    }
    if (part.op.empty() && text_[pos_] != '}') {
      static constexpr std::array<std::string_view, 6> kOps = {":-", ":+", ":=", "-", "+", "="};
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
      // Shares `pos_` with this scanner, which therefore resumes at the closing brace. Blanks and
      // operators do not end the argument, and a } inside quotes or a nested expansion is consumed
      // by its own step.
      WordScanner inner(text_, pos_, depth_ + 1);
      while (inner.At(pos_) != '}') {
        if (pos_ >= text_.size()) {
          return Fail(Unterminated());
        }
        // Inside double quotes the argument follows their rules too: "${a:-'b'}" keeps the single
        // quotes as text.
        if (auto step = quoted ? inner.QuotedStep(argument, true) : inner.WordStep(argument, false);
            !step) {
          return step;
        }
      }
      // Added even when it has no parts, so ${a:-} expands to an empty string. Without an operator
      // that takes a word, `argument` stays empty.
      part.argument.push_back(script::Word{"", std::move(argument)});
    }
    if (At(pos_) != '}') {
      return Fail(ErrSyntax("Bad substitution"));
    }
    ++pos_;
    parts.push_back(std::move(part));
    return {};
  }

  // Where the $( that opens at `pos_` closes: past quotes, escapes and nested parentheses.
  Result<size_t> ClosingParen(size_t from) {
    // Counts open parentheses without parsing. In $(f '(' | (g)) the quoted one is skipped, the
    // one before g raises the count to 2, and the last one brings it to 0.
    int open = 1;
    for (size_t i = from; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        i = text_.find('\'', i + 1);
        // Leaving the loop is required: the loop's ++i would wrap npos to 0 and scan the text
        // again from its start.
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

  Status Substitution(std::vector<WordPart>& parts, bool quoted) {
    auto close = ClosingParen(pos_ + 2);
    if (!close) {
      return Fail(close.error());
    }
    // For $(ls) at position 0 the parenthesis closes at 4: the inner text is the 2 characters from
    // 2 on, and scanning goes on at 5.
    return AddCommand(parts, text_.substr(pos_ + 2, *close - pos_ - 2), quoted, *close + 1);
  }

  // `...`: inside, a backslash before $, ` and \ (and " within double quotes) stands for that
  // character alone.
  Status Backquote(std::vector<WordPart>& parts, bool quoted, bool inDoubleQuotes) {
    std::string inner;
    size_t i = pos_ + 1;
    for (; i < text_.size() && text_[i] != '`'; ++i) {
      const char next = At(i + 1);
      // Removing one level of backslashes is what makes nesting work: `echo \`pwd\`` yields echo
      // `pwd`, whose inner backquotes are read when that text is parsed. An escaped backquote is
      // stepped over here, so it does not end the loop.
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

  Status AddCommand(std::vector<WordPart>& parts, std::string_view inner, bool quoted, size_t end) {
    if (depth_ >= kMaxNesting) {
      return Fail(ErrSyntax("nesting too deep"));
    }
    // Parsing happens while the word is scanned, so an error inside the substitution fails the
    // whole word. `pos_` moves past it only on success.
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

  std::string_view text_;
  size_t& pos_;
  int depth_;
};

struct Operator {
  std::string_view text;
  TokenKind kind;
};

// Longest first, so that a prefix never hides a longer operator.
constexpr Operator kOperators[] = {
    {"<<-", TokenKind::kDLessDash}, {"&&", TokenKind::kAndIf},  {"||", TokenKind::kOrIf},
    {";;", TokenKind::kDSemi},      {"<<", TokenKind::kDLess},  {"<&", TokenKind::kLessAnd},
    {"<>", TokenKind::kLessGreat},  {">>", TokenKind::kDGreat}, {">&", TokenKind::kGreatAnd},
    {">|", TokenKind::kClobber},    {"&", TokenKind::kAmp},     {"|", TokenKind::kPipe},
    {";", TokenKind::kSemi},        {"(", TokenKind::kLParen},  {")", TokenKind::kRParen},
    {"<", TokenKind::kLess},        {">", TokenKind::kGreat},   {"\n", TokenKind::kNewline},
};

}  // namespace

bool IsName(std::string_view text) {
  return !text.empty() && IsNameStart(text[0]) && std::all_of(text.begin(), text.end(), IsNameChar);
}

Error ErrIncomplete(std::string message) {
  return Error::Typed(kIncompleteType, std::move(message), std::nullopt);
}

bool IsIncomplete(const Error& error) {
  return error.IsType(kIncompleteType);
}

Error ErrSyntax(std::string_view message) {
  return Error("Syntax error: " + std::string(message));
}

std::optional<std::string_view> Word::Plain() const {
  // 'if', i"f" and $x all give nullopt; only a bare if gives its text. The view points into this
  // word and must not outlive it.
  if (parts.size() != 1 || parts[0].kind != PartKind::kLiteral || parts[0].quoted) {
    return std::nullopt;
  }
  return parts[0].text;
}

Result<Token> Lexer::Peek() {
  // Peeking really scans: a peeked line feed has already consumed the here-document bodies after
  // it. The token is kept, so that Next returns it instead of scanning on.
  if (!peeked_) {
    auto token = Scan();
    if (!token) {
      return token;
    }
    peeked_ = std::move(*token);
  }
  return *peeked_;
}

Result<Token> Lexer::Next() {
  if (peeked_) {
    return *std::exchange(peeked_, std::nullopt);
  }
  return Scan();
}

Result<Token> Lexer::Scan() {
  for (;;) {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      ++pos_;
    }
    if (text_.substr(pos_).starts_with("\\\n")) {
      if (pos_ + 2 >= text_.size()) {
        return Fail(ErrIncomplete("Syntax error: end of file unexpected"));
      }
      pos_ += 2;
    } else if (pos_ < text_.size() && text_[pos_] == '#') {
      // Stops at the line feed, not past it, so a comment still ends its command and lets waiting
      // here-documents be read.
      pos_ = std::min(text_.find('\n', pos_), text_.size());
    } else {
      break;
    }
  }
  if (pos_ >= text_.size()) {
    // The text ended without a line feed, so the waiting documents become deferred. Clearing
    // `pending_` keeps another scan at the end from adding them twice.
    deferred_.insert(deferred_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return Token{};
  }
  size_t digits = pos_;
  while (digits < text_.size() && IsDigit(text_[digits])) {
    ++digits;
  }
  // The digits must touch the operator: 2>f has descriptor 2, while 2 >f and 2x>f begin with a
  // word.
  if (digits > pos_ && digits < text_.size() && (text_[digits] == '<' || text_[digits] == '>')) {
    // std::stoi throws on a number that does not fit an int, so anything longer than four digits
    // becomes 10000 without being converted.
    const int number =
        digits - pos_ > 4 ? 10000 : std::stoi(std::string(text_.substr(pos_, digits - pos_)));
    pos_ = digits;
    auto token = ScanOperator();
    if (token) {
      token->ioNumber = number;
    }
    return token;
  }
  if (IsMeta(text_[pos_])) {
    return ScanOperator();
  }
  auto word = ScanWord();
  if (!word) {
    return Fail(word.error());
  }
  return Token{TokenKind::kWord, std::move(*word), -1};
}

Result<Token> Lexer::ScanOperator() {
  for (const Operator& op : kOperators) {
    if (text_.substr(pos_).starts_with(op.text)) {
      // The position passes the line feed before the bodies are read, so the token after kNewline
      // starts behind the last end line.
      pos_ += op.text.size();
      if (op.kind == TokenKind::kNewline) {
        if (auto read = ReadHeredocBodies(); !read) {
          return Fail(read.error());
        }
      }
      return Token{op.kind, {}, -1};
    }
  }
  // Blanks are skipped before this call and the other characters of IsMeta all have a table entry;
  // one added there needs an entry here as well.
  return Fail(ErrSyntax("unexpected character"));
}

Result<Word> Lexer::ScanWord() {
  const size_t start = pos_;
  auto parts = WordScanner(text_, pos_, depth_).Word();
  if (!parts) {
    return Fail(parts.error());
  }
  // Keeps the source text beside the parts, with its quotes and backslashes: for a'b' the text is
  // a'b' and the parts are a and a quoted b.
  return Word{std::string(text_.substr(start, pos_ - start)), std::move(*parts)};
}

// At a line feed: the bodies of the here-documents opened on the line before it. When nothing
// follows yet, they are to come after the command, read as they arrive.
Status Lexer::ReadHeredocBodies() {
  if (pending_.empty()) {
    return {};
  }
  if (pos_ >= text_.size()) {
    for (auto& heredoc : pending_) {
      // The index is the document's place in Deferred(), taken before it is appended.
      heredoc->feedIndex = deferred_.size();
      deferred_.push_back(std::move(heredoc));
    }
    pending_.clear();
    return {};
  }
  // Bodies follow one another in the order of their operators: after cat <<A <<B, the lines up to
  // A come first, then those up to B.
  for (auto& heredoc : pending_) {
    std::string body;
    for (;;) {
      if (pos_ >= text_.size()) {
        return Fail(ErrIncomplete("Syntax error: here-document without its end line \"" +
                                  heredoc->delimiter + "\""));
      }
      const size_t end = std::min(text_.find('\n', pos_), text_.size());
      std::string_view line = text_.substr(pos_, end - pos_);
      if (heredoc->stripTabs) {
        // Applies to the end line as well, so an indented EOF still matches. The std::min covers a
        // line of tabs alone, where the search returns npos.
        line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
      }
      // A last line without a line feed is accepted only as the end line; any other may still be
      // growing, so more input is asked for.
      if (end == text_.size() && line != heredoc->delimiter) {
        return Fail(ErrIncomplete("Syntax error: here-document without its end line \"" +
                                  heredoc->delimiter + "\""));
      }
      // Kept within the text, since substr throws on a start beyond its end.
      pos_ = std::min(end + 1, text_.size());
      if (line == heredoc->delimiter) {
        break;
      }
      body.append(line);
      body += '\n';
    }
    heredoc->body = std::move(body);
  }
  pending_.clear();
  return {};
}

Result<std::vector<WordPart>> ScanHeredocText(std::string_view body, int depth) {
  // A position of its own, because the body is a separate text that is read to its end. `depth`
  // carries the nesting on into the substitutions found there.
  size_t pos = 0;
  return WordScanner(body, pos, depth).HeredocText();
}

}  // namespace mfs::script
