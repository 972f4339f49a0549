// A run of sequential reads of one file over one stream from the store: a read that starts
// elsewhere than where the last one ended opens the stream anew at its offset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::sftp {

class ReadStream {
 public:
  // Up to `length` bytes of the file at `path` from `offset` (fewer only at the end);
  // ErrEOF() when there are none.
  Result<std::string> Read(FileTree& tree, const std::string& path, uint64_t offset,
                           uint64_t length);
  // Ends the stream cleanly.
  void Close();
  // Drops the stream, which no longer shows the file once it changed.
  void Reset() { reader_.reset(); }

 private:
  std::unique_ptr<ReadCloser> reader_;
  uint64_t readAt_ = 0;  // where the stream's next byte comes from
};

}  // namespace mfs::sftp
