#include <memory>

#include "script/parser_grammar.h"

namespace mfs::script {

struct RedirectionOp {
  TokenKind token;
  RedirOp op;
  int defaultFd;
};

constexpr RedirectionOp kRedirectionOps[] = {
    {TokenKind::kLess, RedirOp::kIn, 0},           {TokenKind::kGreat, RedirOp::kOut, 1},
    {TokenKind::kDGreat, RedirOp::kAppend, 1},     {TokenKind::kClobber, RedirOp::kClobber, 1},
    {TokenKind::kLessGreat, RedirOp::kInOut, 0},   {TokenKind::kLessAnd, RedirOp::kDupIn, 0},
    {TokenKind::kGreatAnd, RedirOp::kDupOut, 1},   {TokenKind::kDLess, RedirOp::kHeredoc, 0},
    {TokenKind::kDLessDash, RedirOp::kHeredoc, 0},
};

const RedirectionOp* FindRedirection(TokenKind kind) {
  for (const RedirectionOp& op : kRedirectionOps) {
    if (op.token == kind) {
      return &op;
    }
  }
  return nullptr;
}

Status Parser::Redirections(Node& node) {
  for (;;) {
    auto token = lexer_.Peek();
    if (!token) {
      return Fail(token.error());
    }
    if (FindRedirection(token->kind) == nullptr) {
      return {};
    }
    auto redirection = Redirection();
    if (!redirection) {
      return Fail(redirection.error());
    }
    node.redirections.push_back(std::move(*redirection));
  }
}

Result<script::Redirection> Parser::Redirection() {
  auto token = lexer_.Next();
  const RedirectionOp* op = FindRedirection(token->kind);
  script::Redirection redirection;
  redirection.op = op->op;
  redirection.fd = token->ioNumber >= 0 ? token->ioNumber : op->defaultFd;
  auto target = lexer_.Next();
  if (!target) {
    return Fail(target.error());
  }
  if (target->kind != TokenKind::kWord) {
    return Fail(target->kind == TokenKind::kEnd
                    ? ErrIncomplete("Syntax error: end of file unexpected")
                    : ErrSyntax(Describe(*target) + " unexpected"));
  }
  redirection.target = std::move(target->word);
  if (op->op == RedirOp::kHeredoc) {
    auto heredoc = std::make_shared<Heredoc>();
    for (const WordPart& part : redirection.target.parts) {
      heredoc->delimiter += part.kind == PartKind::kLiteral ? part.text : "";
      heredoc->quoted = heredoc->quoted || part.quoted;
    }
    if (redirection.target.parts.size() != 1 ||
        redirection.target.parts[0].kind != PartKind::kLiteral) {
      heredoc->delimiter = redirection.target.raw;
    }
    heredoc->stripTabs = token->kind == TokenKind::kDLessDash;
    lexer_.AddHeredoc(heredoc);
    redirection.heredoc = std::move(heredoc);
  }
  return redirection;
}

}  // namespace mfs::script
