// What the tree answered within one command line of a shell session, kept until the line ends.
// TRAMP's bundled tests ask about the same paths several times in one line (exists, readable,
// a folder, ...), and after a listing it asks about its entries: here the second question about
// a path, and a stat of an entry that a listing in the same line carried, cost no daemon call.
// Nothing is kept longer than a line: the session forgets everything before each one, so the next
// line sees whatever another session or a client of the daemon changed meanwhile. A change made
// through the memo forgets everything too, before and after it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs {

class LineMemo final : public FileTree {
 public:
  explicit LineMemo(FileTree& inner) : inner_(inner) {}

  // The session's call before each command line.
  void Forget();

  Result<Entry> Stat(const std::string& path) override;
  Result<std::vector<Entry>> List(const std::string& path) override;
  Status MakeFolder(const std::string& path, bool parents) override;
  Status Move(const std::string& from, const std::string& to) override;
  bool MoveReplacesInOneStep(const std::string& path) override {
    return inner_.MoveReplacesInOneStep(path);
  }
  Status Copy(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path, bool recursive) override;
  Status Touch(const std::string& path, int64_t mtime) override;
  Status Chmod(const std::string& path, uint32_t mode) override;
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override;
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override;
  Status MakeLink(const std::string& path, const std::string& target) override;
  Status Create(const std::string& path) override;
  Result<std::string> Store(const std::string& path, Reader& contents) override;
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override;
  Status MakePipe(const std::string& path) override;
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override;
  tree::OpenFiles* OpenFilesAt(const std::string& path) override {
    return inner_.OpenFilesAt(path);
  }

 private:
  // Runs a change with everything forgotten before and after it; an answer that was on its way
  // meanwhile is not kept (see generation_).
  template <class Change>
  Status Changing(Change change);
  // Keeps `answer` for `path` unless a change began since `generation`, or the memo is full.
  void Keep(const std::string& path, const Result<Entry>& answer, uint64_t generation);

  FileTree& inner_;
  std::mutex mutex_;
  std::map<std::string, Result<Entry>> stats_;  // a found entry or its path's absence
  std::map<std::string, std::vector<Entry>> listings_;
  size_t kept_ = 0;  // entries held in both maps
  // Counts changes begun and ended: an answer is kept only when none did while it was asked for.
  uint64_t generation_ = 0;
};

}  // namespace mfs
