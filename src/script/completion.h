// What Tab completes on a person's command line: command names from the built-ins' table, file
// and folder names from the session's tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "builtins/builtins.h"
#include "filetree/filetree.h"

namespace mfs {
namespace script {

// The words that may stand for `word` (the text typed so far, unquoted), in byte order: a
// folder's with a "/" after it. Names beginning with "." only when `word`'s last segment does.
std::vector<std::string> CompleteWord(FileTree& tree, const ShellState& state,
                                      std::string_view word, bool commandPosition);

}  // namespace script
}  // namespace mfs
