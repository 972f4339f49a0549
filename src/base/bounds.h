// What one file-mode session may take: the bounds that keep one client from taking the memory,
// the descriptors or the daemon's disk that every other session shares. The command line sets
// them (--session-memory, --max-file-size).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mfs {

struct SessionBounds {
  // Variables (which the copies that subshells and pipeline stages see share) and line reads of
  // one shell session together; pipelines stream through buffers of a fixed size.
  size_t memoryBytes = size_t{64} << 20;
  // The end of any file that SFTP may write or resize to.
  uint64_t maxFileBytes = uint64_t{4} << 30;
  // Files and folders one SFTP session may hold open at once.
  size_t maxHandles = 256;
};

}  // namespace mfs
