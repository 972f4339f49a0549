// Pathname expansion in the file mode: an unquoted word with *, ? or [...] stands for the names
// of the tree and of the imitated system folders that it matches, sorted; no match leaves the
// word as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::script {

// The most names one word may expand to; more is an error rather than a flood of calls.
inline constexpr size_t kMaxGlobMatches = 10000;

// True when `pattern` holds a *, ?, or [ with a ] after it, that is not escaped by a backslash
// (quoted characters reach here escaped).
bool HasGlobCharacters(std::string_view pattern);

// The names that `pattern` (characters that were quoted escaped with a backslash) matches, seen
// from the folder `cwd`, in byte order; relative patterns give relative names. A wildcard never
// matches a leading dot. Empty when nothing matches.
Result<std::vector<std::string>> ExpandPathname(FileTree& tree, const std::string& cwd,
                                                std::string_view pattern);

}  // namespace mfs::script
