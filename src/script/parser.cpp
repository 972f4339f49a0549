/*
 * Recursive descent over the tokens of one lexer: each grammar level peeks at a token, decides,
 * and leaves it for the level that owns it to consume. Lists go down through and-or lists and
 * pipelines to single commands, and compound commands come back up to lists, naming the words that
 * end the inner one. A level that holds one plain child returns that child itself, so extra nodes
 * appear only where an operator or `!` was written. Failures travel up as results, and an
 * incomplete error among them tells the caller that more text could finish the command.
 */
#include "script/parser.h"

#include <algorithm>
#include <initializer_list>

#include "script/lexer.h"

namespace mfs::script {
namespace {

using Words = std::initializer_list<std::string_view>;

// Plain() may yield nothing, and nothing compares unequal to every reserved word, so a word
// without plain text never acts as a keyword.
bool IsWord(const Token& token, std::string_view reserved) {
  return token.kind == TokenKind::kWord && token.word.Plain() == reserved;
}

// A template because stop words come as an initializer list and the fixed tables as arrays. An
// empty range matches nothing, which is how a list without stop words runs on to the end of the
// text.
template <class Range>
bool IsOneOf(const Token& token, const Range& reserved) {
  return std::any_of(std::begin(reserved), std::end(reserved),
                     [&](std::string_view word) { return IsWord(token, word); });
}

// Words that end a list and never start a command.
constexpr std::string_view kClosers[] = {"then", "elif", "else", "fi", "do", "done", "}", "esac"};
// Read only for function bodies, where `(` is tested apart because it is an operator and not a
// word. Keep in step with the branches of Command: a keyword added only there would be refused as
// a function's body.
constexpr std::string_view kCompoundStarts[] = {"{", "if", "while", "until", "for"};

// One operator as the lexer reports it, what it does, and the descriptor it acts on when no number
// stands before it.
struct RedirectionOp {
  TokenKind token;
  RedirOp op;
  int defaultFd;
};

// Both here-document tokens map to one operation; Redirection() looks at the token again to learn
// whether tabs are stripped.
constexpr RedirectionOp kRedirectionOps[] = {
    {TokenKind::kLess, RedirOp::kIn, 0},           {TokenKind::kGreat, RedirOp::kOut, 1},
    {TokenKind::kDGreat, RedirOp::kAppend, 1},     {TokenKind::kClobber, RedirOp::kClobber, 1},
    {TokenKind::kLessGreat, RedirOp::kInOut, 0},   {TokenKind::kLessAnd, RedirOp::kDupIn, 0},
    {TokenKind::kGreatAnd, RedirOp::kDupOut, 1},   {TokenKind::kDLess, RedirOp::kHeredoc, 0},
    {TokenKind::kDLessDash, RedirOp::kHeredoc, 0},
};

// The null result doubles as the test for "not a redirection", on which Simple and Redirections
// decide whether to go on.
const RedirectionOp* FindRedirection(TokenKind kind) {
  for (const RedirectionOp& op : kRedirectionOps) {
    if (op.token == kind) {
      return &op;
    }
  }
  return nullptr;
}

// Operators are not told apart, so a stray `)` at the top level reads "operator unexpected". Words
// are quoted and cut: one of 41 bytes shows its first 40 and then "...".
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

// NAME=VALUE as a word's start: the name, or nullopt.
std::optional<Assignment> AsAssignment(const Word& word) {
  // The name and its `=` must stand in an unquoted literal at the front, so `$A=1` stays an
  // ordinary word.
  if (word.parts.empty() || word.parts[0].kind != PartKind::kLiteral || word.parts[0].quoted) {
    return std::nullopt;
  }
  const std::string& first = word.parts[0].text;
  // The first `=` divides, so `A=B=C` gives the name A and the value B=C.
  const size_t equals = first.find('=');
  if (equals == std::string::npos || !IsName(std::string_view(first).substr(0, equals))) {
    return std::nullopt;
  }
  Assignment assignment{first.substr(0, equals), word};
  // The offset found in the first part is used on the raw text too, which counts on both agreeing
  // up to the `=`.
  assignment.value.raw = word.raw.substr(equals + 1);
  std::vector<WordPart>& parts = assignment.value.parts;
  parts[0].text.erase(0, equals + 1);
  // `A=` leaves an empty literal, which is dropped so that the value has no parts; `A=$B` keeps
  // just the expansion.
  if (parts[0].text.empty()) {
    parts.erase(parts.begin());
  }
  return assignment;
}

// Used for one text and one call of Program. The methods share the lexer's position, so each must
// consume exactly its own tokens: Command only peeks at a keyword, and the method it picks starts
// by consuming it.
class Parser {
 public:
  // A substitution starts at the depth given by its caller, so nesting inside it adds to what
  // surrounds it instead of starting again from zero.
  Parser(std::string_view text, int depth) : lexer_(text, depth), depth_(depth) {}

  Result<ParsedScript> Program() {
    auto tree = Sequence({}, false);
    if (!tree) {
      return Fail(tree.error());
    }
    // Without stop words Sequence returns successfully only at the end of the text, which it
    // leaves unread; this consumes it before the pending here-documents are asked for.
    if (auto end = lexer_.Next(); !end || end->kind != TokenKind::kEnd) {
      return Fail(end ? ErrSyntax(Describe(*end) + " unexpected") : end.error());
    }
    return ParsedScript{std::move(*tree), lexer_.Deferred()};
  }

 private:
  // Commands separated by ; & and line feeds, up to one of `stops` (or `)` with `inParens`),
  // which is left unread.
  Result<NodePtr> Sequence(Words stops, bool inParens) {
    NodePtr node = NewNode(NodeKind::kSequence);
    for (;;) {
      auto token = SkipNewlines();
      if (!token) {
        return Fail(token.error());
      }
      if (token->kind == TokenKind::kEnd) {
        // The end of the text closes only the outermost list. Inside a compound command it means
        // that more must follow, and the last stop word is named as the one expected: the list
        // {"elif", "else", "fi"} reports "fi", so the order of the stops matters.
        if (stops.size() > 0 || inParens) {
          const std::string_view expected = inParens ? ")" : *(stops.end() - 1);
          return Fail(ErrIncomplete("Syntax error: end of file unexpected (expecting \"" +
                                    std::string(expected) + "\")"));
        }
        return node;
      }
      // Tested before AndOr, which would refuse a closing word as a command. Since it also comes
      // before the first command, `( )` yields a sequence without children.
      if ((inParens && token->kind == TokenKind::kRParen) || IsOneOf(*token, stops)) {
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
      // `&` separates just as `;` does and leaves no mark in the node, so `a & b` and `a; b` give
      // the same tree. A line feed stays unread for SkipNewlines at the top of the loop.
      if (next->kind == TokenKind::kSemi || next->kind == TokenKind::kAmp) {
        (void)lexer_.Next();
      } else if (next->kind != TokenKind::kNewline && next->kind != TokenKind::kEnd &&
                 !(inParens && next->kind == TokenKind::kRParen) && !IsOneOf(*next, stops)) {
        // Reached by text such as `(a) b`. A stop word may follow a compound command directly, as
        // in `{ (a) }`, while after a simple command it would have been read as one more argument.
        return Fail(ErrSyntax(Describe(*next) + " unexpected"));
      }
    }
  }

  // The result is flat: andOps[i] stands between children[i] and children[i + 1] and is true for
  // `&&`. So `a && b || c` has three children and the operators true, false.
  Result<NodePtr> AndOr() {
    auto first = Pipeline();
    if (!first) {
      return first;
    }
    NodePtr node = NewNode(NodeKind::kAndOr);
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
      node->andOps.push_back(token->kind == TokenKind::kAndIf);
      // The right-hand side may start on a later line. If the text ends here instead, Command
      // reports it as incomplete.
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

  // A leading `!` belongs to the whole pipeline: `! a | b` sets negate once for both stages.
  Result<NodePtr> Pipeline() {
    NodePtr node = NewNode(NodeKind::kPipeline);
    auto token = lexer_.Peek();
    if (!token) {
      return Fail(token.error());
    }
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
    // `! a` keeps its pipeline node despite the single child, because the negation is stored
    // there.
    return node->children.size() == 1 && !node->negate ? node->children[0] : node;
  }

  // Chooses by the first token without consuming it. Redirections after a compound command are
  // gathered here and kept on its node; Simple gathers its own among the words, so its result is
  // returned at once.
  Result<NodePtr> Command() {
    auto token = lexer_.Peek();
    if (!token) {
      return Fail(token.error());
    }
    // Catches text that ends after `|`, `&&` or `!`, so that it counts as incomplete and not as a
    // syntax error.
    if (token->kind == TokenKind::kEnd) {
      return Fail(ErrIncomplete("Syntax error: end of file unexpected"));
    }
    // A placeholder, since a result needs a value; each branch that goes on to the check below
    // replaces it.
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
    } else if (IsOneOf(*token, kClosers)) {
      // Closing words are refused only in a command's first place: `echo fi` is fine, because
      // Simple takes later words without this test.
      return Fail(ErrSyntax(Describe(*token) + " unexpected"));
    } else {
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

  // A compound command one level deeper.
  template <class Body>
  Result<NodePtr> Compound(Body body) {
    // The limit bounds the recursion, and with it the stack, for text like a long run of `(`.
    if (depth_ >= kMaxNesting) {
      return Fail(
          ErrSyntax("nesting too deep (more than " + std::to_string(kMaxNesting) + " levels)"));
    }
    // Raised only while the body is parsed and lowered on failure as well, so commands side by
    // side do not add up; only those inside each other do.
    ++depth_;
    auto node = body();
    --depth_;
    return node;
  }

  Result<NodePtr> Subshell() {
    (void)lexer_.Next();
    NodePtr node = NewNode(NodeKind::kSubshell);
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

  // `}` is a word and not an operator, so it closes the group only where a command could start. In
  // `{ a }` it becomes an argument of `a`, and the group is still open when the text ends.
  Result<NodePtr> Group() {
    (void)lexer_.Next();
    NodePtr node = NewNode(NodeKind::kGroup);
    if (auto status = Body(*node, {"}"}, false); !status) {
      return Fail(status.error());
    }
    if (auto close = Expect("}"); !close) {
      return Fail(close.error());
    }
    return node;
  }

  // Children are pairs of condition and body, followed by one more body when hasElse is set: `if
  // a; then b; elif c; then d; else e; fi` gives the five children a, b, c, d, e.
  Result<NodePtr> If() {
    (void)lexer_.Next();
    NodePtr node = NewNode(NodeKind::kIf);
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
      // Body succeeds only in front of one of its three stop words, so a word that is neither `fi`
      // nor `else` must be `elif`, and the loop reads another pair.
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

  // The children are the condition and then the body. The keyword is used without a check because
  // Command has already peeked at it successfully.
  Result<NodePtr> Loop() {
    auto keyword = lexer_.Next();
    NodePtr node = NewNode(IsWord(*keyword, "while") ? NodeKind::kWhile : NodeKind::kUntil);
    if (auto status = Body(*node, {"do"}, false); !status) {
      return Fail(status.error());
    }
    return DoDone(node);
  }

  // Takes `for x in a b; do`, `for x; do` and `for x do`. The single child is the body.
  Result<NodePtr> For() {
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
    auto token = SkipNewlines();
    if (!token) {
      return Fail(token.error());
    }
    if (IsWord(*token, "in")) {
      (void)lexer_.Next();
      // Tells `for x in; do`, whose list is empty, from `for x; do`, which has no list.
      node->hasIn = true;
      for (;;) {
        // Reserved words mean nothing inside the list: only `;` or a line feed ends it, so in `for
        // x in a do` the `do` is an item.
        auto word = lexer_.Next();
        if (!word) {
          return Fail(word.error());
        }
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
    if (auto skipped = SkipNewlines(); !skipped) {
      return Fail(skipped.error());
    }
    return DoDone(node);
  }

  // The common tail of all loops. It appends the body as the last child: the second for `while`
  // and `until`, the only one for `for`.
  Result<NodePtr> DoDone(NodePtr node) {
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

  // Each successful call appends one child, so the order of a caller's calls fixes the node's
  // layout. The array behind `stops` may be gone once the call is over: pass it down, but do not
  // keep it.
  Status Body(Node& node, Words stops, bool inParens) {
    auto body = Sequence(stops, inParens);
    if (!body) {
      return Fail(body.error());
    }
    node.children.push_back(std::move(*body));
    return {};
  }

  // Consumes the token even when it is the wrong one, which does no harm as the caller then gives
  // up the parse.
  Status Expect(std::string_view word) {
    auto token = lexer_.Next();
    if (!token) {
      return Fail(token.error());
    }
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

  // Redirections may stand anywhere, but assignments only before the first word: `A=1 cmd B=2` has
  // one assignment and the words cmd and B=2.
  Result<NodePtr> Simple() {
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
      if (node->words.empty()) {
        if (auto assignment = AsAssignment(token->word)) {
          node->assignments.push_back(std::move(*assignment));
          continue;
        }
      }
      node->words.push_back(std::move(token->word));
      // Only a first word with nothing before it can name a function. In `A=1 f (` the test is
      // skipped, the command ends at the `(`, and Sequence refuses it.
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
    // Nothing was consumed, as when an operator stands where a command must start: `; a` or `a |
    // ;`.
    if (node->words.empty() && node->assignments.empty() && node->redirections.empty()) {
      auto token = lexer_.Peek();
      return Fail(token ? ErrSyntax(Describe(*token) + " unexpected") : token.error());
    }
    return node;
  }

  // NAME ( ) followed by a compound command.
  Result<NodePtr> Function(Word name) {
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
    if (token->kind == TokenKind::kEnd) {
      return Fail(ErrIncomplete("Syntax error: end of file unexpected"));
    }
    // Command would accept a simple command too, so a body such as `echo` in `f() echo` has to be
    // refused before it is called.
    if (token->kind != TokenKind::kLParen && !IsOneOf(*token, kCompoundStarts)) {
      return Fail(ErrSyntax(Describe(*token) + " unexpected"));
    }
    // Going through Command counts the body's nesting and puts redirections written after it on
    // the body's node, not on the function's.
    auto body = Command();
    if (!body) {
      return body;
    }
    NodePtr node = NewNode(NodeKind::kFunction);
    node->name = std::string(*name.Plain());
    node->children.push_back(std::move(*body));
    return node;
  }

  Status Redirections(Node& node) {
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

  // The caller must have peeked at a redirection operator: neither the token nor its table entry
  // is checked here.
  Result<script::Redirection> Redirection() {
    auto token = lexer_.Next();
    const RedirectionOp* op = FindRedirection(token->kind);
    script::Redirection redirection;
    redirection.op = op->op;
    // A negative ioNumber means that none was written: `2>f` acts on 2, `>f` on the default 1.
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
        // One quoted part marks the whole document as quoted, and its text is then handed to the
        // command without expansion.
        heredoc->quoted = heredoc->quoted || part.quoted;
      }
      if (redirection.target.parts.size() != 1 ||
          redirection.target.parts[0].kind != PartKind::kLiteral) {
        heredoc->delimiter = redirection.target.raw;
      }
      heredoc->stripTabs = token->kind == TokenKind::kDLessDash;
      // The lexer and the node share one Heredoc, so what is filled in later shows in the tree. It
      // is registered before the move below empties the local pointer.
      lexer_.AddHeredoc(heredoc);
      redirection.heredoc = std::move(heredoc);
    }
    return redirection;
  }

  // Returns the first token that is no line feed, still unread, so callers can test it and leave
  // it to the next method. A lexer error ends the loop too.
  Result<Token> SkipNewlines() {
    for (;;) {
      auto token = lexer_.Peek();
      if (!token || token->kind != TokenKind::kNewline) {
        return token;
      }
      (void)lexer_.Next();
    }
  }

  Lexer lexer_;
  // How many levels surround the current position; Compound restores it after each body.
  int depth_;
};

}  // namespace

Result<ParsedScript> Parse(std::string_view text) {
  return Parser(text, 0).Program();
}

Result<NodePtr> ParseSubstitution(std::string_view text, int depth) {
  auto parsed = Parser(text, depth).Program();
  if (!parsed) {
    // The substitution's end is known: what it lacks will not come.
    return Fail(IsIncomplete(parsed.error()) ? Error(parsed.error().Message()) : parsed.error());
  }
  // The body would have to come from text after the substitution, and there is none to read it
  // from.
  if (!parsed->deferred.empty()) {
    return Fail(ErrSyntax("here-document in a substitution without its body"));
  }
  return std::move(parsed->tree);
}

}  // namespace mfs::script
