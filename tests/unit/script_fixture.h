// Runs file-mode sessions over a text of input lines with the memory tree, for the interpreter's
// tests and fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.h"
#include "filetree.h"
#include "script_session.h"

namespace mfs::script {

struct SessionResult {
  std::string output;
  std::vector<std::string> prompts;  // every prompt the session changed to
  ShellState state;
};

// Feeds `input` in pieces of `chunk` bytes, as a terminal's reads would come.
inline SessionResult RunSession(FileTree& tree, std::string input, BuiltinFinder find = FindBuiltin,
                                size_t chunk = 4096) {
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
  };
  result.state.variables["PS2"] = "";
  RunScriptSession(lines, tree, result.state, nullptr, io, find);
  return result;
}

// The whole content of a file of the tree, or "<missing>".
inline std::string Contents(FileTree& tree, const std::string& path) {
  auto reader = tree.Read(path, 0, std::nullopt);
  if (!reader) {
    return "<missing>";
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = (*reader)->Read(buffer);
    if (!n) {
      return n.error().Is(ErrEOF()) ? text : "<unreadable>";
    }
    text.append(buffer, *n);
  }
}

inline void Put(FileTree& tree, const std::string& path, std::string text) {
  class Text : public Reader {
   public:
    explicit Text(std::string t) : text_(std::move(t)) {}
    Result<size_t> Read(std::span<char> buffer) override {
      if (position_ == text_.size()) {
        return Fail(ErrEOF());
      }
      const size_t n = std::min(buffer.size(), text_.size() - position_);
      std::memcpy(buffer.data(), text_.data() + position_, n);
      position_ += n;
      return n;
    }

   private:
    std::string text_;
    size_t position_ = 0;
  } reader(std::move(text));
  (void)tree.Write(path, reader, WriteOptions{});
}

}  // namespace mfs::script
