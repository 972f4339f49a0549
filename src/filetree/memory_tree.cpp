// The file tree in memory: the same answers as the tree in the daemon, for tests and fuzz targets.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filestore/daemon_dialect.h"
#include "filetree/filetree.h"
#include "filetree/held_bytes.h"
#include "filetree/names.h"
#include "filetree/rules.h"

namespace mfs {

namespace {

using tree::PathError;

struct Node {
  EntryKind kind = EntryKind::kFile;
  std::string data;
  uint32_t mode = kFileMode;
  std::optional<int64_t> mtime;
};

class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == data_.size()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), data_.size() - offset_);
    std::memcpy(buffer.data(), data_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  Status Close() override { return {}; }

 private:
  std::string data_;
  size_t offset_ = 0;
};

Result<std::string> ReadAll(Reader& contents) {
  std::string data;
  char buffer[64 * 1024];
  while (true) {
    Result<size_t> n = contents.Read(buffer);
    if (!n) {
      if (n.error().Is(ErrEOF())) {
        return data;
      }
      return Fail(n.error());
    }
    data.append(buffer, *n);
  }
}

// Every entry under its absolute path; the map's order is the store's order of names.
class MemoryFileTree final : public FileTree {
 public:
  explicit MemoryFileTree(bool keepsLinks) : keepsLinks_(keepsLinks) {
    nodes_["/"] = Node{EntryKind::kFolder, {}, kFolderMode, std::nullopt};
  }

  Result<Entry> Stat(const std::string& path) override {
    std::lock_guard lock(mutex_);
    const Node* node = Find(path);
    if (node == nullptr) {
      return Fail(PathError(path, ErrNoSuchFile()));
    }
    return EntryOf(path, *node);
  }

  Result<std::vector<Entry>> List(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (Status folder = CheckFolder(path); !folder) {
      return Fail(folder.error());
    }
    std::vector<Entry> entries;
    ForEachChild(path, [&](const std::string& child, const Node& node) {
      entries.push_back(EntryOf(child, node));
    });
    return entries;
  }

  Status MakeFolder(const std::string& path, bool parents) override {
    std::lock_guard lock(mutex_);
    if (const Node* node = Find(path)) {
      if (parents && node->kind == EntryKind::kFolder) {
        return {};
      }
      return Fail(PathError(path, ErrFileExists()));
    }
    if (Status parent = PrepareParent(path, parents); !parent) {
      return parent;
    }
    nodes_[path] = Node{EntryKind::kFolder, {}, kFolderMode, std::nullopt};
    return {};
  }

  Status Move(const std::string& from, const std::string& to) override {
    return Transfer(from, to, /*keepSource=*/false);
  }

  bool MoveReplacesInOneStep(const std::string&) override { return true; }

  Status Copy(const std::string& from, const std::string& to) override {
    return Transfer(from, to, /*keepSource=*/true);
  }

  Status Remove(const std::string& path, bool recursive) override {
    std::lock_guard lock(mutex_);
    if (Status root = tree::CheckNotRoot(path); !root) {
      return root;
    }
    const Node* node = Find(path);
    if (node == nullptr) {
      return Fail(PathError(path, ErrNoSuchFile()));
    }
    if (node->kind == EntryKind::kFolder && !recursive && HasChildren(path)) {
      return Fail(PathError(path, ErrFolderNotEmpty()));
    }
    EraseSubtree(path);
    return {};
  }

  // As touch(1): a missing file is made, empty.
  Status Touch(const std::string& path, int64_t mtime) override {
    std::lock_guard lock(mutex_);
    if (Node* node = Find(path)) {
      node->mtime = mtime;
      return {};
    }
    if (Status parent = CheckFolder(tree::ParentOf(path)); !parent) {
      return parent;
    }
    nodes_[path] = Node{EntryKind::kFile, {}, kFileMode, mtime};
    return {};
  }

  Status Chmod(const std::string& path, uint32_t mode) override {
    std::lock_guard lock(mutex_);
    Node* node = Find(path);
    if (node == nullptr) {
      return Fail(PathError(path, ErrNoSuchFile()));
    }
    node->mode = mode & 07777;
    return {};
  }

  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    std::lock_guard lock(mutex_);
    const Node* node = Find(path);
    if (node == nullptr) {
      return Fail(PathError(path, ErrNoSuchFile()));
    }
    if (node->kind == EntryKind::kFolder) {
      return Fail(PathError(path, ErrIsAFolder()));
    }
    if (node->kind == EntryKind::kLink) {
      return Fail(PathError(path, ErrNotSupported()));  // as Kubo answers; links are followed above
    }
    std::string part;
    if (offset < node->data.size()) {
      part = node->data.substr(offset, count.value_or(std::string::npos));
    }
    return std::make_unique<StringReader>(std::move(part));
  }

  // The contents are read before the tree is locked: the reader may wait for its writer.
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    Result<std::string> data = ReadAll(contents);
    if (!data) {
      return Fail(data.error());
    }
    std::lock_guard lock(mutex_);
    Node* node = Find(path);
    if (node == nullptr) {
      if (!options.create) {
        return Fail(PathError(path, ErrNoSuchFile()));
      }
      if (Status parent = PrepareParent(path, true); !parent) {
        return parent;
      }
      node = &nodes_[path];
    } else if (node->kind == EntryKind::kFolder) {
      return Fail(PathError(path, ErrIsAFolder()));
    } else if (node->kind == EntryKind::kLink) {
      return Fail(PathError(path, ErrNotSupported()));
    }
    std::string& bytes = node->data;
    const size_t end = options.offset + data->size();
    if (bytes.size() < end) {
      bytes.resize(end, '\0');
    }
    bytes.replace(options.offset, data->size(), *data);
    if (options.truncate) {
      bytes.resize(end);
    }
    if (options.mtime) {
      node->mtime = options.mtime;
    }
    return {};
  }

  // A link's node holds its target as its data.
  Status MakeLink(const std::string& path, const std::string& target) override {
    if (!keepsLinks_) {
      return tree::LinksNotSupported(path);
    }
    if (target.empty()) {
      return Fail(PathError(path, ErrInvalidName()));
    }
    std::lock_guard lock(mutex_);
    if (Find(path) != nullptr) {
      return Fail(PathError(path, ErrFileExists()));
    }
    if (Status parent = CheckFolder(tree::ParentOf(path)); !parent) {
      return parent;
    }
    nodes_[path] = Node{EntryKind::kLink, target, 0777, std::nullopt};
    return {};
  }

  Status Create(const std::string& path) override { return tree::CreateByWriting(*this, path); }
  Result<std::string> Store(const std::string&, Reader& contents) override {
    return tree::StoreInIdentifier(contents);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return tree::PlaceFromIdentifier(*this, id, path, options);
  }
  Status MakePipe(const std::string& p) override { return tree::PipesNotPermitted(p); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& p) override {
    return tree::NoPipeAt(p);
  }

 private:
  Node* Find(const std::string& path) {
    const auto found = nodes_.find(path);
    return found == nodes_.end() ? nullptr : &found->second;
  }

  static Entry EntryOf(const std::string& path, const Node& node) {
    return Entry{path == "/" ? "" : tree::BaseName(path),
                 node.kind,
                 node.kind == EntryKind::kFolder ? 0 : node.data.size(),
                 node.mode,
                 node.mtime,
                 HashOf(node),
                 node.kind == EntryKind::kLink ? node.data : ""};
  }

  // Stands in for the daemon's node identifier: it changes with the contents, mode and time.
  static std::string HashOf(const Node& node) {
    if (node.kind == EntryKind::kFolder) {
      return "";
    }
    const size_t hash = std::hash<std::string>{}(node.data + '\0' + std::to_string(node.mode) +
                                                 '\0' + std::to_string(node.mtime.value_or(-1)));
    return std::to_string(hash);
  }

  static std::string ChildPrefix(const std::string& folder) {
    return folder == "/" ? "/" : folder + "/";
  }

  template <class Visit>
  void ForEachChild(const std::string& folder, Visit visit) const {
    const std::string prefix = ChildPrefix(folder);
    for (auto it = nodes_.lower_bound(prefix); it != nodes_.end(); ++it) {
      const std::string& key = it->first;
      if (!key.starts_with(prefix)) {
        break;
      }
      if (key.size() > prefix.size() && key.find('/', prefix.size()) == std::string::npos) {
        visit(key, it->second);
      }
    }
  }

  bool HasChildren(const std::string& folder) const {
    bool any = false;
    ForEachChild(folder, [&](const std::string&, const Node&) { any = true; });
    return any;
  }

  Status CheckFolder(const std::string& path) {
    const Node* node = Find(path);
    if (node == nullptr) {
      return Fail(PathError(path, ErrNoSuchFile()));
    }
    if (node->kind != EntryKind::kFolder) {
      return Fail(PathError(path, ErrNotAFolder()));
    }
    return {};
  }

  // The parent folder of `path` exists afterwards, made with its own parents when `parents`.
  Status PrepareParent(const std::string& path, bool parents) {
    const std::string parent = tree::ParentOf(path);
    const Node* node = Find(parent);
    if (node == nullptr && parents) {
      if (Status made = PrepareParent(parent, true); !made) {
        return made;
      }
      nodes_[parent] = Node{EntryKind::kFolder, {}, kFolderMode, std::nullopt};
      return {};
    }
    return CheckFolder(parent);
  }

  // The entry at `path` and everything below it, in order, with their paths.
  std::vector<std::pair<std::string, Node>> Subtree(const std::string& path) const {
    std::vector<std::pair<std::string, Node>> found;
    for (auto it = nodes_.lower_bound(path); it != nodes_.end(); ++it) {
      if (!tree::IsAtOrBelow(it->first, path)) {
        if (it->first.starts_with(path)) {
          continue;  // a sibling whose name begins like this one ("a b" after "a")
        }
        break;
      }
      found.emplace_back(*it);
    }
    return found;
  }

  void EraseSubtree(const std::string& path) {
    for (const auto& [key, node] : Subtree(path)) {
      nodes_.erase(key);
    }
  }

  Status Transfer(const std::string& from, const std::string& to, bool keepSource) {
    std::lock_guard lock(mutex_);
    if (Status allowed = tree::CheckTransfer(from, to, keepSource); !allowed) {
      return allowed;
    }
    const Node* source = Find(from);
    if (source == nullptr) {
      return Fail(PathError(from, ErrNoSuchFile()));
    }
    if (from == to) {
      return {};
    }
    if (const Node* target = Find(to)) {
      const Status replaceable = tree::CheckReplaceable(to, EntryOf(from, *source),
                                                        EntryOf(to, *target), !HasChildren(to));
      if (!replaceable) {
        return replaceable;
      }
      EraseSubtree(to);
    } else if (Status parent = CheckFolder(tree::ParentOf(to)); !parent) {
      return parent;
    }
    const auto moving = Subtree(from);
    if (!keepSource) {
      EraseSubtree(from);
    }
    for (const auto& [key, node] : moving) {
      nodes_[to + key.substr(from.size())] = node;
    }
    return {};
  }

  const bool keepsLinks_;
  std::mutex mutex_;
  std::map<std::string, Node> nodes_;
};

}  // namespace

std::unique_ptr<FileTree> NewMemoryFileTree(bool keepsLinks) {
  return WithNameRule(std::make_unique<MemoryFileTree>(keepsLinks), JsIpfsDialect());
}

}  // namespace mfs
