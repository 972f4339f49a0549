// The parser's class, one member per level of the grammar, and the helpers its rooms share: lists,
// pipelines and simple commands (parser.cpp), compound commands (parser_compound.cpp),
// redirections and here-documents (parser_redirections.cpp).
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "base/error.h"
#include "script/lexer.h"
#include "script/parser.h"
#include "script/syntax.h"

namespace mfs::script {

using Words = std::initializer_list<std::string_view>;

inline bool IsWord(const Token& token, std::string_view reserved) {
  return token.kind == TokenKind::kWord && token.word.Plain() == reserved;
}

template <class Range>
bool IsOneOf(const Token& token, const Range& reserved) {
  return std::any_of(std::begin(reserved), std::end(reserved),
                     [&](std::string_view word) { return IsWord(token, word); });
}

struct RedirectionOp;

// The redirection that a token begins, or nullptr.
const RedirectionOp* FindRedirection(TokenKind kind);

std::string Describe(const Token& token);
NodePtr NewNode(NodeKind kind);

class Parser {
 public:
  Parser(std::string_view text, int depth) : lexer_(text, depth), depth_(depth) {}

  Result<ParsedScript> Program();

 private:
  // ---- Lists, pipelines and simple commands ----

  // Commands separated by ; & and line feeds, up to one of `stops` (or `)` with `inParens`),
  // which is left unread.
  // With `inCase`, ;; ends it too.
  Result<NodePtr> Sequence(Words stops, bool inParens, bool inCase = false);
  Result<NodePtr> AndOr();
  Result<NodePtr> Pipeline();
  Result<NodePtr> Command();
  Result<NodePtr> Simple();
  // NAME ( ) followed by a compound command.
  Result<NodePtr> Function(Word name);
  Result<Token> SkipNewlines();

  // ---- Compound commands ----

  // A compound command one level deeper.
  template <class Body>
  Result<NodePtr> Compound(Body body) {
    if (depth_ >= kMaxNesting) {
      return Fail(
          ErrSyntax("nesting too deep (more than " + std::to_string(kMaxNesting) + " levels)"));
    }
    ++depth_;
    auto node = body();
    --depth_;
    return node;
  }
  Result<NodePtr> Subshell();
  Result<NodePtr> Group();
  Result<NodePtr> If();
  Result<NodePtr> Loop();
  Result<NodePtr> For();
  Result<NodePtr> Case();
  // One item of a case: its patterns, `)` and its commands; false at esac.
  Result<bool> CaseItem(Node& node);
  Result<NodePtr> DoDone(NodePtr node);
  Status Body(Node& node, Words stops, bool inParens);
  Status Expect(std::string_view word);

  // ---- Redirections and here-documents ----

  Status Redirections(Node& node);
  Result<script::Redirection> Redirection();

  Lexer lexer_;
  int depth_;
};

}  // namespace mfs::script
