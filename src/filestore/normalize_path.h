// The one rule by which every client name becomes a path below the root folder, shared by the
// store and the file tree.
#pragma once

#include <string>
#include <string_view>

namespace mfs {

// The absolute, normalised form of `name` seen from the folder `cwd` (itself absolute and
// normalised): "." and empty segments dropped, ".." taking one segment off, never above "/".
std::string NormalizePath(std::string_view cwd, std::string_view name);

}  // namespace mfs
