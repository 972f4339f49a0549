// Staged files and how they take the place of the real one. A save writes the new content to a
// hidden staging name beside the file, renames it to a ready name once every byte is there, and
// then moves it over the file. Whatever fails or stops at any step, the old or the new content
// stays whole under the real name, or under the ready name that the log and the error give when
// the store failed between removing the old file and moving the new one in. At start, the
// server finishes what a crash left: a ready file whose target is missing goes in its place,
// every other leftover of its own is removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::tree {

// A hidden name beside `path` for bytes on their way, unique to one save.
std::string StagingName(const std::string& path);

// What a staging or ready name left in the tree stands for.
struct Leftover {
  std::string target;  // the file it was to replace
  bool ready = false;  // its content is whole: it may take the target's place
};
std::optional<Leftover> LeftoverOf(const std::string& path);
// Whether `to` is the ready name that CommitStaged moves the staged copy `staged` to: a name of
// that one save's own, which nothing else makes.
bool IsReadyNameOf(const std::string& to, const std::string& staged);

// Puts the whole file at `staged` in the place of `path`. On failure either the old file stands
// and no staged copy is left, or the only whole copy is kept under the ready name, which the
// error and the log then give.
Status CommitStaged(FileTree& files, const std::string& path, const std::string& staged);

// The type of CommitStaged's error when it kept the new content under the ready name; that name
// and the store's failure, taken from such an error (or one that wraps it).
inline constexpr std::string_view kContentKeptType = "ErrContentKept";
struct KeptContent {
  std::string name;
  std::string why;
};
std::optional<KeptContent> KeptContentOf(const Error& error);

// Walks the whole tree and settles every leftover of an earlier run, saying so in the log.
void RecoverLeftovers(FileTree& files);

}  // namespace mfs::tree
