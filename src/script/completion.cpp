/*
 * Turns the text typed so far into the words that may replace it. CompleteWord takes built-in
 * names for a command without a slash and otherwise lists the folder afresh on each call, so no
 * state is kept between calls.
 */
#include "script/completion.h"

#include <algorithm>

#include "builtins/table.h"
#include "filestore/normalize_path.h"

namespace mfs {
namespace script {
namespace {

std::vector<std::string> CommandNames(std::string_view word) {
  std::vector<std::string> names;
  for (const std::string_view name : BuiltinNames()) {
    if (name.starts_with(word)) {
      names.emplace_back(name);
    }
  }
  return names;
}

std::vector<std::string> FileNames(FileTree& tree, const ShellState& state, std::string_view word) {
  // The slash stays with the folder part: "src/ma" gives "src/" and "ma", and "/et" gives "/", so
  // the root is listed instead of the current folder.
  const size_t slash = word.rfind('/');
  const std::string_view folderPart =
      slash == std::string_view::npos ? std::string_view() : word.substr(0, slash + 1);
  const std::string_view prefix = word.substr(folderPart.size());
  auto entries = tree.List(NormalizePath(state.cwd, folderPart.empty() ? "." : folderPart));
  if (!entries) {
    return {};
  }
  std::vector<std::string> names;
  for (const Entry& entry : *entries) {
    if (!entry.Name.starts_with(prefix) ||
        (entry.Name.starts_with('.') && !prefix.starts_with('.'))) {
      continue;
    }
    // The folder part goes back as it was typed, not normalized, because a candidate replaces the
    // whole word.
    std::string name(folderPart);
    name += entry.Name;
    if (entry.IsFolder()) {
      name += '/';
    }
    names.push_back(std::move(name));
  }
  // Sorted after the slash is added, since it counts in byte order: "a.b" comes before "a/".
  std::ranges::sort(names);
  return names;
}

}  // namespace

std::vector<std::string> CompleteWord(FileTree& tree, const ShellState& state,
                                      std::string_view word, bool commandPosition) {
  if (commandPosition && !word.contains('/')) {
    return CommandNames(word);
  }
  return FileNames(tree, state, word);
}

}  // namespace script
}  // namespace mfs
