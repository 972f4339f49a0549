#include "filetree/input_ordered.h"

#include "base/input_order.h"

namespace mfs {
namespace {

class InputOrderedTree final : public FileTree {
 public:
  explicit InputOrderedTree(std::shared_ptr<FileTree> inner) : inner_(std::move(inner)) {}

  Result<Entry> Stat(const std::string& path) override {
    AwaitEarlierInput();
    return inner_->Stat(path);
  }
  Result<std::vector<Entry>> List(const std::string& path) override {
    AwaitEarlierInput();
    return inner_->List(path);
  }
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
  Status Chmod(const std::string& path, uint32_t mode) override {
    return inner_->Chmod(path, mode);
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return inner_->Read(path, offset, count);
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    return inner_->Write(path, contents, options);
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    return inner_->MakeLink(path, target);
  }
  Status Create(const std::string& path) override { return inner_->Create(path); }
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    return inner_->Store(path, contents);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return inner_->Place(id, path, options);
  }
  Status MakePipe(const std::string& path) override { return inner_->MakePipe(path); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return inner_->PipeAt(path);
  }

 private:
  std::shared_ptr<FileTree> inner_;
};

}  // namespace

std::shared_ptr<FileTree> NewInputOrderedTree(std::shared_ptr<FileTree> inner) {
  return std::make_shared<InputOrderedTree>(std::move(inner));
}

}  // namespace mfs
