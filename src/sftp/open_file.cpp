#include "sftp/open_file.h"

#include <algorithm>
#include <utility>

#include "filetree/permissions.h"

namespace mfs::sftp {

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
  auto found = tree.Stat(path);
  if (!found) {
    return Fail(found.error());
  }
  if (found->IsFolder()) {
    return Fail(Error::Wrap(path, ErrIsAFolder()));
  }
  if (Status readable = tree::CheckAccess(path, found->Mode, tree::Access::kRead); !readable) {
    return Fail(readable.error());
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
