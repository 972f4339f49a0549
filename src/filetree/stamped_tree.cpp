#include "filetree/stamped_tree.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "filetree/folder_times.h"
#include "filetree/held_bytes.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs {
namespace {

uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return hash;
}

// An entry the store keeps no time for is shown a time drawn from its node identifier, which
// the store changes whenever the contents change: stable while the entry stays as it is, and
// (all but surely) another one after any change. The times fall in the four years before 2024,
// so they never lie in the future. An entry without an identifier gets the start of that span.
// A folder's identifier changes with any change below it, where a file system changes a folder's
// time only when its own entries change (clients cache on that): a folder's time is drawn from
// its path instead.
constexpr int64_t kDrawnFrom = 1577836800;            // 2020-01-01 00:00:00 UTC
constexpr uint64_t kDrawnSpan = 4 * 365 * 24 * 3600;  // up to the end of 2023

int64_t DrawnTime(const std::string& hash) {
  return hash.empty() ? kDrawnFrom : kDrawnFrom + static_cast<int64_t>(Fnv1a(hash) % kDrawnSpan);
}

// What this server last stamped a file with and the node the store then held: "" until a stat
// shows it, where the stamp's own calls did not name it.
struct Stamp {
  int64_t mtime = 0;
  std::string hash;
};

// The stamps of the files this server wrote, shared by every session. Bounded: when it is full
// it starts over, and a forgotten file is shown its stored time as it is.
class StampBook {
 public:
  void Record(const std::string& path, const Entry& entry) {
    std::lock_guard lock(mutex_);
    if (!entry.Mtime || entry.IsFolder()) {
      stamps_.erase(path);
      return;
    }
    if (stamps_.size() >= kCapacity) {
      stamps_.clear();
    }
    stamps_[path] = Stamp{*entry.Mtime, entry.Hash};
  }

  // The stamp just set, whose node the first entry shown with its time gives.
  void RecordUnseen(const std::string& path, int64_t mtime) {
    std::lock_guard lock(mutex_);
    if (stamps_.size() >= kCapacity) {
      stamps_.clear();
    }
    stamps_[path] = Stamp{mtime, ""};
  }

  void Forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    stamps_.erase(path);
  }

  void Carry(const std::string& from, const std::string& to, bool keepSource) {
    std::lock_guard lock(mutex_);
    const auto found = stamps_.find(from);
    if (found == stamps_.end()) {
      stamps_.erase(to);
      return;
    }
    Stamp stamp = found->second;
    if (!keepSource) {
      stamps_.erase(found);
    }
    stamps_[to] = std::move(stamp);
  }

  // The time to show: the stored one, unless the node changed since this server stamped it while
  // the time stayed within kNear of the stamp (a write by someone else, in the same second or the
  // next): then a time past the stamp by kNear at least, drawn from the node, since a client
  // allowing for coarse clocks takes times less than kNear apart as one (TRAMP does).
  int64_t Shown(const std::string& path, const Entry& entry) const {
    if (!entry.Mtime) {
      return DrawnTime(entry.IsFolder() ? path : entry.Hash);
    }
    std::lock_guard lock(mutex_);
    const auto found = stamps_.find(path);
    if (found != stamps_.end() && found->second.hash.empty() && !entry.IsFolder() &&
        *entry.Mtime == found->second.mtime) {
      found->second.hash = entry.Hash;
    }
    if (entry.IsFolder() || found == stamps_.end() || found->second.hash == entry.Hash ||
        entry.Hash.empty() || *entry.Mtime - found->second.mtime >= kNear ||
        found->second.mtime - *entry.Mtime >= kNear) {
      return *entry.Mtime;
    }
    return found->second.mtime + kNear + static_cast<int64_t>(Fnv1a(entry.Hash) % kChangedSpan);
  }

 private:
  static constexpr size_t kCapacity = 100000;
  static constexpr uint64_t kChangedSpan = 3600;
  static constexpr int64_t kNear = 2;

  mutable std::mutex mutex_;
  mutable std::map<std::string, Stamp> stamps_;  // Shown fills in the nodes not yet seen
};

std::string ChildPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StampedFileTree final : public FileTree {
 public:
  // A write of at most this many bytes goes to the store in one call from memory; a longer one is
  // stored first and then placed. Not below Kubo's block of 256 KiB: a stored file of one block
  // would be copied whole by each later write at an offset (the daemon's Store says why).
  static constexpr size_t kHeldBytes = 256 * 1024;

  StampedFileTree(std::shared_ptr<FileTree> inner, StampClock now)
      : inner_(std::move(inner)), now_(now ? std::move(now) : StampClock(SystemNow)) {}

  Result<Entry> Stat(const std::string& path) override {
    Result<Entry> entry = inner_->Stat(path);
    if (entry) {
      entry->Mtime = Shown(path, *entry);
    }
    return entry;
  }

  Result<std::vector<Entry>> List(const std::string& path) override {
    Result<std::vector<Entry>> entries = inner_->List(path);
    if (entries) {
      for (Entry& entry : *entries) {
        entry.Mtime = Shown(ChildPath(path, entry.Name), entry);
      }
    }
    return entries;
  }

  Status MakeFolder(const std::string& path, bool parents) override {
    const std::lock_guard lock(changing_);
    Status made = inner_->MakeFolder(path, parents);
    if (made) {
      const int64_t now = now_();
      folders_.Changed(path, now);  // a new folder shows when it was made
      NamesChanged(path, now);
    }
    return made;
  }

  Status Move(const std::string& from, const std::string& to) override {
    const std::lock_guard lock(changing_);
    Status moved = inner_->Move(from, to);
    if (moved) {
      book_.Carry(from, to, /*keepSource=*/false);
      folders_.ForgetAtOrBelow(from);
      // A save's staged copy taking the place of its file changes no name that the file's
      // folder shows, as a write in place would not.
      if (!tree::LeftoverOf(from)) {
        const int64_t now = now_();
        NamesChanged(from, now);
        NamesChanged(to, now);
      }
    }
    return moved;
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return inner_->MoveReplacesInOneStep(path);
  }

  Status Copy(const std::string& from, const std::string& to) override {
    const std::lock_guard lock(changing_);
    Status copied = inner_->Copy(from, to);
    if (copied) {
      book_.Carry(from, to, /*keepSource=*/true);
      NamesChanged(to, now_());
    }
    return copied;
  }

  Status Remove(const std::string& path, bool recursive) override {
    const std::lock_guard lock(changing_);
    Status removed = inner_->Remove(path, recursive);
    if (removed) {
      book_.Forget(path);
      folders_.ForgetAtOrBelow(path);
      NamesChanged(path, now_());
    }
    return removed;
  }

  // A file made empty for an open that writes it, whose staged copy, stamped when written, takes
  // its place at close: until then it shows the time drawn from its node rather than paying a
  // touch and a stat of its own.
  Status Create(const std::string& path) override {
    const std::lock_guard lock(changing_);
    Status made = inner_->Create(path);
    if (made) {
      book_.Forget(path);
      NamesChanged(path, now_());
    }
    return made;
  }

  Status Touch(const std::string& path, int64_t mtime) override {
    Result<std::string> node = TouchForNode(path, mtime);
    return node ? Status{} : Fail(node.error());
  }
  Result<std::string> TouchForNode(const std::string& path, int64_t mtime) override {
    const std::lock_guard lock(changing_);
    Result<std::string> node = inner_->TouchForNode(path, mtime);
    if (node) {
      NoteTouched(path, mtime, *node);
      folders_.Set(path);
    }
    return node;
  }

  Status Chmod(const std::string& path, uint32_t mode) override {
    const std::lock_guard lock(changing_);
    Status changed = inner_->Chmod(path, mode);
    if (changed) {
      Note(path);
    }
    return changed;
  }

  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return inner_->Read(path, offset, count);
  }

  // A write changes its folder's node in the store, so it goes one at a time with every other
  // change; but the bytes of a long write travel first, apart from the tree (Store), so that
  // only their placing waits. The bytes are in the store once Write returns: a failed stamp only
  // leaves the old time, so it is logged and the write still counts as done. The stamp is the
  // writer's time where it gives one (WriteOptions::mtime, read once the bytes have ended), so
  // that a copy keeping its source's time costs no second touch; a whole small new file goes in
  // with its stamp in one step where the store can (WriteStamped).
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    Result<tree::Head> head = tree::ReadHead(contents, kHeldBytes);
    if (!head) {
      return Fail(head.error());
    }
    std::optional<std::string> stored;
    if (!head->whole) {
      tree::HeldBytes all(std::move(head->bytes), &contents);
      Result<std::string> id = inner_->Store(path, all);
      if (!id) {
        return Fail(id.error());
      }
      stored = std::move(*id);
    }
    const std::lock_guard lock(changing_);
    if (!stored && options.create && options.truncate && options.offset == 0) {
      const int64_t mtime = options.mtime.value_or(now_());
      Result<std::optional<std::string>> node = inner_->WriteStamped(path, head->bytes, mtime);
      if (!node) {
        return Fail(node.error());
      }
      if (*node) {
        NoteTouched(path, mtime, **node);
        return {};
      }
    }
    tree::HeldBytes held(std::move(head->bytes));
    Status written =
        stored ? inner_->Place(*stored, path, options) : inner_->Write(path, held, options);
    if (written) {
      StampWritten(path, options);
    }
    return written;
  }

  Result<std::string> Store(const std::string& path, Reader& contents) override {
    return inner_->Store(path, contents);
  }

  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    const std::lock_guard lock(changing_);
    Status placed = inner_->Place(id, path, options);
    if (placed) {
      StampWritten(path, options);
    }
    return placed;
  }
  Status MakePipe(const std::string& path) override { return inner_->MakePipe(path); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return inner_->PipeAt(path);
  }

  Status MakeLink(const std::string& path, const std::string& target) override {
    const std::lock_guard lock(changing_);
    Status made = inner_->MakeLink(path, target);
    if (made) {
      NamesChanged(path, now_());
    }
    return made;
  }

 private:
  int64_t Shown(const std::string& path, const Entry& entry) const {
    const int64_t shown = book_.Shown(path, entry);
    return entry.IsFolder() ? folders_.Shown(path, shown) : shown;
  }

  // A name in the folder of `path` was made, removed or renamed; the names that saves stage
  // their bytes under are not among those the folder shows.
  void NamesChanged(const std::string& path, int64_t now) {
    if (path != "/" && !tree::LeftoverOf(path)) {
      folders_.Changed(tree::ParentOf(path), now);
    }
  }

  // The bytes are in the store already: a failed stamp only leaves the old time.
  void StampWritten(const std::string& path, const WriteOptions& options) {
    const int64_t mtime = options.mtime.value_or(now_());
    if (Result<std::string> node = inner_->TouchForNode(path, mtime); node) {
      NoteTouched(path, mtime, *node);
    } else {
      book_.Forget(path);
      Log("Warning: the time of " + Quote(path) + " stays as it was: " + node.error().Message());
    }
  }

  // The node a touch left, where the store named it in the touch's answer; else the first stat
  // that shows the time just set gives it: the stamp costs no stat of its own. A folder is
  // recorded as well, but never read back (Shown).
  void NoteTouched(const std::string& path, int64_t mtime, const std::string& node) {
    if (node.empty()) {
      book_.RecordUnseen(path, mtime);
      return;
    }
    Entry touched;
    touched.Mtime = mtime;
    touched.Hash = node;
    book_.Record(path, touched);
  }

  // Records the node the store now holds at the path, so that a later change by someone else
  // shows.
  void Note(const std::string& path) {
    if (Result<Entry> entry = inner_->Stat(path); entry) {
      book_.Record(path, *entry);
    } else {
      book_.Forget(path);
    }
  }

  std::shared_ptr<FileTree> inner_;
  StampClock now_;
  StampBook book_;
  tree::FolderTimes folders_;
  // The store's changes, one at a time: js-ipfs updates a folder by reading and writing it back,
  // so two moves into one folder at once can lose one of them, and with it a save; Kubo can
  // lose a file's content, or a whole entry, when a write below a folder meets a change of that
  // folder's entries (a move, a removal, a new folder). Writes are held here only while their
  // bytes are placed, never while a client sends them.
  std::mutex changing_;
};

}  // namespace

std::shared_ptr<FileTree> NewStampedFileTree(std::shared_ptr<FileTree> inner, StampClock now) {
  return std::make_shared<StampedFileTree>(std::move(inner), std::move(now));
}

}  // namespace mfs
