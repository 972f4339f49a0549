#include "sftp/read_stream.h"

namespace mfs::sftp {

Result<std::string> ReadStream::Read(FileTree& tree, const std::string& path, uint64_t offset,
                                     uint64_t length) {
  if (!reader_ || readAt_ != offset) {
    Close();
    auto opened = tree.Read(path, offset, std::nullopt);
    if (!opened) {
      return Fail(opened.error());
    }
    reader_ = std::move(*opened);
    readAt_ = offset;
  }
  std::string bytes(length, '\0');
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

void ReadStream::Close() {
  if (reader_) {
    (void)reader_->Close();
    reader_.reset();
  }
}

}  // namespace mfs::sftp
