#include "script/lexer.h"

#include <algorithm>
#include <utility>

#include "script/word_scanner.h"

namespace mfs::script {
namespace {

// Links ErrIncomplete to IsIncomplete: the type marks the error, so its message can differ from
// case to case.
constexpr std::string_view kIncompleteType = "ErrIncomplete";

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

}  // namespace mfs::script
