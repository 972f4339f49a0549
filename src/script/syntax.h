// The file mode's parsed command lines: words with their quoting and expansions, redirections,
// here-documents and the node tree that the parser builds and the evaluator walks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mfs::script {

struct Node;
struct Word;

enum class PartKind {
  kLiteral,     // text as it stands
  kParameter,   // $NAME, ${NAME}, $1, $#, $@, $?, ${NAME:-WORD}, ${#NAME}
  kCommand,     // `...` or $(...)
  kTilde,       // ~ or ~USER at the start of a word
  kArithmetic,  // $((...)): `argument` holds the expression, expanded before it is evaluated
};

struct WordPart {
  PartKind kind = PartKind::kLiteral;
  bool quoted = false;  // inside quotes or escaped: no field splitting, not a reserved word
  std::string text;     // the literal text, the parameter's name or the tilde's user
  // A parameter's operator: "", "-", ":-", "+", ":+", "=", ":=", "?", ":?", "%", "%%", "#", "##",
  // and "length" for ${#NAME}.
  std::string op;
  std::vector<Word> argument;     // the word after the operator (one, or none)
  std::shared_ptr<Node> command;  // the substituted command's tree
};

struct Word {
  std::string raw;  // as written, quotes included
  std::vector<WordPart> parts;

  // The text when the word is one unquoted literal (a reserved word, a name), else nullopt.
  std::optional<std::string_view> Plain() const;
};

// A here-document's body: written inline in the command text, or following the command on the
// terminal, to be read as it arrives (`feedIndex` counts the documents that follow this way).
struct Heredoc {
  std::string delimiter;   // quotes removed
  bool quoted = false;     // the body is not expanded
  bool stripTabs = false;  // <<-
  std::optional<std::string> body;
  size_t feedIndex = 0;
};

enum class RedirOp { kIn, kOut, kAppend, kClobber, kInOut, kDupIn, kDupOut, kHeredoc };

struct Redirection {
  int fd = 0;
  RedirOp op = RedirOp::kIn;
  Word target;  // the file name, or the descriptor of a duplication ("2", "-")
  std::shared_ptr<Heredoc> heredoc;
};

struct Assignment {
  std::string name;
  Word value;
};

enum class NodeKind {
  kSequence,    // children one after another
  kAndOr,       // children joined by && (true) or || (false) in `andOps`
  kPipeline,    // children with their outputs joined; `negate` for a leading !
  kSimple,      // assignments, words and redirections
  kSubshell,    // ( children[0] )
  kGroup,       // { children[0] }
  kIf,          // condition, body, condition, body, ..., and an else body when `hasElse`
  kWhile,       // while children[0]; do children[1]; done
  kUntil,       // until children[0]; do children[1]; done
  kFor,         // for name [in words]; do children[0]; done
  kFunction,    // name () children[0]
  kCase,        // case words[0] in patterns[i]) children[i];; ... esac
  kBackground,  // children[0] &
};

// The kinds' names, in the order of NodeKind.
inline constexpr std::string_view kNodeKindNames[] = {
    "sequence", "and-or", "pipeline", "simple command",      "subshell", "group",          "if",
    "while",    "until",  "for",      "function definition", "case",     "background job",
};
static_assert(std::size(kNodeKindNames) == static_cast<size_t>(NodeKind::kBackground) + 1);

struct Node {
  NodeKind kind = NodeKind::kSequence;
  std::vector<std::shared_ptr<Node>> children;
  std::vector<bool> andOps;
  bool negate = false;
  bool hasElse = false;
  bool hasIn = false;  // for: an `in` list was given (else "$@")
  std::string name;    // for: the variable; function: its name
  std::vector<Assignment> assignments;
  std::vector<Word> words;
  std::vector<Redirection> redirections;
  std::vector<std::vector<Word>> patterns;  // case: each item's patterns
};

using NodePtr = std::shared_ptr<Node>;

}  // namespace mfs::script
