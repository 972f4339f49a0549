#include "base/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <string>

namespace mfs {

size_t FreeDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 0;  // the last descriptor is taken (or /proc is missing): nothing to spare
  }
  size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    open += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(dir);
  open -= open > 0 ? 1 : 0;  // the folder's own descriptor, gone again
  const auto soft = static_cast<size_t>(limit.rlim_cur);
  return open < soft ? soft - open : 0;
}

Status KeepDescriptorReserve(size_t reserve) {
  const size_t free = FreeDescriptors();
  if (free >= reserve) {
    return {};
  }
  return Fail(Error::Typed(kDescriptorReserveType,
                           "too few free descriptors: the server keeps its last " +
                               std::to_string(reserve) + " for new logins (" +
                               std::to_string(free) + " free); close some files first",
                           std::nullopt));
}

}  // namespace mfs
