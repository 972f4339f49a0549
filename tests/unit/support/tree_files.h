// Whole files of a file tree in tests: writing one from a text, and reading one back.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "filetree/filetree.h"
#include "support/test_readers.h"

namespace mfs::testing {

// Writes `text` as the whole file at `path`.
inline Status Put(FileTree& tree, const std::string& path, std::string text) {
  TextReader reader(std::move(text));
  return tree.Write(path, reader, WriteOptions{});
}

// The whole content of the file at `path`: "<missing>" where it cannot be opened, "<unreadable>"
// where reading it fails.
inline std::string Contents(FileTree& tree, const std::string& path) {
  auto reader = tree.Read(path, 0, std::nullopt);
  return reader ? ReadToEnd(**reader).value_or("<unreadable>") : "<missing>";
}

}  // namespace mfs::testing
