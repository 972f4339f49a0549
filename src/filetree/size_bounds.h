// The largest file the file mode keeps (--max-file-size), for every writer at once: the shell's
// redirections, dd, cp, truncate, scp and SFTP all write through this tree, so no client makes
// the daemon store (or the server stream) a bigger one.
#pragma once

#include <cstdint>
#include <memory>

#include "filetree/filetree.h"

namespace mfs {

// "file too large": a write would end past the largest size (EFBIG).
const Error& ErrFileTooLarge();
// "no space left on device": a bounded store is full (ENOSPC).
const Error& ErrNoSpace();

// The tree over `inner` whose writes and stored bytes end at `maxFileBytes` at most: a write that
// would go past it fails with ErrFileTooLarge, and nothing is written.
std::shared_ptr<FileTree> NewSizeBoundTree(std::shared_ptr<FileTree> inner, uint64_t maxFileBytes);

}  // namespace mfs
