// Symbolic links in the daemon's tree, for a daemon that keeps them: made with `add`, copied by
// making a new one.
#include <algorithm>
#include <string>
#include <string_view>

#include "filestore/daemon_dialect.h"
#include "filetree/daemon_tree.h"
#include "filetree/names.h"
#include "filetree/rules.h"

namespace mfs::daemon {

using tree::PathError;

namespace {

// A link's target as the body of the `add` that makes the link.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (text_.empty()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), text_.size());
    std::copy_n(text_.data(), n, buffer.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

}  // namespace

// `add` with `to-files` puts the link in place, yet quietly does nothing where the name is
// taken or the folder is missing: both are checked before, and the link after.
Status IpfsFileTree::MakeLink(const std::string& path, const std::string& target) {
  if (!dialect_.keepsLinks) {
    return tree::LinksNotSupported(path);
  }
  if (target.empty() || target.size() > kMaxTargetBytes || target.contains('\0')) {
    return Fail(PathError(path, ErrInvalidName()));
  }
  if (Status root = tree::CheckNotRoot(path); !root) {
    return root;
  }
  Result<Entry> folder = Stat(tree::ParentOf(path));
  if (!folder) {
    return Fail(
        PathError(path, folder.error().Is(ErrNoSuchFile()) ? ErrNoSuchFile() : folder.error()));
  }
  if (!folder->IsFolder()) {
    return Fail(PathError(path, ErrNotAFolder()));
  }
  if (Result<Entry> existing = Stat(path); existing) {
    return Fail(PathError(path, ErrFileExists()));
  } else if (!existing.error().Is(ErrNoSuchFile())) {
    return Fail(existing.error());
  }
  TextReader text(target);
  if (Status added = Changing([&] {
        return ipfs_->UploadPart(
            "add", {{"to-files", StorePath(path)}, {"pin", "false"}, {"quieter", "true"}}, &text,
            "link", "application/symlink");
      });
      !added) {
    return Fail(StoreError(path, added.error()));
  }
  Result<Entry> made = Stat(path);
  if (!made) {
    return Fail(made.error());
  }
  if (!made->IsLink() || made->Target != target) {
    return Fail(PathError(path, ErrFileExists()));  // another client's entry came first
  }
  return {};
}

Status IpfsFileTree::CopyLink(const Entry& link, const std::string& from, const std::string& to) {
  if (Status allowed = tree::CheckTransfer(from, to, /*keepSource=*/true); !allowed) {
    return allowed;
  }
  if (from == to) {
    return {};
  }
  if (Result<Entry> target = Stat(to); target) {
    if (Status replaceable = tree::CheckReplaceable(to, link, *target, /*empty=*/false);
        !replaceable) {
      return replaceable;
    }
    if (Status removed = Removal(to, {}); !removed) {
      return removed;
    }
  }
  return MakeLink(to, link.Target);
}

// MFS keeps no named pipes.
Status IpfsFileTree::MakePipe(const std::string& path) {
  return tree::PipesNotPermitted(path);
}

Result<std::shared_ptr<NamedPipe>> IpfsFileTree::PipeAt(const std::string& path) {
  return tree::NoPipeAt(path);
}

}  // namespace mfs::daemon
