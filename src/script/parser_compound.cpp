/*
 * Parses the compound commands: subshells, groups, if, loops and case. Command has already peeked
 * the opening token when it calls one of these through Compound, so each begins by consuming it.
 * Bodies are read by Body, which appends a list to the node and stops in front of the closing
 * word; Expect or a direct Next then consumes that word. What a child means depends on its
 * position, so the order of these calls fixes the shape of the tree. Running out of text gives an
 * incomplete error, and an unexpected token a syntax error.
 */
#include <string>
#include <string_view>

#include "script/parser_grammar.h"

namespace mfs::script {

Result<NodePtr> Parser::Subshell() {
  (void)lexer_.Next();
  NodePtr node = NewNode(NodeKind::kSubshell);
  // No stop words are needed, since inParens makes `)` the end of the list.
  if (auto status = Body(*node, {}, true); !status) {
    return Fail(status.error());
  }
  auto close = lexer_.Next();
  if (!close || close->kind != TokenKind::kRParen) {
    return Fail(close ? ErrSyntax(Describe(*close) + " unexpected (expecting \")\")")
                      : close.error());
  }
  return node;
}

Result<NodePtr> Parser::Group() {
  (void)lexer_.Next();
  NodePtr node = NewNode(NodeKind::kGroup);
  // A } closes the group only where a command could start. In `{ a }` it becomes an argument of a,
  // and the group still waits for its end.
  if (auto status = Body(*node, {"}"}, false); !status) {
    return Fail(status.error());
  }
  if (auto close = Expect("}"); !close) {
    return Fail(close.error());
  }
  return node;
}

Result<NodePtr> Parser::If() {
  (void)lexer_.Next();
  NodePtr node = NewNode(NodeKind::kIf);
  // Each round appends a condition and its body, and an else appends one more list. `if a; then b;
  // elif c; then d; else e; fi` gives five children, a to e, with hasElse telling that the last
  // has no condition.
  for (;;) {
    if (auto status = Body(*node, {"then"}, false); !status) {
      return Fail(status.error());
    }
    if (auto then = Expect("then"); !then) {
      return Fail(then.error());
    }
    if (auto status = Body(*node, {"elif", "else", "fi"}, false); !status) {
      return Fail(status.error());
    }
    // The list has stopped at elif, else or fi, so once the last two are handled below, only elif
    // can start another round.
    auto next = lexer_.Next();
    if (!next) {
      return Fail(next.error());
    }
    if (IsWord(*next, "fi")) {
      return node;
    }
    if (IsWord(*next, "else")) {
      node->hasElse = true;
      if (auto status = Body(*node, {"fi"}, false); !status) {
        return Fail(status.error());
      }
      if (auto fi = Expect("fi"); !fi) {
        return Fail(fi.error());
      }
      return node;
    }
    // elif: another condition and body.
  }
}

Result<NodePtr> Parser::Loop() {
  // Command has already peeked this token and found `while` or `until`, so no failure is tested
  // here and anything but `while` means until.
  auto keyword = lexer_.Next();
  NodePtr node = NewNode(IsWord(*keyword, "while") ? NodeKind::kWhile : NodeKind::kUntil);
  // The condition becomes child 0; DoDone adds the loop's body as child 1.
  if (auto status = Body(*node, {"do"}, false); !status) {
    return Fail(status.error());
  }
  return DoDone(node);
}

Result<NodePtr> Parser::For() {
  (void)lexer_.Next();
  NodePtr node = NewNode(NodeKind::kFor);
  auto name = lexer_.Next();
  if (!name) {
    return Fail(name.error());
  }
  if (name->kind == TokenKind::kEnd) {
    return Fail(ErrIncomplete("Syntax error: end of file unexpected"));
  }
  if (name->kind != TokenKind::kWord || !name->word.Plain() || !IsName(*name->word.Plain())) {
    return Fail(ErrSyntax("Bad for loop variable"));
  }
  node->name = std::string(*name->word.Plain());
  // `in` may stand on a later line than the variable.
  auto token = SkipNewlines();
  if (!token) {
    return Fail(token.error());
  }
  if (IsWord(*token, "in")) {
    (void)lexer_.Next();
    // Tells `for x in; do`, whose list is empty, from `for x; do`, which has no list. The words
    // are empty in both.
    node->hasIn = true;
    for (;;) {
      auto word = lexer_.Next();
      if (!word) {
        return Fail(word.error());
      }
      // Only a semicolon or line feed ends the list. Reserved words are plain items here, so in
      // `for x in a do` the do is a second item.
      if (word->kind == TokenKind::kSemi || word->kind == TokenKind::kNewline) {
        break;
      }
      if (word->kind != TokenKind::kWord) {
        return Fail(word->kind == TokenKind::kEnd
                        ? ErrIncomplete("Syntax error: end of file unexpected")
                        : ErrSyntax(Describe(*word) + " unexpected"));
      }
      node->words.push_back(std::move(word->word));
    }
  } else if (token->kind == TokenKind::kSemi) {
    (void)lexer_.Next();
  }
  // Allows line feeds between the list, or its semicolon, and `do`.
  if (auto skipped = SkipNewlines(); !skipped) {
    return Fail(skipped.error());
  }
  return DoDone(node);
}

Result<NodePtr> Parser::Case() {
  (void)lexer_.Next();
  NodePtr node = NewNode(NodeKind::kCase);
  auto subject = lexer_.Next();
  if (!subject) {
    return Fail(subject.error());
  }
  if (subject->kind != TokenKind::kWord) {
    return Fail(subject->kind == TokenKind::kEnd
                    ? ErrIncomplete("Syntax error: end of file unexpected")
                    : ErrSyntax(Describe(*subject) + " unexpected"));
  }
  // The subject is the node's only word; patterns are kept separately, one group for each item.
  node->words.push_back(std::move(subject->word));
  if (auto skipped = SkipNewlines(); !skipped) {
    return Fail(skipped.error());
  }
  if (auto in = Expect("in"); !in) {
    return Fail(in.error());
  }
  for (;;) {
    auto more = CaseItem(*node);
    if (!more) {
      return Fail(more.error());
    }
    if (!*more) {
      return node;
    }
  }
}

// Adds one pattern group and one body for each item, so patterns[i] always belongs to children[i].
// Returns false only after consuming esac.
Result<bool> Parser::CaseItem(Node& node) {
  auto token = SkipNewlines();
  if (!token) {
    return Fail(token.error());
  }
  if (token->kind == TokenKind::kEnd) {
    return Fail(ErrIncomplete("Syntax error: end of file unexpected (expecting \"esac\")"));
  }
  if (IsWord(*token, "esac")) {
    (void)lexer_.Next();
    return false;
  }
  // The opening parenthesis is optional. As esac is tested before it, `(esac)` reads esac as a
  // pattern.
  if (token->kind == TokenKind::kLParen) {
    (void)lexer_.Next();
  }
  std::vector<Word> patterns;
  for (;;) {
    auto pattern = lexer_.Next();
    if (!pattern) {
      return Fail(pattern.error());
    }
    if (pattern->kind != TokenKind::kWord) {
      return Fail(pattern->kind == TokenKind::kEnd
                      ? ErrIncomplete("Syntax error: end of file unexpected")
                      : ErrSyntax(Describe(*pattern) + " unexpected"));
    }
    // Alternatives are collected in the order written: `a|b)` gives one group of two patterns.
    patterns.push_back(std::move(pattern->word));
    auto next = lexer_.Next();
    if (!next) {
      return Fail(next.error());
    }
    if (next->kind == TokenKind::kRParen) {
      break;
    }
    if (next->kind != TokenKind::kPipe) {
      return Fail(next->kind == TokenKind::kEnd
                      ? ErrIncomplete("Syntax error: end of file unexpected (expecting \")\")")
                      : ErrSyntax(Describe(*next) + " unexpected (expecting \")\")"));
    }
  }
  node.patterns.push_back(std::move(patterns));
  // The commands end at ;; or esac, both left unread. `a) ;;` gives an empty sequence, which still
  // takes the item's place among the children.
  auto body = Sequence({"esac"}, false, true);
  if (!body) {
    return Fail(body.error());
  }
  node.children.push_back(std::move(*body));
  auto end = lexer_.Peek();
  if (!end) {
    return Fail(end.error());
  }
  // The last item may omit its ;; and in that case esac stays unread for the next call, which ends
  // the loop in Case.
  if (end->kind == TokenKind::kDSemi) {
    (void)lexer_.Next();
  }
  return true;
}

// Shared by for, while and until. The body is appended after whatever the node already holds, so a
// loop's condition must be added before this call.
Result<NodePtr> Parser::DoDone(NodePtr node) {
  if (auto keyword = Expect("do"); !keyword) {
    return Fail(keyword.error());
  }
  if (auto status = Body(*node, {"done"}, false); !status) {
    return Fail(status.error());
  }
  if (auto done = Expect("done"); !done) {
    return Fail(done.error());
  }
  return node;
}

// The stops refer to a temporary list in the caller's expression. They last for this call only and
// must not be stored.
Status Parser::Body(Node& node, Words stops, bool inParens) {
  auto body = Sequence(stops, inParens);
  if (!body) {
    return Fail(body.error());
  }
  node.children.push_back(std::move(*body));
  return {};
}

Status Parser::Expect(std::string_view word) {
  auto token = lexer_.Next();
  if (!token) {
    return Fail(token.error());
  }
  // Kept apart from a wrong word, because IsIncomplete then tells that more text could still
  // supply the one expected.
  if (token->kind == TokenKind::kEnd) {
    return Fail(ErrIncomplete("Syntax error: end of file unexpected (expecting \"" +
                              std::string(word) + "\")"));
  }
  if (!IsWord(*token, word)) {
    return Fail(
        ErrSyntax(Describe(*token) + " unexpected (expecting \"" + std::string(word) + "\")"));
  }
  return {};
}

}  // namespace mfs::script
