#include "filetree/held_bytes.h"

#include <algorithm>
#include <cstring>

#include "filetree/filetree.h"

namespace mfs {
namespace tree {

Result<size_t> HeldBytes::Read(std::span<char> buffer) {
  if (at_ < bytes_.size()) {
    const size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  if (rest_ == nullptr) {
    return Fail(ErrEOF());
  }
  return rest_->Read(buffer);
}

Result<Head> ReadHead(Reader& contents, size_t limit) {
  Head head;
  head.bytes.resize(limit);
  size_t got = 0;
  while (got < limit) {
    Result<size_t> n = contents.Read(std::span<char>(head.bytes.data() + got, limit - got));
    if (!n) {
      if (!n.error().Is(ErrEOF())) {
        return Fail(n.error());
      }
      head.whole = true;
      break;
    }
    got += *n;
  }
  head.bytes.resize(got);
  return head;
}

Result<std::string> StoreInIdentifier(Reader& contents) {
  std::string bytes;
  for (;;) {
    Result<Head> some = ReadHead(contents, 64 * 1024);
    if (!some) {
      return Fail(some.error());
    }
    bytes += some->bytes;
    if (some->whole) {
      return bytes;
    }
  }
}

Status PlaceFromIdentifier(FileTree& tree, const std::string& id, const std::string& path,
                           const WriteOptions& options) {
  HeldBytes bytes(id);
  return tree.Write(path, bytes, options);
}

}  // namespace tree

}  // namespace mfs
