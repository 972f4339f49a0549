// Emacs's lock files: a symbolic link ".#NAME" beside a file NAME whose buffer has unsaved
// changes, with its holder ("user@host.pid:boot") as the target. They are held in the server's
// memory, shared by every session, and never reach the store: a lock lives as long as the server
// does, and one left behind by a client that went away names that client until it is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "filetree/filetree.h"

namespace mfs {

struct LockLinkLimits {
  size_t links = 10000;       // held at once, by every session together
  size_t targetBytes = 4095;  // a target's length, as a file system's PATH_MAX - 1
};

// True for a path whose last segment names a lock file (".#NAME").
bool IsLockLinkName(std::string_view path);

// The tree over `site` in which the lock links live in memory: MakeLink of a lock name holds it
// there, Stat, List and Remove see it, and every other change of a held link is refused (its
// target is only text and never followed). Links below a folder that is moved or removed go with
// it. Every other path, and every other link, is `site`'s.
std::shared_ptr<FileTree> NewLockLinkTree(std::shared_ptr<FileTree> site,
                                          std::function<int64_t()> now = nullptr,
                                          LockLinkLimits limits = {});

}  // namespace mfs
