#include "filetree/filetree.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "filetree/links.h"
#include "filetree/open_files.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs {

const Error& ErrNoSuchFile() {
  static const Error kind("no such file or directory");
  return kind;
}
const Error& ErrFileExists() {
  static const Error kind("file exists");
  return kind;
}
const Error& ErrNotAFolder() {
  static const Error kind("not a directory");
  return kind;
}
const Error& ErrIsAFolder() {
  static const Error kind("is a directory");
  return kind;
}
const Error& ErrFolderNotEmpty() {
  static const Error kind("directory not empty");
  return kind;
}
const Error& ErrPermissionDenied() {
  static const Error kind("permission denied");
  return kind;
}
const Error& ErrNotSupported() {
  static const Error kind("operation not supported");
  return kind;
}
const Error& ErrNotPermitted() {
  static const Error kind("operation not permitted");
  return kind;
}
const Error& ErrReadOnly() {
  static const Error kind("read-only file system");
  return kind;
}

namespace tree {

Status PipesNotPermitted(const std::string& path) {
  return Fail(PathError(path, ErrNotPermitted()));
}

Result<std::shared_ptr<NamedPipe>> NoPipeAt(const std::string& path) {
  return Fail(PathError(path, ErrNotSupported()));
}

Status LinksNotSupported(const std::string& path) {
  return Fail(PathError(path, ErrNotSupported()));
}

std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) {
    return "/";
  }
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsAtOrBelow(std::string_view path, std::string_view folder) {
  if (folder == "/") {
    return true;
  }
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

Error PathError(std::string_view path, const Error& kind) {
  return Error::Wrap(path, kind);
}

Status CheckReplaceable(const std::string& toPath, const Entry& from, const Entry& to,
                        bool toIsEmpty) {
  if (to.IsFolder() && !from.IsFolder()) {
    return Fail(PathError(toPath, ErrIsAFolder()));
  }
  if (!to.IsFolder() && from.IsFolder()) {
    return Fail(PathError(toPath, ErrNotAFolder()));
  }
  if (to.IsFolder() && !toIsEmpty) {
    return Fail(PathError(toPath, ErrFolderNotEmpty()));
  }
  return {};
}

Status CheckNotRoot(const std::string& path) {
  if (path == "/") {
    return Fail(PathError(path, ErrPermissionDenied()));
  }
  return {};
}

Status CheckTransfer(const std::string& from, const std::string& to, bool keepSource) {
  if (Status root = CheckNotRoot(to); !root) {
    return root;
  }
  if (Status root = CheckNotRoot(from); !root && !keepSource) {
    return root;
  }
  if (from != to && IsAtOrBelow(to, from)) {
    return Fail(to + ": cannot move or copy a folder below itself");
  }
  return {};
}

}  // namespace tree

namespace tree {

Result<SavePlan> PlanSave(FileTree& files, const std::string& path) {
  if (Status root = tree::CheckNotRoot(path); !root) {
    return Fail(root.error());
  }
  Result<Entry> old = files.Stat(path);
  if (old && old->IsLink()) {
    // A save through a link writes its target, as open(2) does; the link stays.
    Result<std::string> target = ResolveLinks(files, path, /*followLast=*/true);
    if (!target) {
      return Fail(target.error());
    }
    return PlanSave(files, *target);
  }
  SavePlan plan{path, StagingName(path), std::nullopt, nullptr};
  if (OpenFiles* open = files.OpenFilesAt(path)) {
    plan.name = open->Follow(path);
    plan.temporary = HeldStagingName(path);
  }
  if (old) {
    if (old->IsFolder()) {
      return Fail(tree::PathError(path, ErrIsAFolder()));
    }
    plan.oldMode = old->Mode;
  } else if (!old.error().Is(ErrNoSuchFile())) {
    return Fail(old.error());
  }
  return plan;
}

Status CommitSave(FileTree& tree, const SavePlan& plan) {
  if (plan.oldMode) {
    if (Status kept = tree.Chmod(plan.temporary, *plan.oldMode); !kept) {
      AbandonSave(tree, plan);
      return kept;
    }
  }
  if (!plan.name) {
    return CommitStaged(tree, plan.path, plan.temporary);
  }
  // A file removed or replaced meanwhile is gone, and so are the bytes saved for it.
  bool placed = false;
  Status done = plan.name->AtName([&](const std::string& path) {
    placed = true;
    return CommitStaged(tree, path, plan.temporary);
  });
  if (!placed) {
    AbandonSave(tree, plan);
    return {};
  }
  return done;
}

void AbandonSave(FileTree& tree, const SavePlan& plan) {
  (void)tree.Remove(plan.temporary, false);
  EndSave(plan.temporary);
}

}  // namespace tree

namespace {

class NoBytes final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail(ErrEOF()); }
};

}  // namespace

Status tree::CreateByWriting(FileTree& tree, const std::string& path) {
  if (Result<Entry> found = tree.Stat(path); found) {
    return Fail(tree::PathError(path, ErrFileExists()));
  } else if (!found.error().Is(ErrNoSuchFile())) {
    return Fail(found.error());
  }
  const std::string parent = tree::ParentOf(path);
  Result<Entry> folder = tree.Stat(parent);
  if (!folder) {
    return Fail(folder.error());
  }
  if (!folder->IsFolder()) {
    return Fail(tree::PathError(parent, ErrNotAFolder()));
  }
  NoBytes nothing;
  return tree.Write(path, nothing, WriteOptions{.create = true, .truncate = false});
}

Status ReplaceFile(FileTree& tree, const std::string& path, Reader& contents) {
  Result<tree::SavePlan> plan = tree::PlanSave(tree, path);
  if (!plan) {
    return Fail(plan.error());
  }
  if (Status written = tree.Write(plan->temporary, contents, WriteOptions{}); !written) {
    tree::AbandonSave(tree, *plan);
    return written;
  }
  return tree::CommitSave(tree, *plan);
}

}  // namespace mfs
