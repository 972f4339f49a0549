#include "filetree/line_memo.h"

#include "filetree/rules.h"

namespace mfs {
namespace {

// At most this many entries are kept at once (stats and listed entries together); a line that
// asks about more starts over, so that a walk over a big tree holds no copy of it.
constexpr size_t kMostKept = 4096;

std::string ChildOf(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

void LineMemo::Forget() {
  const std::lock_guard lock(mutex_);
  stats_.clear();
  listings_.clear();
  kept_ = 0;
}

void LineMemo::Keep(const std::string& path, const Result<Entry>& answer, uint64_t generation) {
  if (generation != generation_) {
    return;
  }
  if (kept_ >= kMostKept) {
    stats_.clear();
    listings_.clear();
    kept_ = 0;
  }
  if (stats_.insert_or_assign(path, answer).second) {
    ++kept_;
  }
}

Result<Entry> LineMemo::Stat(const std::string& path) {
  uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    if (const auto kept = stats_.find(path); kept != stats_.end()) {
      return kept->second;
    }
    generation = generation_;
  }
  Result<Entry> answer = inner_.Stat(path);
  // Only what stands for the path itself: a found entry or its absence, never a daemon's failure.
  if (answer || answer.error().Is(ErrNoSuchFile())) {
    const std::lock_guard lock(mutex_);
    Keep(path, answer, generation);
  }
  return answer;
}

Result<std::vector<Entry>> LineMemo::List(const std::string& path) {
  uint64_t generation = 0;
  {
    const std::lock_guard lock(mutex_);
    if (const auto kept = listings_.find(path); kept != listings_.end()) {
      return kept->second;
    }
    generation = generation_;
  }
  Result<std::vector<Entry>> entries = inner_.List(path);
  if (!entries || entries->size() > kMostKept / 2) {
    return entries;
  }
  const std::lock_guard lock(mutex_);
  if (generation != generation_) {
    return entries;
  }
  // Each entry answers a stat of its path as the stat itself would.
  for (const Entry& entry : *entries) {
    Keep(ChildOf(path, entry.Name), entry, generation);
  }
  listings_.insert_or_assign(path, *entries);
  kept_ += entries->size();
  return entries;
}

template <class Change>
Status LineMemo::Changing(Change change) {
  {
    const std::lock_guard lock(mutex_);
    ++generation_;
    stats_.clear();
    listings_.clear();
    kept_ = 0;
  }
  Status done = change();
  Forget();
  {
    const std::lock_guard lock(mutex_);
    ++generation_;
  }
  return done;
}

Status LineMemo::MakeFolder(const std::string& path, bool parents) {
  return Changing([&] { return inner_.MakeFolder(path, parents); });
}

Status LineMemo::Move(const std::string& from, const std::string& to) {
  return Changing([&] { return inner_.Move(from, to); });
}

Status LineMemo::Copy(const std::string& from, const std::string& to) {
  return Changing([&] { return inner_.Copy(from, to); });
}

Status LineMemo::Remove(const std::string& path, bool recursive) {
  return Changing([&] { return inner_.Remove(path, recursive); });
}

Status LineMemo::Touch(const std::string& path, int64_t mtime) {
  return Changing([&] { return inner_.Touch(path, mtime); });
}

Status LineMemo::Chmod(const std::string& path, uint32_t mode) {
  return Changing([&] { return inner_.Chmod(path, mode); });
}

Status LineMemo::Create(const std::string& path) {
  return Changing([&] { return inner_.Create(path); });
}

Status LineMemo::MakeLink(const std::string& path, const std::string& target) {
  return Changing([&] { return inner_.MakeLink(path, target); });
}

// Stored bytes belong to no entry until they are placed.
Result<std::string> LineMemo::Store(const std::string& path, Reader& contents) {
  return inner_.Store(path, contents);
}

Status LineMemo::Place(const std::string& id, const std::string& path,
                       const WriteOptions& options) {
  return Changing([&] { return inner_.Place(id, path, options); });
}

Status LineMemo::MakePipe(const std::string& path) {
  return Changing([&] { return inner_.MakePipe(path); });
}

Result<std::shared_ptr<NamedPipe>> LineMemo::PipeAt(const std::string& path) {
  return inner_.PipeAt(path);
}

Result<std::unique_ptr<ReadCloser>> LineMemo::Read(const std::string& path, uint64_t offset,
                                                   std::optional<uint64_t> count) {
  return inner_.Read(path, offset, count);
}

Status LineMemo::Write(const std::string& path, Reader& contents, const WriteOptions& options) {
  return Changing([&] { return inner_.Write(path, contents, options); });
}

}  // namespace mfs
