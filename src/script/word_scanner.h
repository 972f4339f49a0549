// The scanner of a word's parts, which the lexer uses for words and the expansion of here-document
// bodies uses for theirs, and the character classes the two share.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "script/syntax.h"

namespace mfs::script {

inline bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
// Characters that end an unquoted word.
inline bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>' || c == '(' || c == ')';
}

// Reads the parts of one word, or of a here-document body, from a position in the text.
class WordScanner {
 public:
  WordScanner(std::string_view text, size_t& pos, int depth)
      : text_(text), pos_(pos), depth_(depth) {}

  Result<std::vector<WordPart>> Word();

  // Everything up to the end of the text, as inside double quotes, `"` standing for itself.
  Result<std::vector<WordPart>> HeredocText();

 private:
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  Status Tilde(std::vector<WordPart>& parts);
  // One unquoted character or quoted section of a word; with `quotedContext`, its plain characters
  // and expansions count as quoted.
  Status WordStep(std::vector<WordPart>& parts, bool quotedContext);
  // One character or expansion inside double quotes (`closing`) or a here-document body.
  Status QuotedStep(std::vector<WordPart>& parts, bool closing);
  Status Dollar(std::vector<WordPart>& parts, bool quoted);
  // ${NAME}, ${#NAME} and ${NAME OP WORD} with OP one of - :- + :+ = := ? :? % %% # ##.
  Status BracedParameter(std::vector<WordPart>& parts, bool quoted);
  // $((EXPRESSION)); false when the text is a command substitution after all.
  Result<bool> Arithmetic(std::vector<WordPart>& parts, bool quoted);
  // Where the $( that opens at `pos_` closes: past quotes, escapes and nested parentheses.
  Result<size_t> ClosingParen(size_t from);
  Status Substitution(std::vector<WordPart>& parts, bool quoted);
  // `...`: inside, a backslash before $, ` and \ (and " within double quotes) stands for that
  // character alone.
  Status Backquote(std::vector<WordPart>& parts, bool quoted, bool inDoubleQuotes);
  Status AddCommand(std::vector<WordPart>& parts, std::string_view inner, bool quoted, size_t end);

  std::string_view text_;
  size_t& pos_;
  int depth_;
};

}  // namespace mfs::script
