// Open files as a file system has them: an open file is a file, not a name. The tree that the
// sessions share keeps a table of the names of the files that handles hold open (OpenName), and
// every move and removal through it carries them along: a move of the file or of any folder
// above it changes the name to where the file is now; a removal of the file or of a folder
// above it, or a move of another entry onto its name, leaves it gone, and a new file made under
// the old name is not the one held open. Listings through the tree leave out the names that
// saves stage their bytes under (filetree/saves.h), and a save's whole copy left in place of a
// file missing from the listing goes in that file's place then (a daemon that stopped between
// the two steps of a replace), without waiting for the server's next start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::tree {

// Where one open file is now.
class OpenName {
 public:
  // A name that nothing follows, for a tree that keeps no table: it stays as given.
  static std::shared_ptr<OpenName> Fixed(std::string path);

  explicit OpenName(std::string path, std::mutex* table = nullptr);
  std::string Path() const;
  // Removed, or replaced by another entry: nothing at any name is this file any more.
  bool Gone() const;

 private:
  friend class OpenFiles;
  std::mutex* table_;  // the table's lock, which guards the two below; none for a fixed name
  std::string path_;
  bool gone_ = false;
};

// The table of open names of one tree, and the steps that must see a name stay put.
class OpenFiles {
 public:
  explicit OpenFiles(FileTree& inner) : inner_(inner) {}

  std::shared_ptr<OpenName> Follow(const std::string& path);
  // Runs `step` with the tree below the table and the file's name now, while no move or removal
  // through the table goes on; a gone name runs nothing and answers ErrNoSuchFile.
  Status AtName(const OpenName& name,
                const std::function<Status(FileTree& files, const std::string& path)>& step);

  // A move or a removal through the table, and what it does to the names.
  Status Move(const std::string& from, const std::string& to);
  Status Remove(const std::string& path, bool recursive);

 private:
  void Prune();

  FileTree& inner_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<OpenName>> names_;
};

// The shared tree over `inner`, with its table of open names.
std::shared_ptr<FileTree> NewOpenFilesTree(std::shared_ptr<FileTree> inner);
// The table of `tree` when it is such a tree; nullptr for any other.
OpenFiles* OpenFilesOf(FileTree& tree);

// The open name of `path` in `tree`: followed through the tree's table, or fixed when it keeps
// none.
std::shared_ptr<OpenName> FollowName(FileTree& tree, const std::string& path);
// Runs `step` on `tree` at the name's current path, as OpenFiles::AtName does, or at the fixed
// path of a tree without a table.
Status AtName(FileTree& tree, const OpenName& name,
              const std::function<Status(FileTree& files, const std::string& path)>& step);

}  // namespace mfs::tree
