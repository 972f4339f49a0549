// The rule for the names the tree passes to the daemon: a name that the daemon behind the tree
// would read as another path (a separator of its own, white space it trims, bytes it cannot
// decode) is refused before any call, never mapped to what the daemon would make of it. What
// each daemon reads differently is a fact of its dialect (filestore/daemon_dialect.h).
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "filestore/daemon_dialect.h"
#include "filetree/filetree.h"

namespace mfs {

// The kind of error for a path that the rule refuses ("invalid argument" as the system says).
const Error& ErrInvalidName();

namespace tree {

// Refuses a path with a segment that `daemon` would read differently: `\` or `^` where it splits
// paths there, trailing white space where it trims a path's end (with JavaScript's notion of
// white space), and on every daemon bytes that are not UTF-8 (the HTTP and JSON layers of both
// turn them into U+FFFD, so two names would meet in one). "." and ".." never reach here: paths
// are normalised first, as Go's path.Clean in Kubo would do.
Status CheckName(std::string_view path, const DaemonDialect& daemon);

}  // namespace tree

// `inner` with every path of every operation checked by CheckName for `daemon` first.
std::unique_ptr<FileTree> WithNameRule(std::unique_ptr<FileTree> inner,
                                       const DaemonDialect& daemon);

}  // namespace mfs
