// A tree in memory that counts the operations reaching it, by name, as the daemon's call log
// counts its calls: below the stamped tree, it shows how many calls a step of the server costs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/plain_tree.h"

namespace mfs::testing {

class CountingTree final : public PlainTree {
 public:
  std::map<std::string, int> calls;

  // The count of one operation ("stat", "touch", ...).
  int Count(const std::string& name) const {
    const auto found = calls.find(name);
    return found == calls.end() ? 0 : found->second;
  }
  FileTree& Inner() { return *inner_; }

  Result<Entry> Stat(const std::string& path) override {
    ++calls["stat"];
    return inner_->Stat(path);
  }
  Result<std::vector<Entry>> List(const std::string& path) override {
    ++calls["ls"];
    return inner_->List(path);
  }
  Status MakeFolder(const std::string& path, bool parents) override {
    ++calls["mkdir"];
    return inner_->MakeFolder(path, parents);
  }
  Status Move(const std::string& from, const std::string& to) override {
    ++calls["mv"];
    return inner_->Move(from, to);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    ++calls["cp"];
    return inner_->Copy(from, to);
  }
  Status Remove(const std::string& path, bool recursive) override {
    ++calls["rm"];
    return inner_->Remove(path, recursive);
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    ++calls["touch"];
    return inner_->Touch(path, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    ++calls["chmod"];
    return inner_->Chmod(path, mode);
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    ++calls["read"];
    return inner_->Read(path, offset, count);
  }
  // The daemon's tree leaves times to the stamped tree above it: so does this one.
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    ++calls["write"];
    WriteOptions untimed = options;
    untimed.mtime.reset();
    return inner_->Write(path, contents, untimed);
  }

 private:
  std::unique_ptr<FileTree> inner_ = NewMemoryFileTree();
};

}  // namespace mfs::testing
