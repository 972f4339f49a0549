#include "sftp/stage.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "filetree/links.h"
#include "filetree/permissions.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs::sftp {
namespace {

// `count` zero bytes, for a file made longer.
class ZeroReader : public Reader {
 public:
  explicit ZeroReader(uint64_t count, ClientGone gone = {})
      : left_(count), gone_(std::move(gone)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (left_ == 0) {
      return Fail(ErrEOF());
    }
    if (gone_ && gone_()) {
      return Fail("the client has left");
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buffer.size()));
    std::fill_n(buffer.data(), n, '\0');
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
  ClientGone gone_;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stages open in the server, with their trees, the newest last. Its lock is taken before a
// stage's own.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<const FileTree*, std::weak_ptr<Stage>>> stages;
};

Registry& Stages() {
  static Registry registry;
  return registry;
}

// What the tree holds at `path` for an open: the old file, or the empty file that this open made
// where nothing was (`created`), never over a file that another client made meanwhile. An open
// that may create tries that first, since Create finds out in one step whether something is
// there: a new file, the common case of an upload, then needs no stat of its own.
Result<std::optional<Entry>> Look(FileTree& tree, const std::string& path, const OpenMode& mode,
                                  bool* created) {
  const bool mayCreate = mode.write && mode.create;
  for (int look = 0; look < 2; ++look) {
    if (mayCreate) {
      if (Status made = tree.Create(path); made) {
        *created = true;
        return std::optional<Entry>();
      } else if (!made.error().Is(ErrFileExists())) {
        return Fail(made.error());
      }
    }
    if (auto found = tree.Stat(path)) {
      return std::optional<Entry>(std::move(*found));
    } else if (!found.error().Is(ErrNoSuchFile())) {
      return Fail(found.error());
    }
    if (!mayCreate) {
      break;
    }
  }
  return Fail(Error::Wrap(path, ErrNoSuchFile()));
}

}  // namespace

Status ResizeFile(FileTree& tree, const std::string& path, uint64_t from, uint64_t to,
                  const ClientGone& gone) {
  if (to <= from) {
    ZeroReader nothing(0);
    return tree.Write(path, nothing, WriteOptions{.create = false, .truncate = true, .offset = to});
  }
  ZeroReader zeros(to - from, gone);
  return tree.Write(path, zeros, WriteOptions{.create = false, .truncate = false, .offset = from});
}

// The newest stage of the file now at `path`; the registry's lock is held.
std::shared_ptr<Stage> Stage::Newest(FileTree& tree, const std::string& path) {
  auto& stages = Stages().stages;
  std::erase_if(stages, [](const auto& held) { return held.second.expired(); });
  for (auto held = stages.rbegin(); held != stages.rend(); ++held) {
    std::shared_ptr<Stage> stage = held->second.lock();
    if (held->first == &tree && stage && !stage->name_->Gone() && stage->name_->Path() == path) {
      return stage;
    }
  }
  return nullptr;
}

Result<std::shared_ptr<Stage>> Stage::Join(FileTree& tree, const std::string& path,
                                           const OpenMode& mode) {
  Registry& registry = Stages();
  std::unique_lock lock(registry.mutex);
  std::shared_ptr<Stage> open = Newest(tree, path);
  if (open && mode.create && mode.exclusive) {
    return Fail(Error::Wrap(path, ErrFileExists()));
  }
  // An open that truncates starts a new version, as a save does, which later opens then join;
  // handles on the older one keep writing theirs, and the last to be put in place stands whole.
  if (open && !mode.truncate) {
    std::lock_guard own(open->mutex_);
    ++open->writers_;
    return open;
  }
  bool created = false;
  Result<std::optional<Entry>> old = Look(tree, path, mode, &created);
  Status checked = old ? Status{} : Status(Fail(old.error()));
  if (checked && *old && (*old)->IsLink() && !(mode.create && mode.exclusive)) {
    // A write goes through a link to its target, as open(2) does; the link stays as it is.
    lock.unlock();
    Result<std::string> target = ResolveLinks(tree, path, /*followLast=*/true);
    if (!target) {
      return Fail(target.error());
    }
    return Join(tree, *target, mode);
  }
  if (checked && *old && (*old)->IsFolder()) {
    checked = Fail(Error::Wrap(path, ErrIsAFolder()));
  } else if (checked && *old && mode.create && mode.exclusive) {
    checked = Fail(Error::Wrap(path, ErrFileExists()));
  } else if (checked && *old) {
    // An existing file opens only as its owner's bits allow, as open(2) has it.
    checked = tree::CheckAccess(path, (*old)->Mode, tree::Access::kWrite);
    if (checked && mode.read) {
      checked = tree::CheckAccess(path, (*old)->Mode, tree::Access::kRead);
    }
  }
  auto stage = std::make_shared<Stage>(tree, path);
  stage->created_ = created;
  if (checked) {
    checked = stage->Begin(*old, mode, created);
  }
  if (!checked) {
    stage->Discard();
    return Fail(checked.error());
  }
  stage->writers_ = 1;
  registry.stages.emplace_back(&tree, stage);
  return stage;
}

std::shared_ptr<Stage> Stage::Find(FileTree& tree, const std::string& path) {
  std::lock_guard lock(Stages().mutex);
  return Newest(tree, path);
}

Stage::Stage(FileTree& tree, const std::string& path)
    : tree_(tree), name_(tree::FollowName(tree, path)) {}

Stage::~Stage() {
  Discard();
}

// The staged file starts as the old file (a copy, which the store makes without moving its
// bytes) or, when truncated or new, as the upload of what is written from offset 0.
Status Stage::Begin(const std::optional<Entry>& old, const OpenMode& mode, bool created) {
  if (created && mode.permissions) {
    pendingMode_ = *mode.permissions & 07777;
  } else if (old && old->Mode != kFileMode) {
    pendingMode_ = old->Mode;
  }
  changed_ = old && old->Mtime ? *old->Mtime : Now();
  staged_ = tree::HeldStagingName(name_->Path());
  if (old && !mode.truncate) {
    size_ = old->Size;
    return tree_.Copy(name_->Path(), staged_);
  }
  ownBytes_ = true;
  auto upload = StartUpload(tree_, staged_, WriteOptions{}, false);
  if (!upload) {
    return Fail(upload.error());
  }
  upload_ = std::move(*upload);
  uploadAt_ = 0;
  size_ = 0;
  return {};
}

Status Stage::FinishUpload(std::optional<int64_t> mtime) {
  if (!upload_) {
    return {};
  }
  auto finished = upload_->Finish(mtime);
  upload_.reset();
  if (!finished) {
    failed_ = true;
  }
  return finished;
}

Result<std::string> Stage::Read(uint64_t offset, uint32_t length) {
  std::lock_guard lock(mutex_);
  if (auto flushed = FinishUpload(); !flushed) {
    return Fail(flushed.error());
  }
  if (offset >= size_) {
    return Fail(ErrEOF());
  }
  return reads_.Read(tree_, staged_, offset, std::min<uint64_t>(length, size_ - offset));
}

Status Stage::Write(uint64_t offset, std::string_view bytes, bool append) {
  std::lock_guard lock(mutex_);
  if (append) {
    offset = size_;
  }
  if (!upload_ || uploadAt_ != offset) {
    if (auto flushed = FinishUpload(); !flushed) {
      return flushed;
    }
    auto upload = StartUpload(
        tree_, staged_, WriteOptions{.create = true, .truncate = false, .offset = offset}, false);
    if (!upload) {
      failed_ = true;
      return Fail(upload.error());
    }
    upload_ = std::move(*upload);
    uploadAt_ = offset;
  }
  reads_.Reset();
  if (auto written = upload_->Write(bytes); !written) {
    failed_ = true;
    return written;
  }
  uploadAt_ += bytes.size();
  size_ = std::max(size_, uploadAt_);
  changed_ = Now();
  return {};
}

Entry Stage::Stat() {
  std::lock_guard lock(mutex_);
  Entry entry;
  entry.Name = tree::BaseName(name_->Path());
  entry.Size = size_;
  entry.Mode = pendingMode_.value_or(entry.Mode);
  entry.Mtime = pendingMtime_.value_or(changed_);
  return entry;
}

// A client that sets the size it has just written (scp does, after every file) changes nothing
// when every byte of the staged copy is this stage's own: the copy is left as it is, which spares
// a daemon that cannot cut a file in place a whole copy of it.
Status Stage::Resize(uint64_t size, const ClientGone& gone) {
  std::lock_guard lock(mutex_);
  if (size == size_ && ownBytes_ && !failed_) {
    return {};
  }
  if (auto flushed = FinishUpload(); !flushed) {
    return flushed;
  }
  reads_.Reset();
  if (auto resized = ResizeFile(tree_, staged_, size_, size, gone); !resized) {
    failed_ = true;
    return resized;
  }
  size_ = size;
  changed_ = Now();
  return {};
}

void Stage::SetMode(uint32_t mode) {
  std::lock_guard lock(mutex_);
  pendingMode_ = mode;
}

void Stage::SetMtime(int64_t mtime) {
  std::lock_guard lock(mutex_);
  pendingMtime_ = mtime;
}

// What fsync asks: the bytes written so far become the file's, under its name, as a save puts
// them there, from a copy of the staged file, which stays open for the writes to come.
Status Stage::Flush() {
  std::lock_guard lock(mutex_);
  if (Status finished = FinishUpload(); !finished) {
    return finished;
  }
  if (failed_) {
    return Fail(Error(name_->Path() + ": an earlier write failed; the file is left as it was"));
  }
  if (staged_.empty()) {
    return {};
  }
  // A file removed while open has no name to put its bytes under, as fsync(2) of it needs none.
  bool named = false;
  Status done = name_->AtName([&](const std::string& path) {
    named = true;
    const std::string copy = tree::StagingName(path);
    if (Status copied = tree_.Copy(staged_, copy); !copied) {
      return copied;
    }
    return tree::CommitStaged(tree_, path, copy);
  });
  return named ? done : Status{};
}

Status Stage::Leave(bool closed) {
  Registry& registry = Stages();
  std::unique_lock registered(registry.mutex);
  std::lock_guard lock(mutex_);
  closedOnce_ = closedOnce_ || closed;
  if (--writers_ > 0) {
    registered.unlock();
    return closed ? FinishUpload() : Status{};
  }
  std::erase_if(registry.stages, [this](const auto& held) {
    return held.second.expired() || held.second.lock().get() == this;
  });
  registered.unlock();
  if (!closedOnce_) {
    Discard();
    return {};
  }
  return Commit();
}

// A time set before the close (scp and sftp -p send it with the mode) goes in with the last
// bytes, as their stamp, rather than as a touch of its own after them; a mode set afterwards
// leaves it as it is on both daemons.
Status Stage::Commit() {
  reads_.Reset();
  const bool timeWithBytes = upload_ && pendingMtime_;
  Status done = FinishUpload(pendingMtime_);
  if (done && failed_) {
    done = Fail(Error(name_->Path() + ": an earlier write failed; the file is left as it was"));
  }
  if (done && pendingMode_ && !(ownBytes_ && *pendingMode_ == kFileMode)) {
    done = tree_.Chmod(staged_, *pendingMode_);
  }
  if (done && pendingMtime_ && !timeWithBytes) {
    done = tree_.Touch(staged_, *pendingMtime_);
  }
  if (!done) {
    Discard();
    return done;
  }
  // Settled either way: the new file is in place where the file is now, or the old one stands,
  // or the only whole copy is kept under the name that the error gives. A file removed or
  // replaced meanwhile is gone, and so are its bytes, as close(2) has it.
  bool placed = false;
  done = name_->AtName([&](const std::string& path) {
    placed = true;
    return tree::CommitStaged(tree_, path, staged_);
  });
  if (!placed) {
    created_ = false;
    Discard();
    return {};
  }
  staged_.clear();
  created_ = false;
  return done;
}

// Drops the staged copy, and a file that the open made while it is still empty: content that
// another session saved there since is theirs.
void Stage::Discard() {
  if (upload_) {
    upload_->Abort();
    upload_.reset();
  }
  reads_.Reset();
  if (!staged_.empty()) {
    (void)tree_.Remove(staged_, false);
    tree::EndSave(staged_);
    staged_.clear();
  }
  if (std::exchange(created_, false)) {
    (void)name_->AtName([this](const std::string& path) -> Status {
      if (Result<Entry> now = tree_.Stat(path); now && !now->IsFolder() && now->Size == 0) {
        return tree_.Remove(path, false);
      }
      return {};
    });
  }
}

}  // namespace mfs::sftp
