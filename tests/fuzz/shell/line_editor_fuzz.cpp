// The line editor with any keys: nothing breaks, lines stay bounded; and plain text with line
// ends, in reads of any size, is shown exactly as it came and gives the same lines, which is what
// a program that types at the terminal relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/line_editor.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct Result {
  std::string screen;
  std::vector<std::string> lines;
};

Result Feed(mfs::LineEditor& editor, std::string_view input, size_t piece) {
  Result result;
  result.screen = editor.Start("$ ");
  for (size_t offset = 0; offset < input.size(); offset += piece) {
    result.screen += editor.Feed(input.substr(offset, piece));
    mfs::LineEditor::Finished finished;
    while (editor.Take(finished)) {
      Check(finished.line.size() <= 64 * 1024);
      result.lines.push_back(finished.line);
    }
  }
  return result;
}

std::vector<std::string> Names(std::string_view word, bool commandPosition) {
  std::vector<std::string> names;
  for (const char* name : {"cat", "cd", "docs/", "docs/a b", "docs/ab"}) {
    if (std::string_view(name).starts_with(word) && (commandPosition || name[0] == 'd')) {
      names.emplace_back(name);
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const size_t piece : {size_t{1}, size_t{3}, input.size() + 1}) {
    mfs::LineEditor editor(Names);
    (void)Feed(editor, input, piece);
  }
  std::string plain;
  for (const char byte : input) {
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\n') {
      plain += byte;
    }
  }
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = plain.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(plain.substr(start, end - start));
  }
  for (const size_t piece : {size_t{1}, size_t{3}, plain.size() + 1}) {
    mfs::LineEditor editor;
    const Result result = Feed(editor, plain, piece);
    Check(result.screen == plain);
    Check(result.lines == lines);
  }
  return 0;
}
