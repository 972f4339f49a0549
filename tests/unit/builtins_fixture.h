// Runs one built-in with captured outputs and a given input, for the built-ins' table tests.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "builtins.h"
#include "filetree.h"

namespace mfs {

class CapturedOutput : public Output {
 public:
  Status Write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (position_ == text_.size()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), text_.size() - position_);
    std::copy_n(text_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t position_ = 0;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Looks the command up by argv[0] and runs it; status 127 when there is no such built-in.
inline RunResult RunBuiltin(FileTree& tree, ShellState& state, std::vector<std::string> argv,
                            std::string input = "") {
  RunResult result;
  const Builtin builtin = FindBuiltin(argv.at(0));
  if (builtin == nullptr) {
    result.status = 127;
    return result;
  }
  StringReader in(std::move(input));
  CapturedOutput out;
  CapturedOutput err;
  BuiltinContext context{tree, state, CommandIo{in, out, err}};
  result.status = builtin(context, argv);
  result.out = out.text;
  result.err = err.text;
  return result;
}

}  // namespace mfs
