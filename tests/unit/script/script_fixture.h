// Runs file-mode sessions over a text of input lines with the memory tree, for the interpreter's
// tests and fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/builtins.h"
#include "filetree/filetree.h"
#include "script/session.h"
#include "support/test_readers.h"
#include "support/tree_files.h"

namespace mfs::script {

struct SessionResult {
  std::string output;
  std::vector<std::string> prompts;  // every prompt the session changed to
  ShellState state;
};

// Feeds `input` in pieces of `chunk` bytes, as a terminal's reads would come.
inline SessionResult RunSession(FileTree& tree, std::string input, BuiltinFinder find = FindBuiltin,
                                size_t chunk = 4096, SessionBounds bounds = {}) {
  SessionResult result;
  size_t position = 0;
  LineReader lines([&](std::span<char> buffer) -> Result<size_t> {
    if (position == input.size()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min({buffer.size(), chunk, input.size() - position});
    std::memcpy(buffer.data(), input.data() + position, n);
    position += n;
    return n;
  });
  const SessionIo io{
      .write = [&](std::string_view bytes) -> Status {
        result.output.append(bytes);
        return {};
      },
      .setPrompt = [&](const std::string& prompt) { result.prompts.push_back(prompt); },
      .writePrompt = [] {},
      .stopped = [] { return false; },
      .treeReady = {},
      .lineDropped = {},
  };
  result.state.variables["PS2"] = "";
  RunScriptSession(lines, tree, result.state, nullptr, io, find, bounds);
  return result;
}

using testing::Contents;

inline void Put(FileTree& tree, const std::string& path, std::string text) {
  (void)testing::Put(tree, path, std::move(text));
}

}  // namespace mfs::script
