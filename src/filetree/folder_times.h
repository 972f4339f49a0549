// The times of folders as a file system keeps them: a folder's time changes when its own entries
// change (a name made, removed, or renamed in or out), not when a file below it is written. The
// store keeps no such time, so the changes this server makes are recorded here and shown in place
// of the stored one, which a time set on the folder itself (touch, cp -a, rsync) takes back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mfs::tree {

class FolderTimes {
 public:
  // The entries of the folder at `folder` changed at `now`.
  void Changed(const std::string& folder, int64_t now);
  // The folder's own time was set: the stored one holds again.
  void Set(const std::string& folder);
  // The folder at the path and every one below it went (moved or removed).
  void ForgetAtOrBelow(const std::string& path);
  // The time to show for the folder whose stored (or drawn) time is `shown`.
  int64_t Shown(const std::string& folder, int64_t shown) const;

 private:
  static constexpr size_t kCapacity = 100000;  // when full, it starts over

  mutable std::mutex mutex_;
  std::map<std::string, int64_t> changed_;  // by path, so that a folder's own lie together
};

}  // namespace mfs::tree
