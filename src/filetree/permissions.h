// What the session's user may do with an entry. The user owns every entry of the site and is not
// root (base/fixed.h), so the owner's bits of an entry's mode decide, as access(2) decides for an
// ordinary owner. An entry without a mode of its own shows 0644 or 0755, which allow all that a
// file or a folder is used for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::tree {

enum class Access : uint32_t {
  kRead = 0400,    // a file's bytes, a folder's names
  kWrite = 0200,   // a file's bytes
  kSearch = 0100,  // going into a folder (and running a file)
};

bool OwnerMay(uint32_t mode, Access want);

// The nine letters of `mode` as ls -l shows them after the type ("rwxr-sr-t"): each set-id and
// the sticky bit in place of the x of its class, lower-case over an x.
std::string PermissionLetters(uint32_t mode);

// Fails with "PATH: permission denied" (ErrPermissionDenied) when the owner's bits of `mode` do
// not allow `want`.
Status CheckAccess(const std::string& path, uint32_t mode, Access want);

// The tree over `inner` that holds the owner's bits of folders as a Linux host does: x of every
// folder on the way to reach anything below it, w of a folder to make, remove or rename a name
// in it (a file's own bits are for the open that names it). It takes the store's paths, below
// the following of links, so that it sees the folders a path really goes through.
std::shared_ptr<FileTree> NewOwnerBitsTree(std::shared_ptr<FileTree> inner);

}  // namespace mfs::tree
