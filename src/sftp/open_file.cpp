#include "sftp/open_file.h"

#include <algorithm>
#include <utility>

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

using tree::BaseName;
using tree::ParentOf;

}  // namespace

OpenFile::OpenFile(FileTree& tree, std::string path, const OpenMode& mode)
    : tree_(tree), path_(std::move(path)), mode_(mode) {}

OpenFile::~OpenFile() {
  Abort();
}

Result<std::unique_ptr<OpenFile>> OpenFile::Open(FileTree& tree, std::string path,
                                                 const OpenMode& mode) {
  std::optional<Entry> old;
  bool created = false;
  for (int look = 0; look < 2 && !old && !created; ++look) {
    if (auto found = tree.Stat(path)) {
      old = std::move(*found);
      break;
    } else if (!found.error().Is(ErrNoSuchFile())) {
      return Fail(found.error());
    }
    if (!(mode.write && mode.create)) {
      return Fail(Error::Wrap(path, ErrNoSuchFile()));
    }
    // Made only where nothing is: a file that another client created since the look above is
    // opened as it stands, never written over.
    if (Status made = tree.Create(path); made) {
      created = true;
    } else if (!made.error().Is(ErrFileExists())) {
      return Fail(made.error());
    }
  }
  if (!old && !created) {
    return Fail(Error::Wrap(path, ErrNoSuchFile()));
  }
  if (old && old->IsFolder()) {
    return Fail(Error::Wrap(path, ErrIsAFolder()));
  }
  if (old && mode.write && mode.create && mode.exclusive) {
    return Fail(Error::Wrap(path, ErrFileExists()));
  }
  std::unique_ptr<OpenFile> file(new OpenFile(tree, std::move(path), mode));
  file->size_ = old ? old->Size : 0;
  file->placeholder_ = created;
  if (mode.write) {
    if (auto staged = file->Stage(old); !staged) {
      return Fail(staged.error());
    }
  }
  return file;
}

// The staged file starts as the old file (a copy, which the store makes without moving its
// bytes) or, when truncated or new, as the upload of what is written from offset 0.
Status OpenFile::Stage(const std::optional<Entry>& old) {
  if (!old && mode_.permissions) {
    pendingMode_ = *mode_.permissions & 07777;
  } else if (old && old->Mode != Entry{}.Mode) {
    pendingMode_ = old->Mode;
  }
  staged_ = tree::StagingName(path_);
  if (old && !mode_.truncate) {
    return tree_.Copy(path_, staged_);
  }
  auto upload = StartUpload(tree_, staged_, WriteOptions{}, false);
  if (!upload) {
    return Fail(upload.error());
  }
  upload_ = std::move(*upload);
  size_ = 0;
  return {};
}

Status OpenFile::FinishUpload() {
  if (!upload_) {
    return {};
  }
  auto finished = upload_->Finish();
  upload_.reset();
  if (!finished) {
    failed_ = true;
  }
  return finished;
}

Result<std::string> OpenFile::Read(uint64_t offset, uint32_t length) {
  if (auto flushed = FinishUpload(); !flushed) {
    return Fail(flushed.error());
  }
  if (offset >= size_) {
    return Fail(ErrEOF());
  }
  if (!reader_ || readAt_ != offset) {
    if (reader_) {
      (void)reader_->Close();
    }
    reader_.reset();
    auto opened = tree_.Read(Source(), offset, std::nullopt);
    if (!opened) {
      return Fail(opened.error());
    }
    reader_ = std::move(*opened);
    readAt_ = offset;
  }
  std::string bytes(std::min<uint64_t>(length, size_ - offset), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = reader_->Read(std::span<char>(bytes.data() + got, bytes.size() - got));
    if (!n) {
      if (!n.error().Is(ErrEOF())) {
        reader_.reset();
        return Fail(n.error());
      }
      break;
    }
    got += *n;
  }
  bytes.resize(got);
  readAt_ += got;
  if (got == 0) {
    return Fail(ErrEOF());
  }
  return bytes;
}

Status OpenFile::Write(uint64_t offset, std::string_view bytes) {
  if (!Writing()) {
    return Fail(Error::Wrap(path_ + " is not open for writing", ErrPermissionDenied()));
  }
  if (mode_.append) {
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
  reader_.reset();
  if (auto written = upload_->Write(bytes); !written) {
    failed_ = true;
    return written;
  }
  uploadAt_ += bytes.size();
  size_ = std::max(size_, uploadAt_);
  return {};
}

Result<Entry> OpenFile::Stat() {
  if (!Writing()) {
    return tree_.Stat(path_);
  }
  Entry entry;
  entry.Name = BaseName(path_);
  entry.Size = size_;
  entry.Mode = pendingMode_.value_or(entry.Mode);
  entry.Mtime = pendingMtime_;
  return entry;
}

Status OpenFile::Resize(uint64_t size, const ClientGone& gone) {
  if (!Writing()) {
    return Fail(Error::Wrap(path_ + " is not open for writing", ErrPermissionDenied()));
  }
  if (auto flushed = FinishUpload(); !flushed) {
    return flushed;
  }
  reader_.reset();
  if (auto resized = ResizeFile(tree_, staged_, size_, size, gone); !resized) {
    failed_ = true;
    return resized;
  }
  size_ = size;
  return {};
}

Status OpenFile::SetMode(uint32_t mode) {
  if (!Writing()) {
    return tree_.Chmod(path_, mode);
  }
  pendingMode_ = mode;
  return {};
}

Status OpenFile::SetMtime(int64_t mtime) {
  if (!Writing()) {
    return tree_.Touch(path_, mtime);
  }
  pendingMtime_ = mtime;
  return {};
}

Status OpenFile::Flush() {
  return FinishUpload();
}

Status OpenFile::Close() {
  if (reader_) {
    (void)reader_->Close();
    reader_.reset();
  }
  if (!Writing()) {
    return {};
  }
  Status done = FinishUpload();
  if (done && failed_) {
    done = Fail(Error(path_ + ": an earlier write failed; the file is left as it was"));
  }
  if (done && pendingMode_) {
    done = tree_.Chmod(staged_, *pendingMode_);
  }
  if (done && pendingMtime_) {
    done = tree_.Touch(staged_, *pendingMtime_);
  }
  if (!done) {
    Abort();
    return done;
  }
  // Settled either way: the new file is in place, or the old one stands, or the only whole copy
  // is kept under the name that the error gives.
  done = tree::CommitStaged(tree_, path_, staged_);
  staged_.clear();
  placeholder_ = false;
  return done;
}

void OpenFile::Abort() {
  if (upload_) {
    upload_->Abort();
    upload_.reset();
  }
  reader_.reset();
  if (!staged_.empty()) {
    (void)tree_.Remove(staged_, false);
    staged_.clear();
  }
  // Only while it is still the empty file this open made: content that another handle or
  // session saved there since is theirs.
  if (std::exchange(placeholder_, false)) {
    if (Result<Entry> now = tree_.Stat(path_); now && !now->IsFolder() && now->Size == 0) {
      (void)tree_.Remove(path_, false);
    }
  }
}

Status ResizeFile(FileTree& tree, const std::string& path, uint64_t from, uint64_t to,
                  const ClientGone& gone) {
  if (to <= from) {
    ZeroReader nothing(0);
    return tree.Write(path, nothing, WriteOptions{.create = false, .truncate = true, .offset = to});
  }
  ZeroReader zeros(to - from, gone);
  return tree.Write(path, zeros, WriteOptions{.create = false, .truncate = false, .offset = from});
}

}  // namespace mfs::sftp
