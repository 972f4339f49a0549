// A tree in which one folder (the file mode's /tmp) is held in memory in front of another tree:
// the names at and below it never reach the other tree, and go with the tree when it is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filetree/filetree.h"

namespace mfs {

struct MemoryFolderLimits {
  uint64_t bytes = 64 * 1024 * 1024;  // all files in the folder together
  size_t names = 10000;               // files and folders in it
};

// `folder` (absolute, normalised, not "/") lives in memory, made at once; every other path is
// `site`'s, which must outlive the result. Moves and copies between the two stream the bytes.
std::unique_ptr<FileTree> NewMemoryFolderTree(FileTree& site, std::string folder,
                                              MemoryFolderLimits limits = {});
// The same with the folder held in `memory`, a memory tree that several such trees may share
// (each over a site tree of its own): what one writes below the folder, the others see, and the
// limits count all that it holds. Named pipes need a memory that holds them
// (NewPipeHoldingTree, filetree/named_pipe.h).
std::unique_ptr<FileTree> NewMemoryFolderTree(FileTree& site, std::string folder,
                                              std::shared_ptr<FileTree> memory,
                                              MemoryFolderLimits limits = {});

}  // namespace mfs
