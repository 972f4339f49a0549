#include "builtins/file_info.h"

#include <algorithm>

#include "base/fixed.h"
#include "builtins/system_names.h"
#include "filetree/links.h"
#include "filetree/permissions.h"

namespace mfs {
namespace {

// The time shown for imitated names and for entries the store has no time for: fixed, so that
// clients that compare times never see them change.
constexpr int64_t kFixedTime = 1704067200;  // 2024-01-01 00:00:00 UTC

// A stable number per path (FNV-1a), standing in for an inode number.
uint64_t InodeOf(std::string_view path) {
  uint32_t hash = 2166136261u;
  for (const char c : path) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

FileInfo FromEntry(const std::string& path, const Entry& entry) {
  FileInfo info;
  info.type = entry.IsFolder() ? FileType::kFolder
              : entry.IsLink() ? FileType::kLink
              : entry.IsPipe() ? FileType::kPipe
                               : FileType::kRegular;
  info.size = entry.IsFolder() ? 4096 : entry.Size;
  info.mode = entry.Mode & 07777;
  info.mtime = entry.Mtime.value_or(kFixedTime);
  info.links = entry.IsFolder() ? 2 : 1;
  info.inode = InodeOf(path);
  info.target = entry.Target;
  return info;
}

FileInfo Imitated(const std::string& path, FileType type, uint32_t mode) {
  FileInfo info;
  info.type = type;
  info.size = type == FileType::kFolder ? 4096 : 0;
  info.mode = mode;
  info.mtime = kFixedTime;
  info.links = type == FileType::kFolder ? 2 : 1;
  info.inode = InodeOf(path);
  return info;
}

}  // namespace

Result<FileInfo> LookUp(FileTree& tree, const std::string& path) {
  switch (ClassifySystemName(path)) {
    case SystemName::kNone:
      break;
    case SystemName::kNullDevice:
    case SystemName::kStandardStream:
      return Imitated(path, FileType::kCharDevice, 0666);
    case SystemName::kProgramFolder:
      return Imitated(path, FileType::kFolder, 0755);
    case SystemName::kSystemFolder:
      // The home holds nothing and takes nothing: what a client saved there would be lost.
      return Imitated(path, FileType::kFolder, path == fixed::kHomeFolder ? 0555 : 0755);
    case SystemName::kProgram:
      return Imitated(path, FileType::kRegular, 0755);
    case SystemName::kTempFolder:
      return Imitated(path, FileType::kFolder, 01777);
    case SystemName::kAbsent:
      return Fail(ErrNoSuchFile());
  }
  Result<Entry> entry = tree.Stat(path);
  if (!entry) {
    return Fail(entry.error());
  }
  return FromEntry(path, *entry);
}

Result<FileInfo> LookUpFollowing(FileTree& tree, const std::string& path) {
  Result<FileInfo> info = LookUp(tree, path);
  if (!info || !info->IsLink()) {
    return info;
  }
  Result<std::string> target = ResolveLinks(tree, path, /*followLast=*/true);
  if (!target) {
    return Fail(target.error());
  }
  return LookUp(tree, *target);
}

Result<std::vector<NamedInfo>> ListFolder(FileTree& tree, const std::string& path) {
  const SystemName system = ClassifySystemName(path);
  if (system != SystemName::kNone) {
    Result<FileInfo> info = LookUp(tree, path);
    if (!info) {
      return Fail(info.error());
    }
    if (!info->IsFolder()) {
      return Fail(ErrNotAFolder());
    }
    if (system != SystemName::kTempFolder) {
      // An imitated folder shows the imitated folders inside it (/home shows the home).
      std::vector<NamedInfo> named;
      for (const std::string& name : ImitatedFoldersIn(path)) {
        Result<FileInfo> inner = LookUp(tree, path + "/" + name);
        if (inner) {
          named.push_back({name, *inner});
        }
      }
      std::ranges::sort(named, {}, &NamedInfo::name);
      return named;
    }
  }
  // A folder without its read bit keeps its names, as opendir(3) finds for its owner.
  if (Result<FileInfo> self = LookUpFollowing(tree, path); self && self->IsFolder()) {
    if (Status readable = tree::CheckAccess(path, self->mode, tree::Access::kRead); !readable) {
      return Fail(readable.error());
    }
  }
  Result<std::vector<Entry>> entries = tree.List(path);
  if (!entries && system == SystemName::kTempFolder) {
    entries = std::vector<Entry>{};  // nothing made in it yet
  }
  if (!entries) {
    return Fail(entries.error());
  }
  std::vector<NamedInfo> named;
  named.reserve(entries->size());
  for (const Entry& entry : *entries) {
    const std::string child = path == "/" ? "/" + entry.Name : path + "/" + entry.Name;
    named.push_back({entry.Name, FromEntry(child, entry)});
  }
  std::ranges::sort(named, {}, &NamedInfo::name);
  return named;
}

std::string ModeString(const FileInfo& info) {
  static constexpr char kTypeLetters[] = {'-', 'd', 'c', 'l', 'p'};
  return kTypeLetters[static_cast<int>(info.type)] + tree::PermissionLetters(info.mode);
}

}  // namespace mfs
