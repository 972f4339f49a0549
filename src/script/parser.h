// The file mode's parser: the part of the shell grammar that TRAMP uses, one function per level
// (list, and-or, pipeline, command, simple command), building the node tree of script/syntax.h.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "script/syntax.h"

namespace mfs::script {

struct ParsedScript {
  NodePtr tree;  // a sequence; empty for a text of blanks and comments
  // The here-documents whose bodies follow the text, in the order they are to be read.
  std::vector<std::shared_ptr<Heredoc>> deferred;
};

// The commands of a text. IsIncomplete(error) when the text ends where more must follow; any
// other error is a syntax error ("Syntax error: ...").
Result<ParsedScript> Parse(std::string_view text);

// The commands of a `...` or $(...) substitution, nested `depth` levels deep.
Result<NodePtr> ParseSubstitution(std::string_view text, int depth);

}  // namespace mfs::script
