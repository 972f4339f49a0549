// A file opened over SFTP. Reads stream from the store, one stream for a run of sequential
// reads. A file opened for writing is staged under a temporary name in its folder (a copy of the
// old file unless truncated): sequential writes go there as one streamed upload, a write
// elsewhere ends that stream and starts another at its offset, and Close moves the staged file
// over the old one only when every write succeeded. A file that the open creates shows at once,
// empty. Abort, or destruction without Close, removes the staged file (and a file that the open
// created, while it is still empty) and leaves the old one whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::sftp {

struct OpenMode {
  bool read = false;
  bool write = false;
  bool append = false;
  bool create = false;
  bool truncate = false;
  bool exclusive = false;
  std::optional<uint32_t> permissions;  // for a file that this open creates
};

// Whether the client has left: long work for it stops then.
using ClientGone = std::function<bool()>;

// Makes the file at `path`, now `from` bytes long, `to` bytes long: cut off, or filled with zeros
// (which stops with an error once `gone` says so).
Status ResizeFile(FileTree& tree, const std::string& path, uint64_t from, uint64_t to,
                  const ClientGone& gone);

class OpenFile {
 public:
  static Result<std::unique_ptr<OpenFile>> Open(FileTree& tree, std::string path,
                                                const OpenMode& mode);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const std::string& Path() const { return path_; }
  bool Writing() const { return !staged_.empty(); }

  // Up to `length` bytes from `offset` (fewer only at the end); ErrEOF() past the end.
  Result<std::string> Read(uint64_t offset, uint32_t length);
  Status Write(uint64_t offset, std::string_view bytes);
  Result<Entry> Stat();
  // What SETSTAT asks of an open file; permissions and times of a file being written are kept
  // for Close.
  Status Resize(uint64_t size, const ClientGone& gone);
  Status SetMode(uint32_t mode);
  Status SetMtime(int64_t mtime);
  // Ends the stream being written, so that what was written so far is in the staged file.
  Status Flush();
  // Puts the written file in place; without writing, only lets go of the read stream.
  Status Close();
  void Abort();

 private:
  OpenFile(FileTree& tree, std::string path, const OpenMode& mode);
  Status Stage(const std::optional<Entry>& old);
  Status FinishUpload();
  const std::string& Source() const { return Writing() ? staged_ : path_; }

  FileTree& tree_;
  const std::string path_;
  const OpenMode mode_;
  std::string staged_;  // the temporary name; empty when only reading
  uint64_t size_ = 0;
  bool failed_ = false;
  bool placeholder_ = false;  // this open made the file, empty, until Close puts its bytes there
  std::optional<uint32_t> pendingMode_;
  std::optional<int64_t> pendingMtime_;

  std::unique_ptr<Upload> upload_;
  uint64_t uploadAt_ = 0;  // where the upload's next byte goes
  std::unique_ptr<ReadCloser> reader_;
  uint64_t readAt_ = 0;  // where the read stream's next byte comes from
};

}  // namespace mfs::sftp
