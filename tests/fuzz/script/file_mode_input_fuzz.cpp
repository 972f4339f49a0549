// The file mode's interpreter on arbitrary terminal input: lexer, parser and evaluator with the
// built-ins over a tree in memory. Endless loops are cut by the session's stop check, as a
// client's hang-up cuts them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "filetree/filetree.h"
#include "script/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto tree = mfs::NewMemoryFileTree();
  size_t position = 0;
  // Reads end anywhere: seven bytes at a time.
  mfs::script::LineReader lines([&](std::span<char> buffer) -> mfs::Result<size_t> {
    if (position == input.size()) {
      return mfs::Fail(mfs::ErrEOF());
    }
    const size_t n = std::min({buffer.size(), size_t{7}, input.size() - position});
    std::memcpy(buffer.data(), input.data() + position, n);
    position += n;
    return n;
  });
  size_t turns = 0;
  size_t written = 0;
  const mfs::script::SessionIo io{
      .write = [&](std::string_view bytes) -> mfs::Status {
        written += bytes.size();
        return {};
      },
      .setPrompt = [](const std::string&) {},
      .writePrompt = [] {},
      .stopped = [&] { return ++turns > 1000; },
      .treeReady = {},
      .lineDropped = {},
  };
  mfs::ShellState state;
  mfs::script::RunScriptSession(lines, *tree, state, nullptr, io);
  return 0;
}
