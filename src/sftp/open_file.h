// A file opened over SFTP. Reads stream from the store, one stream for a run of sequential
// reads. A handle that writes shares the file's staged copy with every other handle writing it
// (sftp/stage.h); a handle that only reads reads that copy while one is open, else the file,
// wherever renames take it (filetree/open_files.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filetree/filetree.h"
#include "filetree/open_files.h"
#include "sftp/open_mode.h"
#include "sftp/read_stream.h"
#include "sftp/stage.h"

namespace mfs::sftp {

class OpenFile {
 public:
  static Result<std::unique_ptr<OpenFile>> Open(FileTree& tree, std::string path,
                                                const OpenMode& mode);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool Writing() const { return stage_ != nullptr; }

  // Up to `length` bytes from `offset` (fewer only at the end); ErrEOF() past the end.
  Result<std::string> Read(uint64_t offset, uint32_t length);
  Status Write(uint64_t offset, std::string_view bytes);
  Result<Entry> Stat();
  // What SETSTAT asks of an open file; permissions and times of a file being written are kept
  // for the staged copy's commit.
  Status Resize(uint64_t size, const ClientGone& gone);
  Status SetMode(uint32_t mode);
  Status SetMtime(int64_t mtime);
  // Ends the stream being written, so that what was written so far is in the staged file.
  Status Flush();
  // Lets go of the file; the last writing handle puts the staged copy in place.
  Status Close();
  // Lets go without closing: when no handle closed the file, its staged copy is dropped.
  void Abort();

 private:
  OpenFile(FileTree& tree, const std::string& path, bool append);

  FileTree& tree_;
  const std::shared_ptr<tree::OpenName> name_;  // where the file is now
  const bool append_;
  std::shared_ptr<Stage> stage_;  // while writing

  ReadStream reads_;  // of the committed file, while no stage holds it
};

}  // namespace mfs::sftp
