#include "filetree/folder_times.h"

#include <algorithm>

namespace mfs::tree {

void FolderTimes::Changed(const std::string& folder, int64_t now) {
  std::lock_guard lock(mutex_);
  if (changed_.size() >= kCapacity) {
    changed_.clear();
  }
  int64_t& time = changed_[folder];
  time = std::max(time, now);
}

void FolderTimes::Set(const std::string& folder) {
  std::lock_guard lock(mutex_);
  changed_.erase(folder);
}

void FolderTimes::ForgetAtOrBelow(const std::string& path) {
  std::lock_guard lock(mutex_);
  changed_.erase(path);
  const std::string below = path == "/" ? "/" : path + "/";
  auto from = changed_.lower_bound(below);
  auto to = from;
  while (to != changed_.end() && to->first.starts_with(below)) {
    ++to;
  }
  changed_.erase(from, to);
}

int64_t FolderTimes::Shown(const std::string& folder, int64_t shown) const {
  std::lock_guard lock(mutex_);
  const auto found = changed_.find(folder);
  return found == changed_.end() ? shown : std::max(shown, found->second);
}

}  // namespace mfs::tree
