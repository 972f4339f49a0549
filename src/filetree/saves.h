// Staged files and how they take the place of the real one. A save writes the new content to a
// hidden staging name beside the file and, once every byte is there, moves it over the file.
// Where the tree's move cannot replace a file in one step (it removes the file first), the
// staged copy is first renamed to a ready name, so that a crash between the removal and the move
// leaves a copy that says it is whole. Whatever fails or stops at any step, the old or the new
// content stays whole under the real name, or under the name that the log and the error give
// when the store failed after the old file was gone: the ready name, or, should even the rename
// to it fail, the staging name. At start, the server finishes what a crash left: a ready file
// whose target is missing goes in its place; a staged one whose target is missing stays where it
// is, since it may be partial or the only copy; every other leftover of its own is removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::tree {

// A hidden name beside `path` for bytes on their way, unique to one save.
std::string StagingName(const std::string& path);
// A hidden name for the bytes of a file held open, unique to one stage, in the top folder, which
// never moves: the file and the folders above it may be renamed while it is open.
std::string HeldStagingName(const std::string& path);

// What a staging or ready name left in the tree stands for.
struct Leftover {
  std::string target;  // the file it was to replace
  bool ready = false;  // its content is whole: it may take the target's place
};
std::optional<Leftover> LeftoverOf(const std::string& path);
// Whether `to` is the ready name that CommitStaged moves the staged copy `staged` to, beside the
// file it replaces: a name of that one save's own, which nothing else makes.
bool IsReadyNameOf(const std::string& to, const std::string& staged);

// Whether the staging or ready name `path` is one of a save of this process still under way, or
// of one whose new content an error said is kept there: a listing leaves those alone, and settles
// every other leftover once the daemon answers (filetree/open_files.h).
bool IsLiveSave(const std::string& path);
// The save staged at `staged` has ended, its copy placed or removed (or that removal failed):
// what is left under its names from now on is a leftover.
void EndSave(const std::string& staged);

// Puts the whole file at `staged` in the place of `path`. On failure either the old file stands
// and no staged copy is left, or the only whole copy is kept under the ready name (the staging
// name should the rename fail too), which the error and the log then give.
Status CommitStaged(FileTree& files, const std::string& path, const std::string& staged);

// The type of CommitStaged's error when it kept the new content under a name of its own; that
// name and the store's failure, taken from such an error (or one that wraps it).
inline constexpr std::string_view kContentKeptType = "ErrContentKept";
struct KeptContent {
  std::string name;
  std::string why;
};
std::optional<KeptContent> KeptContentOf(const Error& error);

// Walks the whole tree and settles every leftover of an earlier run, saying so in the log.
void RecoverLeftovers(FileTree& files);

}  // namespace mfs::tree
