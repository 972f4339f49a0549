#include "filetree/permissions.h"

#include "filetree/filetree.h"
#include "filetree/rules.h"

namespace mfs::tree {

bool OwnerMay(uint32_t mode, Access want) {
  return (mode & static_cast<uint32_t>(want)) != 0;
}

Status CheckAccess(const std::string& path, uint32_t mode, Access want) {
  if (!OwnerMay(mode, want)) {
    return Fail(PathError(path, ErrPermissionDenied()));
  }
  return {};
}

}  // namespace mfs::tree
