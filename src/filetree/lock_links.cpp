#include "filetree/lock_links.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filetree/names.h"
#include "filetree/rules.h"
#include "filetree/size_bounds.h"

namespace mfs {
namespace {

constexpr std::string_view kLockPrefix = ".#";

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct HeldLink {
  std::string target;
  int64_t made = 0;
  LockLinkOwner::Token owner;  // empty for none
  bool owned = false;

  bool Ended() const { return owned && owner.expired(); }
};

thread_local LockLinkOwner::Token tOwner;

class LockLinkTree final : public FileTree {
 public:
  LockLinkTree(std::shared_ptr<FileTree> site, std::function<int64_t()> now, LockLinkLimits limits)
      : site_(std::move(site)), now_(now ? std::move(now) : SystemNow), limits_(limits) {}

  Result<Entry> Stat(const std::string& path) override {
    if (std::optional<Entry> held = Held(path)) {
      return *held;
    }
    return site_->Stat(path);
  }

  // The folder's own entries, then the links held in it (a held link hides a site entry of its
  // name, as it does for Stat).
  Result<std::vector<Entry>> List(const std::string& path) override {
    Result<std::vector<Entry>> entries = site_->List(path);
    if (!entries) {
      return entries;
    }
    const std::lock_guard lock(mutex_);
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (auto it = links_.lower_bound(prefix); it != links_.end() && it->first.starts_with(prefix);
         ++it) {
      if (it->first.find('/', prefix.size()) != std::string::npos) {
        continue;
      }
      const std::string name = tree::BaseName(it->first);
      std::erase_if(*entries, [&](const Entry& entry) { return entry.Name == name; });
      entries->push_back(EntryOf(it->first, it->second));
    }
    return entries;
  }

  Status MakeFolder(const std::string& path, bool parents) override {
    if (Held(path)) {
      return Fail(tree::PathError(path, ErrFileExists()));
    }
    return site_->MakeFolder(path, parents);
  }

  Status Move(const std::string& from, const std::string& to) override {
    if (Status free = NotHeld(from, to); !free) {
      return free;
    }
    Status moved = site_->Move(from, to);
    if (moved) {
      ForgetAtOrBelow(from);
    }
    return moved;
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return site_->MoveReplacesInOneStep(path);
  }

  Status Copy(const std::string& from, const std::string& to) override {
    if (Status free = NotHeld(from, to); !free) {
      return free;
    }
    return site_->Copy(from, to);
  }

  Status Remove(const std::string& path, bool recursive) override {
    if (Held(path)) {
      const std::lock_guard lock(mutex_);
      if (links_.erase(path) != 0) {
        return {};
      }
    }
    Status removed = site_->Remove(path, recursive);
    if (removed) {
      ForgetAtOrBelow(path);
    }
    return removed;
  }

  Status Touch(const std::string& path, int64_t mtime) override {
    if (Status free = NotHeld(path, path); !free) {
      return free;
    }
    return site_->Touch(path, mtime);
  }

  Status Chmod(const std::string& path, uint32_t mode) override {
    if (Status free = NotHeld(path, path); !free) {
      return free;
    }
    return site_->Chmod(path, mode);
  }

  // A held link's target is never followed: reading through it finds nothing.
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    if (Held(path)) {
      return Fail(tree::PathError(path, ErrNoSuchFile()));
    }
    return site_->Read(path, offset, count);
  }

  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    if (Status free = NotHeld(path, path); !free) {
      return free;
    }
    return site_->Write(path, contents, options);
  }

  Status Create(const std::string& path) override {
    if (Status free = NotHeld(path, path); !free) {
      return free;
    }
    return site_->Create(path);
  }

  Result<std::string> Store(const std::string& path, Reader& contents) override {
    return site_->Store(path, contents);
  }

  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    if (Status free = NotHeld(path, path); !free) {
      return free;
    }
    return site_->Place(id, path, options);
  }
  Status MakePipe(const std::string& path) override { return site_->MakePipe(path); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return site_->PipeAt(path);
  }

  // A lock link is made only in an existing folder (its file may be new, not yet saved), and
  // only once: the second maker finds it there, as symlink(2) has it, which is what
  // makes it a lock.
  Status MakeLink(const std::string& path, const std::string& target) override {
    if (!IsLockLinkName(path)) {
      return site_->MakeLink(path, target);
    }
    if (target.empty() || target.size() > limits_.targetBytes) {
      return Fail(tree::PathError(path, ErrInvalidName()));
    }
    if (Status lengths = CheckNameLengths(path); !lengths) {
      return Fail(tree::PathError(path, lengths.error()));
    }
    Result<Entry> folder = site_->Stat(tree::ParentOf(path));
    if (!folder) {
      return Fail(tree::PathError(path, ErrNoSuchFile()));
    }
    if (!folder->IsFolder()) {
      return Fail(tree::PathError(path, ErrNotAFolder()));
    }
    if (Result<Entry> existing = site_->Stat(path); existing) {
      return Fail(tree::PathError(path, ErrFileExists()));
    }
    const std::lock_guard lock(mutex_);
    if (links_.contains(path)) {
      return Fail(tree::PathError(path, ErrFileExists()));
    }
    const LockLinkOwner::Token owner = LockLinkOwner::Current();
    const bool owned = !owner.expired();
    const auto mine = [&](const auto& link) {
      return link.second.owned && !link.second.owner.owner_before(owner) &&
             !owner.owner_before(link.second.owner);
    };
    if (owned && static_cast<size_t>(std::ranges::count_if(links_, mine)) >= limits_.sessionLinks) {
      return Fail(tree::PathError(path, ErrNoSpace()));
    }
    if (links_.size() >= limits_.links && !DropOldestEnded()) {
      return Fail(tree::PathError(path, ErrNoSpace()));
    }
    links_.emplace(path, HeldLink{target, now_(), owner, owned});
    return {};
  }

 private:
  static Entry EntryOf(const std::string& path, const HeldLink& link) {
    Entry entry;
    entry.Name = tree::BaseName(path);
    entry.Kind = EntryKind::kLink;
    entry.Size = link.target.size();
    entry.Mode = 0777;
    entry.Mtime = link.made;
    entry.Target = link.target;
    return entry;
  }

  std::optional<Entry> Held(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto found = links_.find(path);
    if (found == links_.end()) {
      return std::nullopt;
    }
    return EntryOf(path, found->second);
  }

  // Makes room for one link when every place is taken: the oldest link of a session that has
  // ended gives way, so that links left behind never keep a live session from locking. False
  // when every link belongs to a live session or to none. With mutex_ held.
  bool DropOldestEnded() {
    auto oldest = links_.end();
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->second.Ended() && (oldest == links_.end() || it->second.made < oldest->second.made)) {
        oldest = it;
      }
    }
    if (oldest == links_.end()) {
      return false;
    }
    links_.erase(oldest);
    return true;
  }

  Status NotHeld(const std::string& from, const std::string& to) {
    for (const std::string* path : {&from, &to}) {
      if (Held(*path)) {
        return Fail(tree::PathError(*path, ErrNotSupported()));
      }
    }
    return {};
  }

  void ForgetAtOrBelow(const std::string& path) {
    const std::lock_guard lock(mutex_);
    std::erase_if(links_, [&](const auto& link) { return tree::IsAtOrBelow(link.first, path); });
  }

  std::shared_ptr<FileTree> site_;
  std::function<int64_t()> now_;
  LockLinkLimits limits_;
  std::mutex mutex_;
  std::map<std::string, HeldLink> links_;  // by path, so that a folder's links lie together
};

}  // namespace

LockLinkOwner::LockLinkOwner()
    : token_(std::make_shared<const int>(0)), outer_(std::exchange(tOwner, token_)) {}

LockLinkOwner::~LockLinkOwner() {
  tOwner = outer_;
}

LockLinkOwner::Token LockLinkOwner::Current() {
  return tOwner;
}

LockLinkOwner::Lent::Lent(Token owner) : outer_(std::exchange(tOwner, std::move(owner))) {}

LockLinkOwner::Lent::~Lent() {
  tOwner = outer_;
}

bool IsLockLinkName(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.starts_with(kLockPrefix) && name.size() > kLockPrefix.size();
}

std::shared_ptr<FileTree> NewLockLinkTree(std::shared_ptr<FileTree> site,
                                          std::function<int64_t()> now, LockLinkLimits limits) {
  return std::make_shared<LockLinkTree>(std::move(site), std::move(now), limits);
}

}  // namespace mfs
