// Bytes held in memory on their way to the store: a write's first bytes, read before it is known
// whether the write is small enough to go to the store in one short call.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "filestore/filestore.h"
#include "filetree/filetree.h"

namespace mfs::tree {

// Reads the bytes held, then (when given) the rest of `rest`.
class HeldBytes final : public Reader {
 public:
  explicit HeldBytes(std::string bytes, Reader* rest = nullptr)
      : bytes_(std::move(bytes)), rest_(rest) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  std::string bytes_;
  size_t at_ = 0;
  Reader* rest_;
};

// The first bytes of a reader, up to a limit, and whether they are all of it.
struct Head {
  std::string bytes;
  bool whole = false;
};
Result<Head> ReadHead(Reader& contents, size_t limit);

// Store and Place for a tree without a store of its own: the identifier is the bytes themselves.
Result<std::string> StoreInIdentifier(Reader& contents);
Status PlaceFromIdentifier(FileTree& tree, const std::string& id, const std::string& path,
                           const WriteOptions& options);

}  // namespace mfs::tree
