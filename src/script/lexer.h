// The file mode's lexer: splits command text into operators and words, owning quoting,
// expansions' syntax and here-document bodies.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "script/syntax.h"

namespace mfs::script {

// How deep constructs may nest (compound commands, substitutions, parameter words), so that
// parsing and evaluation stay within a session thread's stack.
inline constexpr int kMaxNesting = 40;

// The text ended where more must follow (an open quote, `if` without `fi`, an unfinished
// here-document); IsIncomplete tells it. Its message is the shell's error for an end of input
// there.
Error ErrIncomplete(std::string message);
bool IsIncomplete(const Error& error);
// "Syntax error: MESSAGE": the text can never become a command.
Error ErrSyntax(std::string_view message);

// A variable or function name: a letter or _, then letters, digits and _.
bool IsName(std::string_view text);

enum class TokenKind {
  kWord,
  kNewline,
  kEnd,
  kSemi,       // ;
  kAmp,        // &
  kAndIf,      // &&
  kOrIf,       // ||
  kPipe,       // |
  kLParen,     // (
  kRParen,     // )
  kDSemi,      // ;;
  kLess,       // <
  kGreat,      // >
  kDGreat,     // >>
  kClobber,    // >|
  kLessGreat,  // <>
  kLessAnd,    // <&
  kGreatAnd,   // >&
  kDLess,      // <<
  kDLessDash,  // <<-
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  Word word;          // kWord
  int ioNumber = -1;  // the descriptor written right before a redirection operator
};

class Lexer {
 public:
  Lexer(std::string_view text, int depth) : text_(text), depth_(depth) {}

  Result<Token> Next();
  Result<Token> Peek();
  // A here-document whose body begins after the next line feed.
  void AddHeredoc(std::shared_ptr<Heredoc> heredoc) { pending_.push_back(std::move(heredoc)); }
  // The documents whose bodies are to follow the text (its last line feed came right after their
  // operators), in order.
  const std::vector<std::shared_ptr<Heredoc>>& Deferred() const { return deferred_; }
  int Depth() const { return depth_; }

 private:
  Result<Token> Scan();
  Result<Token> ScanOperator();
  Result<Word> ScanWord();
  Status ReadHeredocBodies();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_;
  std::optional<Token> peeked_;
  std::vector<std::shared_ptr<Heredoc>> pending_;
  std::vector<std::shared_ptr<Heredoc>> deferred_;
};

// The parts of a word as the scanner reads them; shared with the expansion of here-document
// bodies, which read as inside double quotes except that `"` stands for itself.
Result<std::vector<WordPart>> ScanHeredocText(std::string_view body, int depth);

}  // namespace mfs::script
