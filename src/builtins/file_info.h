// What ls, stat and test show about a path: the tree's entry, or the fixed attributes of a name
// the file mode imitates (builtins/system_names.h). Owner and group are the session
// user's, as id answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fixed.h"
#include "filetree/filetree.h"

namespace mfs {

enum class FileType { kRegular, kFolder, kCharDevice, kLink, kPipe };

struct FileInfo {
  FileType type = FileType::kRegular;
  uint64_t size = 0;
  uint32_t mode = 0644;  // permission bits, with the sticky bit for /tmp
  int64_t mtime = 0;     // seconds since the epoch
  uint32_t links = 1;
  uint64_t inode = 0;
  std::string target;  // a symbolic link's, as text

  bool IsFolder() const { return type == FileType::kFolder; }
  bool IsLink() const { return type == FileType::kLink; }
};

struct NamedInfo {
  std::string name;
  FileInfo info;
};

// The attributes of the absolute, normalised path; ErrNoSuchFile (wrapped or not) when it is
// missing. A symbolic link is the link itself: its target is only text, never followed.
Result<FileInfo> LookUp(FileTree& tree, const std::string& path);
// The same for what the path names once a link at its end is followed (inside the tree only);
// ErrNoSuchFile for a link whose target is missing.
Result<FileInfo> LookUpFollowing(FileTree& tree, const std::string& path);

// The entries of the folder at the path, without "." and "..", in byte order of their names.
Result<std::vector<NamedInfo>> ListFolder(FileTree& tree, const std::string& path);

// "-rw-r--r--", "drwxrwxrwt", "crw-rw-rw-", "lrwxrwxrwx", "prw-r--r--" as ls -l and stat's %A show
// them.
std::string ModeString(const FileInfo& info);

// What every name's owner and group are called and numbered: the session's user (also id's
// answers).
inline constexpr uint32_t kOwnerId = fixed::kUserId;
inline constexpr std::string_view kOwnerName = fixed::kUserName;
inline constexpr uint32_t kOwnerGroupId = fixed::kGroupId;
inline constexpr std::string_view kOwnerGroupName = fixed::kGroupName;

}  // namespace mfs
