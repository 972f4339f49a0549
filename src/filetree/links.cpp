#include "filetree/links.h"

#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "filestore/normalize_path.h"
#include "filetree/lock_links.h"
#include "filetree/rules.h"

namespace mfs {

const Error& ErrLinkLoop() {
  static const Error kind("too many levels of symbolic links");
  return kind;
}

namespace {

// The segments of a path or target, last first, so that the next one is at the back.
void PushSegments(std::string_view text, std::vector<std::string>& pending) {
  std::vector<std::string> segments;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t slash = std::min(text.find('/', at), text.size());
    if (slash > at) {
      segments.emplace_back(text.substr(at, slash - at));
    }
    at = slash + 1;
  }
  pending.insert(pending.end(), segments.rbegin(), segments.rend());
}

std::string Child(const std::string& folder, const std::string& name) {
  std::string child = folder;
  if (!child.ends_with('/')) {
    child += '/';
  }
  child += name;
  return child;
}

// Whether a failure may come from a link on the path: a folder that is a link is missing or not
// a folder to the store, and Kubo refuses to read or write a link itself.
bool MayBeLink(const Error& error) {
  return error.Is(ErrNoSuchFile()) || error.Is(ErrNotAFolder()) || error.Is(ErrNotSupported());
}

class LinkFollowingTree final : public FileTree {
 public:
  explicit LinkFollowingTree(std::shared_ptr<FileTree> inner) : inner_(std::move(inner)) {}

  Result<Entry> Stat(const std::string& path) override {
    Result<Entry> entry =
        Retried(path, false, [&](const std::string& p) { return inner_->Stat(p); });
    if (entry && path != "/") {
      entry->Name = tree::BaseName(path);
      Notice(*entry);
    }
    return entry;
  }
  Result<std::vector<Entry>> List(const std::string& path) override {
    Result<std::vector<Entry>> entries =
        Retried(path, true, [&](const std::string& p) { return inner_->List(p); });
    for (const Entry& entry : entries ? *entries : std::vector<Entry>{}) {
      Notice(entry);
    }
    return entries;
  }
  Status MakeFolder(const std::string& path, bool parents) override {
    return Retried(path, false,
                   [&](const std::string& p) { return inner_->MakeFolder(p, parents); });
  }
  Status Move(const std::string& from, const std::string& to) override {
    return Retried(from, to,
                   [&](const std::string& f, const std::string& t) { return inner_->Move(f, t); });
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return inner_->MoveReplacesInOneStep(path);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return Retried(from, to,
                   [&](const std::string& f, const std::string& t) { return inner_->Copy(f, t); });
  }
  Status Remove(const std::string& path, bool recursive) override {
    return Retried(path, false, [&](const std::string& p) { return inner_->Remove(p, recursive); });
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    return Followed(path, [&](const std::string& p) { return inner_->Touch(p, mtime); });
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    return Followed(path, [&](const std::string& p) { return inner_->Chmod(p, mode); });
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return Retried(path, true,
                   [&](const std::string& p) { return inner_->Read(p, offset, count); });
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    return Followed(path,
                    [&](const std::string& p) { return inner_->Write(p, contents, options); });
  }
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    return inner_->Store(path, contents);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return Followed(path, [&](const std::string& p) { return inner_->Place(id, p, options); });
  }
  Status MakePipe(const std::string& path) override { return inner_->MakePipe(path); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return inner_->PipeAt(path);
  }
  // As open(2) with O_CREAT|O_EXCL: a link at the last segment counts as something there.
  Status Create(const std::string& path) override {
    return Retried(path, false, [&](const std::string& p) { return inner_->Create(p); });
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    Status made =
        Retried(path, false, [&](const std::string& p) { return inner_->MakeLink(p, target); });
    if (made && !IsLockLinkName(path)) {
      linksSeen_ = true;
    }
    return made;
  }

 private:
  // The operation on the path as given; when it fails as a link on the path would make it fail,
  // once more on the path with its links followed.
  template <class F>
  auto Retried(const std::string& path, bool followLast, F operation) -> decltype(operation(path)) {
    auto done = operation(path);
    if (done || !MayBeLink(done.error())) {
      return done;
    }
    if (!followLast && done.error().Is(ErrNoSuchFile()) && InRealFolder(path, done.error())) {
      return done;
    }
    Result<std::string> resolved = ResolveLinks(*inner_, path, followLast);
    if (!resolved) {
      return Fail(resolved.error());
    }
    if (*resolved == path) {
      return done;
    }
    linksSeen_ = true;
    return operation(*resolved);
  }

  template <class F>
  Status Retried(const std::string& from, const std::string& to, F operation) {
    Status done = operation(from, to);
    if (done || !MayBeLink(done.error())) {
      return done;
    }
    Result<std::string> source = ResolveLinks(*inner_, from, false);
    Result<std::string> target = ResolveLinks(*inner_, to, false);
    if (!source || !target) {
      return Fail(!source ? source.error() : target.error());
    }
    if (*source == from && *target == to) {
      return done;
    }
    linksSeen_ = true;
    return operation(*source, *target);
  }

  // The operation on the path with its links followed, found out before it runs: a link itself
  // would take a touch or a mode change, and a write's contents are sent only once.
  //
  // Until the tree has shown a link (other than a lock link, which no path goes through), the
  // operation runs at once: a link it meets makes it fail (Kubo refuses to write one, a folder
  // that is a link is not a folder), nothing is lost, and from then on paths are looked at first.
  template <class F>
  Status Followed(const std::string& path, F operation) {
    if (!linksSeen_) {
      Status done = operation(path);
      if (!done && MayBeLink(done.error()) && !done.error().Is(ErrNoSuchFile())) {
        linksSeen_ = true;
      }
      return done;
    }
    Result<Entry> entry = inner_->Stat(path);
    if (entry && !entry->IsLink()) {
      return operation(path);
    }
    if (!entry && !MayBeLink(entry.error())) {
      return Fail(entry.error());
    }
    if (!entry) {  // a new name: only a link among its folders changes where it goes
      if (InRealFolder(path, entry.error())) {
        return operation(path);
      }
    }
    Result<std::string> resolved = ResolveLinks(*inner_, path, true);
    if (!resolved) {
      return Fail(resolved.error());
    }
    return operation(*resolved);
  }

  // Whether the store reaches the path's folder as a folder: then no link lies on the way there
  // (the store does not walk through one), and a name missing in it is missing, one stat in all
  // instead of one for each folder on the way.
  // A store that walked only folders to find the name missing has said so already.
  bool InRealFolder(const std::string& path, const Error& missing) {
    if (missing.IsType(kMissingAmongFoldersType)) {
      return true;
    }
    Result<Entry> folder = inner_->Stat(tree::ParentOf(path));
    return folder && folder->IsFolder();
  }

  void Notice(const Entry& entry) {
    if (entry.IsLink() && !IsLockLinkName(entry.Name)) {
      linksSeen_ = true;
    }
  }

  std::shared_ptr<FileTree> inner_;
  std::atomic<bool> linksSeen_ = false;  // once true, stays true
};

}  // namespace

Result<std::string> ResolveLinks(FileTree& tree, const std::string& path, bool followLast) {
  std::vector<std::string> pending;
  PushSegments(path, pending);
  std::string done = "/";
  int hops = 0;
  while (!pending.empty()) {
    const std::string segment = std::move(pending.back());
    pending.pop_back();
    if (segment == ".") {
      continue;
    }
    if (segment == "..") {
      done = tree::ParentOf(done);
      continue;
    }
    const std::string next = Child(done, segment);
    if (pending.empty() && !followLast) {
      return next;
    }
    Result<Entry> entry = tree.Stat(next);
    if (!entry) {
      if (!entry.error().Is(ErrNoSuchFile()) && !entry.error().Is(ErrNotAFolder())) {
        return Fail(entry.error());
      }
      std::string rest = next;
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        rest = Child(rest, *it);
      }
      return NormalizePath("/", rest);
    }
    if (!entry->IsLink()) {
      done = next;
      continue;
    }
    if (++hops > kMaxLinkHops) {
      return Fail(tree::PathError(path, ErrLinkLoop()));
    }
    if (entry->Target.starts_with('/')) {
      done.assign(1, '/');  // (not = "/": g++ 12 warns of an overlap there)
    }
    PushSegments(entry->Target, pending);
  }
  return done;
}

std::shared_ptr<FileTree> NewLinkFollowingTree(std::shared_ptr<FileTree> inner) {
  return std::make_shared<LinkFollowingTree>(std::move(inner));
}

}  // namespace mfs
