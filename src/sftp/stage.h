// The staged copy of one file open for writing, shared by every handle that writes it in any
// session of the server, as the handles of one file on a file system share its bytes: each sees
// and keeps the others' writes, a stat by name shows the size and bytes written so far, and
// what SETSTAT sets by name while the file is open is kept at close. An open that truncates
// starts a new version instead, as a save replaces a file whole. The copy lives under a
// temporary name in the top folder (a copy of the old file unless truncated), where renames of
// the file and its folders leave it alone: sequential writes go there as one streamed upload, a
// write elsewhere ends that stream and starts another at its offset. The stage follows its file
// through renames (filetree/open_files.h). When the last writing handle lets go, the staged copy
// goes in place, where the file is then, if any handle closed it and every write succeeded;
// otherwise it is removed (with a file that the open created, while it is still empty) and the
// old file stays whole. A file removed or replaced while open is gone: its staged copy is
// dropped at the end, and nothing is put back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filetree/filetree.h"
#include "filetree/open_files.h"
#include "sftp/open_mode.h"
#include "sftp/read_stream.h"

namespace mfs::sftp {

class Stage {
 public:
  // Joins the stage open for `path` in `tree`, or makes it: the file exists by then (made here,
  // empty, when the open may create it). An open that truncates makes a stage of its own.
  static Result<std::shared_ptr<Stage>> Join(FileTree& tree, const std::string& path,
                                             const OpenMode& mode);
  // The stage open for the file now at `path`, if a handle writes it.
  static std::shared_ptr<Stage> Find(FileTree& tree, const std::string& path);

  Stage(FileTree& tree, const std::string& path);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Up to `length` bytes from `offset` (fewer only at the end); ErrEOF() past the end.
  Result<std::string> Read(uint64_t offset, uint32_t length);
  // With `append`, the bytes go at the end, wherever the offset says.
  Status Write(uint64_t offset, std::string_view bytes, bool append);
  Entry Stat();
  Status Resize(uint64_t size, const ClientGone& gone);
  void SetMode(uint32_t mode);
  void SetMtime(int64_t mtime);
  // Ends the stream being written, and puts what was written so far in the file's place, where
  // fsync wants it; the stage stays open.
  Status Flush();
  // A writing handle lets go, having closed the file (`closed`) or not; the last one settles the
  // stage.
  Status Leave(bool closed);

 private:
  static std::shared_ptr<Stage> Newest(FileTree& tree, const std::string& path);
  Status Begin(const std::optional<Entry>& old, const OpenMode& mode, bool created);
  // With `mtime`, the staged copy is stamped with it as its last bytes go in (WriteOptions::mtime).
  Status FinishUpload(std::optional<int64_t> mtime = std::nullopt);
  Status Commit();
  void Discard();

  FileTree& tree_;
  const std::shared_ptr<tree::OpenName> name_;  // where the file is now
  std::mutex mutex_;  // one handle's request at a time; the registry's lock comes first
  std::string staged_;
  uint64_t size_ = 0;
  int64_t changed_ = 0;  // when the last write came, for Stat
  bool failed_ = false;
  bool created_ = false;  // the open made the file, empty, until the stage puts its bytes there
  int writers_ = 0;
  bool closedOnce_ = false;
  std::optional<uint32_t> pendingMode_;
  // The staged copy began empty, made by this stage's upload: it holds only the bytes written
  // here, with the mode a new file has, so a SETSTAT to that size or mode changes nothing.
  bool ownBytes_ = false;
  std::optional<int64_t> pendingMtime_;

  std::unique_ptr<Upload> upload_;
  uint64_t uploadAt_ = 0;  // where the upload's next byte goes
  ReadStream reads_;       // of the staged copy
};

}  // namespace mfs::sftp
