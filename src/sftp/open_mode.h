// How a client opens a file, and the resizing that open files and SETSTAT share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace mfs::sftp
