// One built-in run over a small tree in memory: the input's first line is the command's standard
// input, every further line one word of the command. Whatever the words, the built-in answers
// with a status of a real command and leaves the tree readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/builtins.h"
#include "filetree/filetree.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

class TextReader : public mfs::Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  mfs::Result<size_t> Read(std::span<char> buffer) override {
    if (text_.empty()) {
      return mfs::Fail(mfs::ErrEOF());
    }
    const size_t n = std::min(buffer.size(), text_.size());
    text_.copy(buffer.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

class Discard : public mfs::Output {
 public:
  mfs::Status Write(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  size_t written = 0;
};

std::unique_ptr<mfs::FileTree> SmallTree() {
  auto tree = mfs::NewMemoryFileTree();
  (void)tree->MakeFolder("/sub", false);
  TextReader contents("<h1>hello</h1>\n");
  (void)tree->Write("/index.html", contents, mfs::WriteOptions{});
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t firstEnd = text.find('\n');
  const std::string_view input = text.substr(0, firstEnd);
  std::vector<std::string> argv;
  while (firstEnd != std::string_view::npos && !text.empty()) {
    text.remove_prefix(text.find('\n') + 1);
    argv.emplace_back(text.substr(0, text.find('\n')));
    if (text.find('\n') == std::string_view::npos) {
      break;
    }
  }
  if (argv.empty() || argv.size() > 64) {
    return 0;
  }
  const mfs::Builtin builtin = mfs::FindBuiltin(argv[0]);
  if (builtin == nullptr) {
    return 0;
  }
  auto tree = SmallTree();
  mfs::ShellState state;
  TextReader in(input);
  Discard out;
  Discard err;
  mfs::BuiltinContext context{*tree, state, mfs::CommandIo{in, out, err}, nullptr};
  const int status = builtin(context, argv);
  Check(status >= 0 && status <= 255);
  Check(state.cwd.starts_with('/'));
  Check(tree->Stat("/").has_value());
  return 0;
}
