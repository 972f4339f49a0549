/*
 * Resolves a path with a stack of segments, the folder's first and then the name's, and joins what
 * is left.
 */
#include "filestore/normalize_path.h"

#include <string>
#include <string_view>
#include <vector>

namespace mfs {

std::string NormalizePath(std::string_view cwd, std::string_view name) {
  std::vector<std::string_view> segments;
  const auto take = [&segments](std::string_view text) {
    while (!text.empty()) {
      const size_t slash = text.find('/');
      const std::string_view segment = text.substr(0, slash);
      // The last segment has no slash: npos + 1 would wrap to 0 and repeat it forever.
      text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
      if (segment.empty() || segment == ".") {
        continue;
      }
      if (segment == "..") {
        if (!segments.empty()) {
          segments.pop_back();
        }
        continue;
      }
      segments.push_back(segment);
    }
  };
  // From "/x", "../b" gives "/b", while "/b" never looks at cwd.
  if (!name.starts_with('/')) {
    take(cwd);
  }
  take(name);
  std::string path;
  for (const std::string_view segment : segments) {
    path += '/';
    path += segment;
  }
  // With no segments left, as for "/a/..", the loop adds no slash.
  return path.empty() ? "/" : path;
}

}  // namespace mfs
