// The largest file the file mode keeps (--max-file-size), for every writer at once: the shell's
// redirections, dd, cp, truncate, scp and SFTP all write through this tree, so no client makes
// the daemon store (or the server stream) a bigger one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "filetree/filetree.h"

namespace mfs {

// "file too large": a write would end past the largest size (EFBIG).
const Error& ErrFileTooLarge();
// "no space left on device": a bounded store is full (ENOSPC).
const Error& ErrNoSpace();
// "file name too long" (ENAMETOOLONG).
const Error& ErrNameTooLong();

// The lengths a Linux file system takes: a name of kMaxNameBytes, a path of kMaxPathBytes.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4096;
// Fails with ErrNameTooLong for a path that a file system would refuse to make, for the trees
// that hold what they make in the server's memory.
Status CheckNameLengths(const std::string& path);

// The tree over `inner` whose writes and stored bytes end at `maxFileBytes` at most: a write that
// would go past it fails with ErrFileTooLarge, and nothing is written.
std::shared_ptr<FileTree> NewSizeBoundTree(std::shared_ptr<FileTree> inner, uint64_t maxFileBytes);

}  // namespace mfs
