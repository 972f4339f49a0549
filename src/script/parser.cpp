/*
 * Parses shell text by recursive descent, looking one token ahead in the lexer. A list reads
 * and-or chains, these read pipelines, and pipelines read commands; a compound command then reads
 * lists again for its bodies, through Compound, which limits the depth. A list stops in front of
 * the token that ends it and leaves that token to the caller that opened the construct. Text that
 * ends too early gives an incomplete error where more input could still complete it, and a wrong
 * token gives a syntax error. Here-documents still waiting for their bodies are handed out beside
 * the tree by Parse but refused by ParseSubstitution.
 */
#include "script/parser.h"

#include <optional>
#include <string>

#include "script/parser_grammar.h"

namespace mfs::script {
namespace {

// Words that end a list and never start a command.
constexpr std::string_view kClosers[] = {"then", "elif", "else", "fi", "do", "done", "}", "esac"};
// Words that may open a function's body. The other opener, `(`, is a token kind of its own, so
// Function tests for it separately.
constexpr std::string_view kCompoundStarts[] = {"{", "if", "while", "until", "for", "case"};

// NAME=VALUE as a word's start: the name, or nullopt.
std::optional<Assignment> AsAssignment(const Word& word) {
  // The name and its = must stand unquoted in the first part, so a word that starts with a quote
  // or an expansion stays an ordinary word.
  if (word.parts.empty() || word.parts[0].kind != PartKind::kLiteral || word.parts[0].quoted) {
    return std::nullopt;
  }
  const std::string& first = word.parts[0].text;
  const size_t equals = first.find('=');
  if (equals == std::string::npos || !IsName(std::string_view(first).substr(0, equals))) {
    return std::nullopt;
  }
  // Starts as a copy of the whole word; the name and = are then cut from both its raw text and its
  // first part. A=b$c leaves the raw text b$c and a first part b.
  Assignment assignment{first.substr(0, equals), word};
  assignment.value.raw = word.raw.substr(equals + 1);
  std::vector<WordPart>& parts = assignment.value.parts;
  parts[0].text.erase(0, equals + 1);
  // No empty literal is kept: A= has a value without parts, and A=$b only the expansion.
  if (parts[0].text.empty()) {
    parts.erase(parts.begin());
  } else if (parts[0].text.starts_with('~')) {
    // A tilde that starts the value expands as at a word's start.
    std::string& text = parts[0].text;
    // The tilde's name ends at the first slash or at the end of the text. For ~u/bin the slash is
    // at 2, so the tilde part holds u and /bin stays literal; a lone ~ gives an empty name and no
    // literal.
    const size_t slash = std::min(text.find('/'), text.size());
    // Without a slash, a further part would run on from the name, as in A=~$u, so the tilde then
    // stays literal.
    if (slash < text.size() || parts.size() == 1) {
      WordPart tilde;
      tilde.kind = PartKind::kTilde;
      tilde.text = text.substr(1, slash - 1);
      text.erase(0, slash);
      if (text.empty()) {
        parts.erase(parts.begin());
      }
      // Inserting may move the parts, so the reference `text` must not be used from here on.
      parts.insert(parts.begin(), std::move(tilde));
    }
  }
  return assignment;
}

}  // namespace

std::string Describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::kWord:
      // Bounded: the message goes to the log.
      return "\"" + token.word.raw.substr(0, 40) + (token.word.raw.size() > 40 ? "...\"" : "\"");
    case TokenKind::kNewline:
      return "newline";
    case TokenKind::kEnd:
      return "end of file";
    default:
      return "operator";
  }
}

NodePtr NewNode(NodeKind kind) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  return node;
}

Result<ParsedScript> Parser::Program() {
  auto tree = Sequence({}, false);
  if (!tree) {
    return Fail(tree.error());
  }
  // With no stops, Sequence returns successfully only in front of the end token, which it leaves
  // unread for this call.
  if (auto end = lexer_.Next(); !end || end->kind != TokenKind::kEnd) {
    return Fail(end ? ErrSyntax(Describe(*end) + " unexpected") : end.error());
  }
  return ParsedScript{std::move(*tree), lexer_.Deferred()};
}

Result<NodePtr> Parser::Sequence(Words stops, bool inParens, bool inCase) {
  NodePtr node = NewNode(NodeKind::kSequence);
  for (;;) {
    auto token = SkipNewlines();
    if (!token) {
      return Fail(token.error());
    }
    if (token->kind == TokenKind::kEnd) {
      if (stops.size() > 0 || inParens) {
        // The last stop is the one named in the message, so callers put the final closer last:
        // elif, else, fi reports "fi".
        const std::string_view expected = inParens ? ")" : *(stops.end() - 1);
        return Fail(ErrIncomplete("Syntax error: end of file unexpected (expecting \"" +
                                  std::string(expected) + "\")"));
      }
      return node;
    }
    // Tested before each command, so a list with nothing in it gives a sequence without children,
    // not an error. The closing token stays unread for the caller.
    if ((inParens && token->kind == TokenKind::kRParen) || IsOneOf(*token, stops) ||
        (inCase && token->kind == TokenKind::kDSemi)) {
      return node;
    }
    auto andOr = AndOr();
    if (!andOr) {
      return andOr;
    }
    node->children.push_back(std::move(*andOr));
    auto next = lexer_.Peek();
    if (!next) {
      return Fail(next.error());
    }
    // The & applies to the whole and-or chain just read: in `a && b &` both commands go into one
    // background node.
    if (next->kind == TokenKind::kAmp) {
      NodePtr job = NewNode(NodeKind::kBackground);
      job->children.push_back(std::move(node->children.back()));
      node->children.back() = std::move(job);
    }
    // One separator is consumed here. Line feeds are left to SkipNewlines at the top of the loop,
    // and closers to the test there.
    if (next->kind == TokenKind::kSemi || next->kind == TokenKind::kAmp) {
      (void)lexer_.Next();
    } else if (next->kind != TokenKind::kNewline && next->kind != TokenKind::kEnd &&
               !(inParens && next->kind == TokenKind::kRParen) && !IsOneOf(*next, stops) &&
               !(inCase && next->kind == TokenKind::kDSemi)) {
      return Fail(ErrSyntax(Describe(*next) + " unexpected"));
    }
  }
}

Result<NodePtr> Parser::AndOr() {
  auto first = Pipeline();
  if (!first) {
    return first;
  }
  NodePtr node = NewNode(NodeKind::kAndOr);
  // The chain is flat and has one operator fewer than children; andOps[i] stands between children
  // i and i + 1. `a && b || c` gives three children and the operators true, false.
  node->children.push_back(std::move(*first));
  for (;;) {
    auto token = lexer_.Peek();
    if (!token) {
      return Fail(token.error());
    }
    if (token->kind != TokenKind::kAndIf && token->kind != TokenKind::kOrIf) {
      break;
    }
    (void)lexer_.Next();
    // Peek returns the token by value, so its kind is still good after Next.
    node->andOps.push_back(token->kind == TokenKind::kAndIf);
    // The right side may start on a later line. If the text ends here instead, Command reports it
    // as incomplete.
    if (auto skipped = SkipNewlines(); !skipped) {
      return Fail(skipped.error());
    }
    auto next = Pipeline();
    if (!next) {
      return next;
    }
    node->children.push_back(std::move(*next));
  }
  return node->children.size() == 1 ? node->children[0] : node;
}

Result<NodePtr> Parser::Pipeline() {
  NodePtr node = NewNode(NodeKind::kPipeline);
  auto token = lexer_.Peek();
  if (!token) {
    return Fail(token.error());
  }
  // Recognized only in front of the first command, and it negates the whole pipeline. After a |
  // the same word is read as a command name.
  if (IsWord(*token, "!")) {
    (void)lexer_.Next();
    node->negate = true;
  }
  for (;;) {
    auto command = Command();
    if (!command) {
      return command;
    }
    node->children.push_back(std::move(*command));
    auto next = lexer_.Peek();
    if (!next) {
      return Fail(next.error());
    }
    if (next->kind != TokenKind::kPipe) {
      break;
    }
    (void)lexer_.Next();
    if (auto skipped = SkipNewlines(); !skipped) {
      return Fail(skipped.error());
    }
  }
  // A negated single command keeps its pipeline node, because that node holds the flag.
  return node->children.size() == 1 && !node->negate ? node->children[0] : node;
}

Result<NodePtr> Parser::Command() {
  auto token = lexer_.Peek();
  if (!token) {
    return Fail(token.error());
  }
  if (token->kind == TokenKind::kEnd) {
    return Fail(ErrIncomplete("Syntax error: end of file unexpected"));
  }
  Result<NodePtr> command = Fail("no command");
  if (token->kind == TokenKind::kLParen) {
    command = Compound([this] { return Subshell(); });
  } else if (IsWord(*token, "{")) {
    command = Compound([this] { return Group(); });
  } else if (IsWord(*token, "if")) {
    command = Compound([this] { return If(); });
  } else if (IsWord(*token, "while") || IsWord(*token, "until")) {
    command = Compound([this] { return Loop(); });
  } else if (IsWord(*token, "for")) {
    command = Compound([this] { return For(); });
  } else if (IsWord(*token, "case")) {
    command = Compound([this] { return Case(); });
  } else if (IsOneOf(*token, kClosers)) {
    // These words are refused only where a command would start. As in `echo fi`, Simple takes them
    // as plain arguments.
    return Fail(ErrSyntax(Describe(*token) + " unexpected"));
  } else {
    // Returns at once because Simple collects its own redirections, which may stand between its
    // words. The step below is for those that follow a compound command.
    return Simple();
  }
  if (!command) {
    return command;
  }
  if (auto redirected = Redirections(**command); !redirected) {
    return Fail(redirected.error());
  }
  return command;
}

Result<NodePtr> Parser::Simple() {
  NodePtr node = NewNode(NodeKind::kSimple);
  for (;;) {
    auto token = lexer_.Peek();
    if (!token) {
      return Fail(token.error());
    }
    if (FindRedirection(token->kind) != nullptr) {
      if (auto redirection = Redirection(); !redirection) {
        return Fail(redirection.error());
      } else {
        node->redirections.push_back(std::move(*redirection));
      }
      continue;
    }
    if (token->kind != TokenKind::kWord) {
      break;
    }
    (void)lexer_.Next();
    // Assignments count only before the first command word: in `A=1 cmd B=2`, B=2 is an argument.
    if (node->words.empty()) {
      if (auto assignment = AsAssignment(token->word)) {
        node->assignments.push_back(std::move(*assignment));
        continue;
      }
    }
    node->words.push_back(std::move(token->word));
    // Only a first word with nothing before it can name a function, so the look-ahead for `(` is
    // made just once.
    if (node->words.size() == 1 && node->assignments.empty() && node->redirections.empty()) {
      auto next = lexer_.Peek();
      if (!next) {
        return Fail(next.error());
      }
      if (next->kind == TokenKind::kLParen) {
        return Function(std::move(node->words[0]));
      }
    }
  }
  // Nothing was consumed, so the next token cannot start a command. Failing here also keeps
  // Sequence from looping without progress.
  if (node->words.empty() && node->assignments.empty() && node->redirections.empty()) {
    auto token = lexer_.Peek();
    return Fail(token ? ErrSyntax(Describe(*token) + " unexpected") : token.error());
  }
  return node;
}

Result<NodePtr> Parser::Function(Word name) {
  (void)lexer_.Next();
  auto close = lexer_.Next();
  if (!close || close->kind != TokenKind::kRParen) {
    return Fail(close ? ErrSyntax(Describe(*close) + " unexpected (expecting \")\")")
                      : close.error());
  }
  if (!name.Plain() || !IsName(*name.Plain())) {
    return Fail(ErrSyntax("Bad function name"));
  }
  auto token = SkipNewlines();
  if (!token) {
    return Fail(token.error());
  }
  // A body may follow on later lines, so this end is incomplete, not wrong.
  if (token->kind == TokenKind::kEnd) {
    return Fail(ErrIncomplete("Syntax error: end of file unexpected"));
  }
  if (token->kind != TokenKind::kLParen && !IsOneOf(*token, kCompoundStarts)) {
    return Fail(ErrSyntax(Describe(*token) + " unexpected"));
  }
  // Command, and not the compound parser directly, so that redirections after the closing word are
  // attached to the body's node.
  auto body = Command();
  if (!body) {
    return body;
  }
  NodePtr node = NewNode(NodeKind::kFunction);
  node->name = std::string(*name.Plain());
  node->children.push_back(std::move(*body));
  return node;
}

// The token returned has only been peeked; the caller must still take it with Next.
Result<Token> Parser::SkipNewlines() {
  for (;;) {
    auto token = lexer_.Peek();
    if (!token || token->kind != TokenKind::kNewline) {
      return token;
    }
    (void)lexer_.Next();
  }
}

Result<ParsedScript> Parse(std::string_view text) {
  return Parser(text, 0).Program();
}

// Parsing starts at the depth of the surrounding construct, so nested substitutions count towards
// the same limit as compound commands.
Result<NodePtr> ParseSubstitution(std::string_view text, int depth) {
  auto parsed = Parser(text, depth).Program();
  if (!parsed) {
    // The substitution's end is known: what it lacks will not come.
    return Fail(IsIncomplete(parsed.error()) ? Error(parsed.error().Message()) : parsed.error());
  }
  // A body would have to come after the text, but a substitution has nothing after its end.
  if (!parsed->deferred.empty()) {
    return Fail(ErrSyntax("here-document in a substitution without its body"));
  }
  return std::move(parsed->tree);
}

}  // namespace mfs::script
