// Open files as a file system has them: an open file is a file, not a name. The tree that the
// sessions share keeps a table of the names of the files that handles hold open (OpenName), and
// every move and removal through it carries them along: a move of the file or of any folder
// above it changes the name to where the file is now; a removal of the file or of a folder
// above it, or a move of another entry onto its name, leaves it gone, and a new file made under
// the old name is not the one held open. Listings through the tree leave out the names that
// saves stage their bytes under (filetree/saves.h), and a save's whole copy left in place of a
// file missing from the listing goes in that file's place then (a daemon that stopped between
// the two steps of a replace), without waiting for the server's next start; so does the copy that
// a save through the table had to keep under its ready name (the daemon failed once the old file
// was gone), at the first look-up of the file or its folder once the daemon answers again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::tree {

class OpenFiles;

// Where one open file is now.
class OpenName {
 public:
  // A name that nothing follows, for a tree that keeps no table: it stays as given.
  static std::shared_ptr<OpenName> Fixed(std::string path);

  explicit OpenName(std::string path, OpenFiles* table = nullptr);
  std::string Path() const;
  // Removed, or replaced by another entry: nothing at any name is this file any more.
  bool Gone() const;
  // Runs `step` with the file's path now, while no other move or removal through the table
  // goes on, and its own change nothing that the table follows: it puts the file's new bytes in
  // place. A gone name runs nothing and answers ErrNoSuchFile.
  Status AtName(const std::function<Status(const std::string& path)>& step) const;

 private:
  friend class OpenFiles;
  OpenFiles* table_;  // whose lock guards the two below; none for a fixed name
  std::string path_;
  bool gone_ = false;
};

// The table of open names of one tree.
class OpenFiles {
 public:
  explicit OpenFiles(FileTree& inner) : inner_(inner) {}

  std::shared_ptr<OpenName> Follow(const std::string& path);

  // A move or a removal through the table, and what it does to the names.
  Status Move(const std::string& from, const std::string& to);
  Status Remove(const std::string& path, bool recursive);

  // Puts a copy that a save kept under its ready name in its file's place, once the file is
  // still missing and the daemon answers; at a look-up of `path`, the file or its folder.
  void PutBackKept(const std::string& path);

 private:
  friend class OpenName;
  void Prune();
  // Whether `ready` went in the place of `target`, or is no longer needed; false while the
  // daemon does not answer.
  bool Settled(const std::string& ready, const std::string& target);

  struct KeptCopy {
    std::string ready;
    std::string target;  // where the file was when its save was put in place
  };

  FileTree& inner_;
  // Taken again by the thread that runs a step of AtName, whose changes go through the table.
  std::recursive_mutex mutex_;
  int inAtName_ = 0;  // how deep that thread is in AtName steps
  std::vector<std::weak_ptr<OpenName>> names_;
  std::mutex keptMutex_;  // guards kept_
  std::vector<KeptCopy> kept_;
  std::atomic<bool> anyKept_ = false;
};

// The shared tree over `inner`, with its table of open names.
std::shared_ptr<FileTree> NewOpenFilesTree(std::shared_ptr<FileTree> inner);

// The open name of `path` in `tree`: followed through the table that keeps it, or fixed when
// none does.
std::shared_ptr<OpenName> FollowName(FileTree& tree, const std::string& path);

}  // namespace mfs::tree
