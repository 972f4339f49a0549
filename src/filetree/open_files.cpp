/*
 * Wraps a file tree so that the names of open files stay true while entries are moved, removed or
 * replaced. OpenFilesTree sends Move and Remove through OpenFiles, which changes the inner tree
 * and then the registered names, all under one lock. A save puts its bytes in place under that
 * same lock through AtName, which queues a finished copy that a failure leaves behind. Stat, List
 * and Read try to settle that queue for their path first, and List also hides or repairs staging
 * names.
 */
#include "filetree/open_files.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/log.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs::tree {

std::shared_ptr<OpenName> OpenName::Fixed(std::string path) {
  // Without a table the name is in no list and takes no lock, so its path and gone flag stay as
  // made.
  return std::make_shared<OpenName>(std::move(path));
}

OpenName::OpenName(std::string path, OpenFiles* table) : table_(table), path_(std::move(path)) {}

std::string OpenName::Path() const {
  if (table_ == nullptr) {
    return path_;
  }
  std::lock_guard lock(table_->mutex_);
  return path_;
}

bool OpenName::Gone() const {
  if (table_ == nullptr) {
    return gone_;
  }
  std::lock_guard lock(table_->mutex_);
  return gone_;
}

Status OpenName::AtName(const std::function<Status(const std::string& path)>& step) const {
  if (table_ == nullptr) {
    return gone_ ? Fail(PathError(path_, ErrNoSuchFile())) : step(path_);
  }
  // Held through the whole step, so that the path handed over cannot go stale before the bytes are
  // in place. The step's own moves may come back through the table on this thread, hence the
  // recursive mutex.
  std::lock_guard lock(table_->mutex_);
  if (gone_) {
    return Fail(PathError(path_, ErrNoSuchFile()));
  }
  // While this is above zero, Move and Remove leave the names alone; otherwise moving staged bytes
  // onto this path would mark this very file gone.
  ++table_->inAtName_;
  Status done = step(path_);
  --table_->inAtName_;
  if (std::optional<KeptContent> kept = done ? std::nullopt : KeptContentOf(done.error())) {
    if (std::optional<Leftover> leftover = LeftoverOf(kept->name); leftover && leftover->ready) {
      std::lock_guard own(table_->keptMutex_);
      table_->kept_.push_back({kept->name, path_});
      table_->anyKept_ = true;
    }
  }
  return done;
}

void OpenFiles::Prune() {
  std::erase_if(names_, [](const std::weak_ptr<OpenName>& name) { return name.expired(); });
}

std::shared_ptr<OpenName> OpenFiles::Follow(const std::string& path) {
  std::lock_guard lock(mutex_);
  Prune();
  auto name = std::make_shared<OpenName>(path, this);
  names_.push_back(name);
  return name;
}

// An entry moved onto an open file's name replaces that file; an open file at or below the
// moved entry goes along with it. A move that puts an open file's bytes in place (an AtName
// step) changes no name.
Status OpenFiles::Move(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  Status moved = inner_.Move(from, to);
  // A failed move changed no name, and a move onto itself must stop here, or the first loop would
  // mark the file gone.
  if (!moved || from == to || inAtName_ > 0) {
    return moved;
  }
  // Names at the target are marked first: once the moved names are rewritten they lie there too,
  // and would be marked gone with them.
  for (const std::weak_ptr<OpenName>& held : names_) {
    if (std::shared_ptr<OpenName> name = held.lock(); name && IsAtOrBelow(name->path_, to)) {
      name->gone_ = true;
    }
  }
  for (const std::weak_ptr<OpenName>& held : names_) {
    std::shared_ptr<OpenName> name = held.lock();
    if (name && !name->gone_ && IsAtOrBelow(name->path_, from)) {
      // Moving /a to /b turns an open /a/x into /b plus /x; for the moved file itself the rest is
      // empty.
      name->path_ = to + name->path_.substr(from.size());
    }
  }
  return moved;
}

Status OpenFiles::Remove(const std::string& path, bool recursive) {
  std::lock_guard lock(mutex_);
  Status removed = inner_.Remove(path, recursive);
  if (!removed || inAtName_ > 0) {
    return removed;
  }
  for (const std::weak_ptr<OpenName>& held : names_) {
    if (std::shared_ptr<OpenName> name = held.lock(); name && IsAtOrBelow(name->path_, path)) {
      name->gone_ = true;
    }
  }
  return removed;
}

void OpenFiles::PutBackKept(const std::string& path) {
  if (!anyKept_) {
    return;
  }
  // Matching copies leave the queue first, so that two look-ups do not settle the same one and
  // keptMutex_ is free before Settled takes mutex_. AtName locks mutex_ and then keptMutex_, so
  // holding them here in the opposite order could deadlock.
  std::vector<KeptCopy> now;
  {
    std::lock_guard own(keptMutex_);
    for (auto copy = kept_.begin(); copy != kept_.end();) {
      // A copy for /a/b is tried on a look-up of /a/b or of /a, but not of /.
      const bool asked = copy->target == path || ParentOf(copy->target) == path;
      if (asked) {
        now.push_back(std::move(*copy));
        copy = kept_.erase(copy);
      } else {
        ++copy;
      }
    }
  }
  for (KeptCopy& copy : now) {
    if (!Settled(copy.ready, copy.target)) {
      std::lock_guard own(keptMutex_);
      kept_.push_back(std::move(copy));
    }
  }
  std::lock_guard own(keptMutex_);
  // Worked out again under the lock, because a failed save may have queued another copy meanwhile.
  anyKept_ = !kept_.empty();
}

bool OpenFiles::Settled(const std::string& ready, const std::string& target) {
  std::lock_guard lock(mutex_);
  // These calls go to the inner tree, so no open name changes, and the lock keeps other moves
  // through the table from coming between the look and the move.
  Result<Entry> there = inner_.Stat(target);
  if (there) {
    return true;  // made anew since: the start removes the copy as the stale leftover it is
  }
  // Only a missing-file answer allows the move; after another error the target may still stand, so
  // the copy stays queued.
  if (!there.error().Is(ErrNoSuchFile())) {
    return false;
  }
  if (Status restored = inner_.Move(ready, target); !restored) {
    Result<Entry> copy = inner_.Stat(ready);
    // If the copy itself is missing, nothing is left to restore and it is dropped; otherwise a
    // later look-up tries again.
    return !copy && copy.error().Is(ErrNoSuchFile());
  }
  Log("save: " + Quote(target) + " was missing; its saved content " + Quote(ready) +
      " took its place");
  return true;
}

namespace {

class OpenFilesTree final : public FileTree {
 public:
  explicit OpenFilesTree(std::shared_ptr<FileTree> inner)
      : inner_(std::move(inner)), open_(*inner_) {}

  Result<Entry> Stat(const std::string& path) override {
    open_.PutBackKept(path);
    return inner_->Stat(path);
  }
  Result<std::vector<Entry>> List(const std::string& path) override {
    open_.PutBackKept(path);
    Result<std::vector<Entry>> entries = inner_->List(path);
    if (!entries) {
      return entries;
    }
    return Shown(path, std::move(*entries));
  }
  Status MakeFolder(const std::string& path, bool parents) override {
    return inner_->MakeFolder(path, parents);
  }
  Status Move(const std::string& from, const std::string& to) override {
    return open_.Move(from, to);
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return inner_->MoveReplacesInOneStep(path);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return inner_->Copy(from, to);
  }
  Status Remove(const std::string& path, bool recursive) override {
    return open_.Remove(path, recursive);
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    return inner_->Touch(path, mtime);
  }
  Result<std::string> TouchForNode(const std::string& path, int64_t mtime) override {
    return inner_->TouchForNode(path, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    return inner_->Chmod(path, mode);
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    open_.PutBackKept(path);
    return inner_->Read(path, offset, count);
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    return inner_->Write(path, contents, options);
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    return inner_->MakeLink(path, target);
  }
  Status Create(const std::string& path) override { return inner_->Create(path); }
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    return inner_->Store(path, contents);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return inner_->Place(id, path, options);
  }
  Status MakePipe(const std::string& path) override { return inner_->MakePipe(path); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return inner_->PipeAt(path);
  }
  OpenFiles* OpenFilesAt(const std::string&) override { return &open_; }

 private:
  // The folder's entries without the names that saves stage under. What saves of this process
  // left there (the daemon failed) is settled as the start settles it: a leftover beside a file
  // that stands is removed, and a save's whole copy beside a name the folder lacks takes that
  // name, as it does where a daemon stopped mid-replace.
  std::vector<Entry> Shown(const std::string& folder, std::vector<Entry> entries) {
    // All names are gathered first, because a leftover may be listed before the file it stands
    // for.
    std::set<std::string> names;
    for (const Entry& entry : entries) {
      names.insert(entry.Name);
    }
    std::vector<Entry> shown;
    for (Entry& entry : entries) {
      const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
      const std::optional<Leftover> leftover = LeftoverOf(path);
      if (!leftover) {
        shown.push_back(std::move(entry));
        continue;
      }
      if (entry.IsFolder() || IsLiveSave(path)) {
        continue;
      }
      const std::string target = BaseName(leftover->target);
      if (names.contains(target)) {
        RemoveLeftover(path);
      } else if (leftover->ready && PutBack(path, leftover->target)) {
        // The target counts as present from here on, so a second leftover for it in this listing
        // is removed, not put back as well.
        names.insert(target);
        entry.Name = target;
        shown.push_back(std::move(entry));
      }
    }
    return shown;
  }

  void RemoveLeftover(const std::string& path) {
    if (Status removed = inner_->Remove(path, false); removed) {
      Log("save: removed the staging leftover " + Quote(path));
    }
  }

  // Moves the whole copy at `ready` into the place of the missing `target`, one step apart from
  // every save put in place through the table.
  bool PutBack(const std::string& ready, const std::string& target) {
    auto name = open_.Follow(ready);
    Status restored = name->AtName([&](const std::string& now) -> Status {
      // The listing was read before the table's lock was taken, so the target is looked up again;
      // any answer but a missing file refuses the move.
      if (Result<Entry> there = inner_->Stat(target); there || !there.error().Is(ErrNoSuchFile())) {
        return Fail(Error(target + " is there"));
      }
      return inner_->Move(now, target);
    });
    if (restored) {
      Log("save: " + Quote(target) + " was missing; its saved content " + Quote(ready) +
          " took its place");
    }
    return static_cast<bool>(restored);
  }

  // Declared before open_, which is built with a reference to this tree and needs it set first.
  std::shared_ptr<FileTree> inner_;
  OpenFiles open_;
};

}  // namespace

std::shared_ptr<FileTree> NewOpenFilesTree(std::shared_ptr<FileTree> inner) {
  return std::make_shared<OpenFilesTree>(std::move(inner));
}

std::shared_ptr<OpenName> FollowName(FileTree& tree, const std::string& path) {
  OpenFiles* open = tree.OpenFilesAt(path);
  return open == nullptr ? OpenName::Fixed(path) : open->Follow(path);
}

}  // namespace mfs::tree
