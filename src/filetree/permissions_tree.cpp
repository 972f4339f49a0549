// The owner's bits of folders, as a Linux host checks them for an ordinary owner: the x bit of
// every folder on the way to reach anything below it, the w bit of a folder to make, remove or
// rename a name in it. A file's own bits are the callers' to check, at the open that names the
// file (filetree/permissions.h).
//
// The folders whose bits hold anything back are learned from what passes through (the walk of
// the whole tree at start, stats, listings, the tree's own changes) and kept; every other folder
// allows all, so that a path below them costs no call of its own. Saves stage their bytes under
// names of their own (filetree/saves.h): those make no name of the file's folder unless the file
// they stand for is new.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "filetree/permissions.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs::tree {
namespace {

// More folders that hold something back than this and they are learned again, from nothing.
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
    return inner_->MakeFolder(path, parents);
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
      Carry(to, std::nullopt);
      Carry(from, to);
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
    if (copied && !IsStaging(to)) {
      Carry(to, std::nullopt);  // the copy's folders are learned as they are seen
    }
    return copied;
  }
  Status Remove(const std::string& path, bool recursive) override {
    if (Status allowed = IsStaging(path) ? Reach(path) : MayChangeName(path); !allowed) {
      return allowed;
    }
    Status removed = inner_->Remove(path, recursive);
    if (removed && !IsStaging(path)) {
      Carry(path, std::nullopt);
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
    if (changed && !HoldsBack(mode)) {
      Remember(path, mode);
    } else if (changed) {  // only a folder's bits hold anything back
      if (Result<Entry> entry = inner_->Stat(path); entry) {
        Notice(path, *entry);
      }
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

  // The mode of the folder at the path, as far as it holds anything back; kFolderMode for every
  // folder not known to.
  uint32_t FolderMode(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto known = restricted_.find(path);
    return known == restricted_.end() ? kFolderMode : known->second;
  }

  // The x bit of every folder above the path.
  Status Reach(const std::string& path) {
    if (path == "/" || RestrictsNothing()) {
      return {};
    }
    if (Status searched = CheckAccess("/", FolderMode("/"), Access::kSearch); !searched) {
      return searched;
    }
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      if (Status searched = CheckAccess(folder, FolderMode(folder), Access::kSearch); !searched) {
        return searched;
      }
    }
    return {};
  }

  bool RestrictsNothing() {
    std::lock_guard lock(mutex_);
    return restricted_.empty();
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
    return CheckAccess(folder, FolderMode(folder), Access::kWrite);
  }

  // What may make a name (a new file, or a save's staged bytes for a new file) and may as well
  // only change an existing file: the folder's w bit counts only for a name not there yet.
  Status MayFill(const std::string& path) {
    if (Status reached = Reach(path); !reached) {
      return reached;
    }
    const std::string folder = ParentOf(path);
    const uint32_t mode = FolderMode(folder);
    if (OwnerMay(mode, Access::kWrite)) {
      return {};
    }
    const std::optional<Leftover> staged = LeftoverOf(path);
    return IsThere(staged ? staged->target : path) ? Status{}
                                                   : CheckAccess(folder, mode, Access::kWrite);
  }

  bool IsThere(const std::string& path) {
    Result<Entry> there = inner_->Stat(path);
    return there || !there.error().Is(ErrNoSuchFile());
  }

  // mkdir -p makes each missing folder on the way, which needs the w bit of the one above it; a
  // folder already there it leaves as it is.
  Status MayMakeFolder(const std::string& path, bool parents) {
    if (!parents) {
      return MayChangeName(path);
    }
    if (Status reached = Reach(path); !reached) {
      return reached;
    }
    for (std::string level = path; level != "/"; level = ParentOf(level)) {
      const std::string folder = ParentOf(level);
      const uint32_t mode = FolderMode(folder);
      if (!OwnerMay(mode, Access::kWrite)) {
        return IsThere(level) ? Status{} : CheckAccess(folder, mode, Access::kWrite);
      }
    }
    return {};
  }

  static bool HoldsBack(uint32_t mode) {
    return !OwnerMay(mode, Access::kWrite) || !OwnerMay(mode, Access::kSearch);
  }

  void Notice(const std::string& path, const Entry& entry) {
    Remember(path, entry.IsFolder() ? entry.Mode : kFolderMode);
  }

  void Remember(const std::string& path, uint32_t mode) {
    std::lock_guard lock(mutex_);
    if (!HoldsBack(mode)) {
      restricted_.erase(path);
      return;
    }
    if (restricted_.size() >= kMaxKnownFolders) {
      restricted_.clear();
    }
    restricted_[path] = mode;
  }

  // What lies at or below `from` now lies at or below `to` (nothing, for a removal).
  void Carry(const std::string& from, const std::optional<std::string>& to) {
    std::lock_guard lock(mutex_);
    if (restricted_.empty()) {
      return;
    }
    std::vector<std::pair<std::string, uint32_t>> moved;
    if (auto self = restricted_.find(from); self != restricted_.end()) {
      moved.emplace_back("", self->second);
      restricted_.erase(self);
    }
    const std::string below = from == "/" ? "/" : from + "/";
    auto first = restricted_.lower_bound(below);
    auto last = first;
    for (; last != restricted_.end() && last->first.starts_with(below); ++last) {
      moved.emplace_back(last->first.substr(from.size()), last->second);
    }
    restricted_.erase(first, last);
    if (to) {
      for (auto& [rest, mode] : moved) {
        restricted_[*to + rest] = mode;
      }
    }
  }

  std::shared_ptr<FileTree> inner_;
  std::mutex mutex_;
  // The folders without w or x, by path, so that a folder's own lie together.
  std::map<std::string, uint32_t> restricted_;
};

}  // namespace

std::shared_ptr<FileTree> NewOwnerBitsTree(std::shared_ptr<FileTree> inner) {
  return std::make_shared<OwnerBitsTree>(std::move(inner));
}

}  // namespace mfs::tree
