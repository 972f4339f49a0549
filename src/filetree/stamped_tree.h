// The times a client is shown, kept truthful over a store that keeps them loosely: js-ipfs keeps
// a file's old time when its contents are written and keeps no time at all for most entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "filetree/filetree.h"

namespace mfs {

// The clock that stamps writes: seconds since the epoch.
using StampClock = std::function<int64_t()>;

// The tree over `inner` whose every entry carries a time (Entry::Mtime is always set) and whose
// writes stamp the file with the time of the write. A file changed by someone else without a new
// time shows a time other than before, so that a client comparing times sees the change. The
// tree is shared by every session: it makes the store's changes (moves, removals, creations,
// the placing of written bytes) one at a time, so that saves of one file by two clients at once
// each stay whole and no write in one folder loses another's file.
std::shared_ptr<FileTree> NewStampedFileTree(std::shared_ptr<FileTree> inner,
                                             StampClock now = nullptr);

}  // namespace mfs
