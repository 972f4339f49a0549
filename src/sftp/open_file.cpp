#include "sftp/open_file.h"

#include <algorithm>
#include <utility>

#include "filetree/links.h"
#include "filetree/permissions.h"

namespace mfs::sftp {
namespace {

// Makes the file where nothing is, as open(2) with O_CREAT does whatever the access it asks for:
// an empty file, with the mode the open gives it.
Status CreateForRead(FileTree& tree, const std::string& path, const OpenMode& mode) {
  Status made = tree.Create(path);
  if (!made) {
    return made.error().Is(ErrFileExists()) && !mode.exclusive ? Status{} : made;
  }
  if (mode.permissions && *mode.permissions != kFileMode) {
    return tree.Chmod(path, *mode.permissions);
  }
  return {};
}

// The path that an open which only reads opens: a link's target, followed as open(2) follows it,
// and made first with CREAT.
Result<std::string> ReadTarget(FileTree& tree, const std::string& path, const OpenMode& mode) {
  if (mode.create) {
    if (Status made = CreateForRead(tree, path, mode); !made) {
      return Fail(made.error());
    }
  }
  Result<Entry> found = tree.Stat(path);
  if (!found || !found->IsLink()) {
    return found ? Result<std::string>(path) : Fail(found.error());
  }
  Result<std::string> target = ResolveLinks(tree, path, /*followLast=*/true);
  if (target && mode.create && !mode.exclusive) {
    if (Status made = CreateForRead(tree, *target, mode); !made) {
      return Fail(made.error());
    }
  }
  return target;
}

}  // namespace

OpenFile::OpenFile(FileTree& tree, const std::string& path, bool append)
    : tree_(tree), name_(tree::FollowName(tree, path)), append_(append) {}

OpenFile::~OpenFile() {
  Abort();
}

Result<std::unique_ptr<OpenFile>> OpenFile::Open(FileTree& tree, std::string path,
                                                 const OpenMode& mode) {
  std::unique_ptr<OpenFile> file(new OpenFile(tree, path, mode.append));
  if (mode.write) {
    auto stage = Stage::Join(tree, path, mode);
    if (!stage) {
      return Fail(stage.error());
    }
    file->stage_ = std::move(*stage);
    return file;
  }
  Result<std::string> target = ReadTarget(tree, path, mode);
  if (!target) {
    return Fail(target.error());
  }
  auto found = tree.Stat(*target);
  if (!found) {
    return Fail(found.error());
  }
  if (found->IsFolder()) {
    return Fail(Error::Wrap(path, ErrIsAFolder()));
  }
  if (Status readable = tree::CheckAccess(path, found->Mode, tree::Access::kRead); !readable) {
    return Fail(readable.error());
  }
  if (*target != path) {
    file.reset(new OpenFile(tree, *target, mode.append));
  }
  return file;
}

Result<std::string> OpenFile::Read(uint64_t offset, uint32_t length) {
  const std::string path = name_->Path();
  std::shared_ptr<Stage> stage = stage_ ? stage_ : Stage::Find(tree_, path);
  if (stage) {
    reads_.Reset();
    return stage->Read(offset, length);
  }
  return reads_.Read(tree_, path, offset, length);
}

Status OpenFile::Write(uint64_t offset, std::string_view bytes) {
  if (!stage_) {
    return Fail(Error::Wrap(name_->Path() + " is not open for writing", ErrPermissionDenied()));
  }
  return stage_->Write(offset, bytes, append_);
}

Result<Entry> OpenFile::Stat() {
  const std::string path = name_->Path();
  if (std::shared_ptr<Stage> stage = stage_ ? stage_ : Stage::Find(tree_, path)) {
    return stage->Stat();
  }
  return tree_.Stat(path);
}

Status OpenFile::Resize(uint64_t size, const ClientGone& gone) {
  if (!stage_) {
    return Fail(Error::Wrap(name_->Path() + " is not open for writing", ErrPermissionDenied()));
  }
  return stage_->Resize(size, gone);
}

Status OpenFile::SetMode(uint32_t mode) {
  if (!stage_) {
    return tree_.Chmod(name_->Path(), mode);
  }
  stage_->SetMode(mode);
  return {};
}

Status OpenFile::SetMtime(int64_t mtime) {
  if (!stage_) {
    return tree_.Touch(name_->Path(), mtime);
  }
  stage_->SetMtime(mtime);
  return {};
}

Status OpenFile::Flush() {
  return stage_ ? stage_->Flush() : Status{};
}

Status OpenFile::Close() {
  reads_.Close();
  if (!stage_) {
    return {};
  }
  return std::exchange(stage_, nullptr)->Leave(true);
}

void OpenFile::Abort() {
  reads_.Reset();
  if (stage_) {
    (void)std::exchange(stage_, nullptr)->Leave(false);
  }
}

}  // namespace mfs::sftp
