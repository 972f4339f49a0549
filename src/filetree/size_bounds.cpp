/*
 * Puts a ceiling on file size in front of another file tree, and supplies the shared error kinds
 * and the path length check that go with such limits. Content that arrives as a stream is wrapped
 * in a counting reader, which the inner tree pulls from, so the limit is applied while bytes flow
 * and not from a size announced beforehand. Content already in memory, and starting offsets, are
 * compared with the limit before the inner tree is called. Other operations are forwarded
 * unchanged. The counters live for one call each, so the wrapper itself holds no state that
 * changes between calls.
 */
#include "filetree/size_bounds.h"

#include <algorithm>
#include <string>
#include <utility>

#include "filetree/rules.h"

namespace mfs {

const Error& ErrFileTooLarge() {
  // Built on the first call, which C++ makes safe across threads, and kept until exit, so the
  // returned reference stays valid.
  static const Error kind("file too large");
  return kind;
}

const Error& ErrNoSpace() {
  static const Error kind("no space left on device");
  return kind;
}

const Error& ErrNameTooLong() {
  static const Error kind("file name too long");
  return kind;
}

Status CheckNameLengths(const std::string& path) {
  // The longest path accepted is 4095 bytes, since Linux counts the terminating null in its 4096.
  if (path.size() >= kMaxPathBytes) {
    return Fail(ErrNameTooLong());
  }
  size_t start = 0;
  while (start < path.size()) {
    // The min turns "not found" into the end of the path, so the last name is measured too. For
    // "/ab/c" the lengths are 0, 2 and 1; the empty piece before a leading slash passes.
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash - start > kMaxNameBytes) {
      return Fail(ErrNameTooLong());
    }
    start = slash + 1;
  }
  return {};
}

namespace {

// Passes at most `allowed` bytes on; a read past them fails, so the write it feeds fails whole.
class BoundReader : public Reader {
 public:
  BoundReader(Reader& source, uint64_t allowed, std::string path)
      : source_(source), allowed_(allowed), path_(std::move(path)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    Result<size_t> got = source_.Read(buffer);
    // The check comes after the source has been read, and equality passes: with 6 bytes allowed,
    // reads of 4 and 2 succeed and leave 0, at which point the end of input (0 bytes) still gets
    // through, but one more byte fails.
    if (got && *got > allowed_) {
      return Fail(tree::PathError(path_, ErrFileTooLarge()));
    }
    if (got) {
      allowed_ -= *got;
    }
    return got;
  }

 private:
  Reader& source_;
  uint64_t allowed_;
  std::string path_;
};

class SizeBoundTree final : public FileTree {
 public:
  SizeBoundTree(std::shared_ptr<FileTree> inner, uint64_t maxFileBytes)
      : inner_(std::move(inner)), max_(maxFileBytes) {}

  Result<Entry> Stat(const std::string& path) override { return inner_->Stat(path); }
  Result<std::vector<Entry>> List(const std::string& path) override { return inner_->List(path); }
  Status MakeFolder(const std::string& path, bool parents) override {
    return inner_->MakeFolder(path, parents);
  }
  Status Move(const std::string& from, const std::string& to) override {
    return inner_->Move(from, to);
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return inner_->MoveReplacesInOneStep(path);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return inner_->Copy(from, to);
  }
  Status Remove(const std::string& path, bool recursive) override {
    return inner_->Remove(path, recursive);
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    return inner_->Touch(path, mtime);
  }
  Result<std::string> TouchForNode(const std::string& path, int64_t mtime) override {
    return inner_->TouchForNode(path, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    return inner_->Chmod(path, mode);
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return inner_->Read(path, offset, count);
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    // Must precede the subtraction below, which is unsigned and would wrap to a huge allowance. An
    // offset equal to the limit passes with an allowance of 0, so only empty content succeeds
    // there.
    if (options.offset > max_) {
      return Fail(tree::PathError(path, ErrFileTooLarge()));
    }
    // Lives on this stack frame, so the inner tree must not keep a reference to it after
    // returning.
    BoundReader bound(contents, max_ - options.offset, path);
    return inner_->Write(path, bound, options);
  }
  Result<std::optional<std::string>> WriteStamped(const std::string& path, std::string_view bytes,
                                                  int64_t mtime) override {
    if (bytes.size() > max_) {
      return Fail(tree::PathError(path, ErrFileTooLarge()));
    }
    return inner_->WriteStamped(path, bytes, mtime);
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    return inner_->MakeLink(path, target);
  }
  Status Create(const std::string& path) override { return inner_->Create(path); }
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    // No offset is known at this stage, so the stream may use the full limit.
    BoundReader bound(contents, max_, path);
    return inner_->Store(path, bound);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    if (options.offset > max_) {
      return Fail(tree::PathError(path, ErrFileTooLarge()));
    }
    return inner_->Place(id, path, options);
  }
  Status MakePipe(const std::string& path) override { return inner_->MakePipe(path); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return inner_->PipeAt(path);
  }
  tree::OpenFiles* OpenFilesAt(const std::string& path) override {
    return inner_->OpenFilesAt(path);
  }

 private:
  std::shared_ptr<FileTree> inner_;
  const uint64_t max_;
};

}  // namespace

std::shared_ptr<FileTree> NewSizeBoundTree(std::shared_ptr<FileTree> inner, uint64_t maxFileBytes) {
  return std::make_shared<SizeBoundTree>(std::move(inner), maxFileBytes);
}

}  // namespace mfs
