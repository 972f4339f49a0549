// What the file trees share beyond their interface: path helpers and the rules for replacing an
// entry, so that the tree in memory and the tree in the daemon decide alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::tree {

// The folder that holds `path` ("/" for "/" itself) and the last segment of `path`.
std::string ParentOf(std::string_view path);
std::string BaseName(std::string_view path);
// True when `path` is `folder` or lies below it.
bool IsAtOrBelow(std::string_view path, std::string_view folder);

// The error of an operation on `path` that stands for `kind`: it reads "PATH: kind" and is `kind`.
Error PathError(std::string_view path, const Error& kind);

// Whether an entry `from` may take the place of the existing entry `to` (rename(2)'s rules): a
// folder replaces only an empty folder, a file only a file.
Status CheckReplaceable(const std::string& toPath, const Entry& from, const Entry& to,
                        bool toIsEmpty);
// The root folder itself is never removed, moved or replaced.
Status CheckNotRoot(const std::string& path);
// Neither end of a move is the root folder, nor the target of a copy; and no folder goes below
// itself, which would make it its own ancestor.
Status CheckTransfer(const std::string& from, const std::string& to, bool keepSource);

// What a tree that keeps no links answers to MakeLink.
Status LinksNotSupported(const std::string& path);
// What a tree that keeps no named pipes answers to MakePipe and to PipeAt.
Status PipesNotPermitted(const std::string& path);
Result<std::shared_ptr<NamedPipe>> NoPipeAt(const std::string& path);
// Create as a stat of the path and of its folder, then an empty write: one step only where
// nothing else changes the tree between them (a tree of one session, or one whose changes are
// made one at a time).
Status CreateByWriting(FileTree& tree, const std::string& path);

class OpenName;

// A save that replaces a file only once its whole new content is in the store: the bytes go to
// `temporary` beside the file, and CommitSave moves that over the file, keeping its mode. In a
// tree whose moves and removals a table of open files follows, the save follows the file as an
// open one (filetree/open_files.h): its bytes wait in the top folder, which never moves, and go
// where the file is by the end, or nowhere once it is gone.
struct SavePlan {
  std::string path;
  std::string temporary;
  std::optional<uint32_t> oldMode;  // the mode of the file being replaced, if there is one
  std::shared_ptr<OpenName> name;   // where the file is now, where a table follows it
};
// Fails for a folder or the root folder, before any byte is written.
Result<SavePlan> PlanSave(FileTree& tree, const std::string& path);
// On failure the old file stays whole, or the new one is kept under the name the error gives
// (CommitStaged's rule).
Status CommitSave(FileTree& tree, const SavePlan& plan);
void AbandonSave(FileTree& tree, const SavePlan& plan);
// The upload of a planned save: StartUpload's `replace`, for a caller that planned it first.
Result<std::unique_ptr<Upload>> StartSave(FileTree& tree, SavePlan plan,
                                          const WriteOptions& options);

}  // namespace mfs::tree
