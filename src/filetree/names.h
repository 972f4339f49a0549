// The one rule for the names the tree passes to the daemon: a name that a supported daemon would
// read as another path (a separator of its own, white space it trims, bytes it cannot decode) is
// refused before any call, never mapped to what the daemon would make of it.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs {

// The kind of error for a path that the rule refuses ("invalid argument" as the system says).
const Error& ErrInvalidName();

namespace tree {

// Refuses a path with a segment that js-ipfs or Kubo would read differently: `\` or `^` (js-ipfs
// splits paths there), trailing white space (js-ipfs trims a path's ends with JavaScript's
// notion of white space), or bytes that are not UTF-8 (both daemons' HTTP and JSON layers turn
// them into U+FFFD, so two names would meet in one). "." and ".." never reach here: paths are
// normalised first, as Go's path.Clean in Kubo would do.
Status CheckName(std::string_view path);

}  // namespace tree

// `inner` with every path of every operation checked by CheckName first.
std::unique_ptr<FileTree> WithNameRule(std::unique_ptr<FileTree> inner);

}  // namespace mfs
