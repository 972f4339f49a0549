// The owner's bits of folders, as a Linux host checks them for an ordinary owner: the x bit of
// every folder on the way to reach anything below it, the w bit of a folder to make, remove or
// rename a name in it. A file's own bits are the callers' to check, at the open that names the
// file (filetree/permissions.h).
//
// Folders' modes are learned from what passes through (stats, listings, the tree's own changes)
// and, for a folder on the way not seen yet, from a stat of it: a path below folders already seen
// costs no call. Saves stage their bytes under names of their own (filetree/saves.h): those make
// no name of the file's folder unless the file they stand for is new.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "filetree/permissions.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs::tree {
namespace {

// More folders than this and the modes are learned again, from nothing.
constexpr size_t kMaxKnownFolders = 1 << 16;

bool IsStaging(const std::string& path) {
  return LeftoverOf(path).has_value();
}

class OwnerBitsTree final : public FileTree {
 public:
  explicit OwnerBitsTree(std::shared_ptr<FileTree> inner) : inner_(std::move(inner)) {}

  Result<Entry> Stat(const std::string& path) override {
    if (Status reached = Reach(path); !reached) {
      return Fail(reached.error());
    }
    Result<Entry> entry = inner_->Stat(path);
    if (entry) {
      Notice(path, *entry);
    }
    return entry;
  }
  Result<std::vector<Entry>> List(const std::string& path) override {
    if (Status reached = Reach(path); !reached) {
      return Fail(reached.error());
    }
    Result<std::vector<Entry>> entries = inner_->List(path);
    for (const Entry& entry : entries ? *entries : std::vector<Entry>{}) {
      Notice(Child(path, entry.Name), entry);
    }
    return entries;
  }
  Status MakeFolder(const std::string& path, bool parents) override {
    if (Status allowed = MayMakeFolder(path, parents); !allowed) {
      return allowed;
    }
    Status made = inner_->MakeFolder(path, parents);
    if (made) {
      Remember(path, kFolderMode);
    }
    return made;
  }
  Status Move(const std::string& from, const std::string& to) override {
    Status allowed = IsStaging(from) ? Reach(from) : MayChangeName(from);
    if (allowed) {
      allowed = IsStaging(from) || IsStaging(to) ? MayFill(to) : MayChangeName(to);
    }
    if (!allowed) {
      return allowed;
    }
    Status moved = inner_->Move(from, to);
    if (moved && !IsStaging(from)) {
      Forget(from);
      Forget(to);
    }
    return moved;
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return inner_->MoveReplacesInOneStep(path);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    Status allowed = Reach(from);
    if (allowed) {
      allowed = IsStaging(to) ? MayFill(to) : MayChangeName(to);
    }
    if (!allowed) {
      return allowed;
    }
    Status copied = inner_->Copy(from, to);
    if (copied) {
      Forget(to);
    }
    return copied;
  }
  Status Remove(const std::string& path, bool recursive) override {
    if (Status allowed = IsStaging(path) ? Reach(path) : MayChangeName(path); !allowed) {
      return allowed;
    }
    Status removed = inner_->Remove(path, recursive);
    if (removed) {
      Forget(path);
    }
    return removed;
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    if (Status allowed = MayFill(path); !allowed) {
      return allowed;
    }
    return inner_->Touch(path, mtime);
  }
  Result<std::string> TouchForNode(const std::string& path, int64_t mtime) override {
    if (Status allowed = MayFill(path); !allowed) {
      return Fail(allowed.error());
    }
    return inner_->TouchForNode(path, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    if (Status reached = Reach(path); !reached) {
      return reached;
    }
    Status changed = inner_->Chmod(path, mode);
    if (changed) {
      Forget(path);
    }
    return changed;
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    if (Status reached = Reach(path); !reached) {
      return Fail(reached.error());
    }
    return inner_->Read(path, offset, count);
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    if (Status allowed = options.create ? MayFill(path) : Reach(path); !allowed) {
      return allowed;
    }
    return inner_->Write(path, contents, options);
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    if (Status allowed = MayChangeName(path); !allowed) {
      return allowed;
    }
    return inner_->MakeLink(path, target);
  }
  Status Create(const std::string& path) override {
    if (Status allowed = MayFill(path); !allowed) {
      return allowed;
    }
    return inner_->Create(path);
  }
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    return inner_->Store(path, contents);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    if (Status allowed = options.create ? MayFill(path) : Reach(path); !allowed) {
      return allowed;
    }
    return inner_->Place(id, path, options);
  }
  Status MakePipe(const std::string& path) override {
    if (Status allowed = MayChangeName(path); !allowed) {
      return allowed;
    }
    return inner_->MakePipe(path);
  }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    if (Status reached = Reach(path); !reached) {
      return Fail(reached.error());
    }
    return inner_->PipeAt(path);
  }

 private:
  static std::string Child(const std::string& folder, const std::string& name) {
    return (folder == "/" ? "" : folder) + "/" + name;
  }

  // The mode of the folder at the path; nothing when it is no folder (missing, a file, a link,
  // which the operation itself then meets) or when the store cannot say.
  std::optional<uint32_t> FolderMode(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      if (auto known = folders_.find(path); known != folders_.end()) {
        return known->second;
      }
    }
    Result<Entry> entry = inner_->Stat(path);
    if (!entry) {
      return std::nullopt;
    }
    Notice(path, *entry);
    return entry->IsFolder() ? std::optional<uint32_t>(entry->Mode) : std::nullopt;
  }

  // The x bit of every folder above the path, from "/" down to the first that is no folder.
  Status Reach(const std::string& path) {
    if (path == "/") {
      return {};
    }
    if (Status searched = Searchable("/"); !searched) {
      return searched;
    }
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (Status searched = Searchable(path.substr(0, slash)); !searched) {
        return searched.error().Is(ErrNoSuchFile()) ? Status{} : searched;
      }
    }
    return {};
  }

  // ErrNoSuchFile (not reported) where the way ends, so that the operation says what it meets.
  Status Searchable(const std::string& folder) {
    const std::optional<uint32_t> mode = FolderMode(folder);
    if (!mode) {
      return Fail(ErrNoSuchFile());
    }
    return CheckAccess(folder, *mode, Access::kSearch);
  }

  // A name made, removed or renamed in the folder of the path.
  Status MayChangeName(const std::string& path) {
    if (Status root = CheckNotRoot(path); !root) {
      return {};  // the tree refuses it itself
    }
    if (Status reached = Reach(path); !reached) {
      return reached;
    }
    const std::string folder = ParentOf(path);
    const std::optional<uint32_t> mode = FolderMode(folder);
    return mode ? CheckAccess(folder, *mode, Access::kWrite) : Status{};
  }

  // What may make a name (a new file, or a save's staged bytes for a new file) and may as well
  // only change an existing file: the folder's w bit counts only for a name not there yet.
  Status MayFill(const std::string& path) {
    if (Status reached = Reach(path); !reached) {
      return reached;
    }
    const std::string folder = ParentOf(path);
    const std::optional<uint32_t> mode = FolderMode(folder);
    if (!mode || OwnerMay(*mode, Access::kWrite)) {
      return {};
    }
    const std::optional<Leftover> staged = LeftoverOf(path);
    const std::string named = staged ? staged->target : path;
    if (Result<Entry> there = inner_->Stat(named); there || !there.error().Is(ErrNoSuchFile())) {
      return {};
    }
    return CheckAccess(folder, *mode, Access::kWrite);
  }

  // mkdir -p makes the missing folders below the last one there, which needs its w bit; a
  // folder already there it leaves as it is.
  Status MayMakeFolder(const std::string& path, bool parents) {
    if (!parents) {
      return MayChangeName(path);
    }
    std::string there = ParentOf(path);
    while (there != "/" && !FolderMode(there)) {
      there = ParentOf(there);
    }
    if (Status reached = Reach(Child(there, BaseName(path))); !reached) {
      return reached;
    }
    const std::optional<uint32_t> mode = FolderMode(there);
    if (!mode || OwnerMay(*mode, Access::kWrite) ||
        (there == ParentOf(path) && inner_->Stat(path))) {
      return {};
    }
    return CheckAccess(there, *mode, Access::kWrite);
  }

  void Notice(const std::string& path, const Entry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.IsFolder()) {
      folders_.erase(path);
      return;
    }
    if (folders_.size() >= kMaxKnownFolders) {
      folders_.clear();
    }
    folders_[path] = entry.Mode;
  }

  void Remember(const std::string& path, uint32_t mode) {
    Entry folder;
    folder.Kind = EntryKind::kFolder;
    folder.Mode = mode;
    Notice(path, folder);
  }

  // The path and everything below it, which a move, a removal or a mode change made unknown.
  void Forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    folders_.erase(path);
    const std::string below = path == "/" ? "/" : path + "/";
    auto from = folders_.lower_bound(below);
    auto to = from;
    while (to != folders_.end() && to->first.starts_with(below)) {
      ++to;
    }
    folders_.erase(from, to);
  }

  std::shared_ptr<FileTree> inner_;
  std::mutex mutex_;
  std::map<std::string, uint32_t> folders_;  // by path, so that a folder's own lie together
};

}  // namespace

std::shared_ptr<FileTree> NewOwnerBitsTree(std::shared_ptr<FileTree> inner) {
  return std::make_shared<OwnerBitsTree>(std::move(inner));
}

}  // namespace mfs::tree
