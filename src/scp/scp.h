// The old scp protocol over the file tree: what a remote `scp -t` (sink: the client uploads) or
// `scp -f` (source: the client downloads) does, served by the file mode for `scp -O` and
// TRAMP's scp method. Names follow the SFTP server's rules (confined below the root); uploads
// are staged beside the file and moved over it only once complete; reads stream.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filetree/filetree.h"

namespace mfs::scp {

enum class Direction { kSource, kSink };

struct Options {
  Direction direction = Direction::kSink;
  bool preserve = false;        // -p: modes and times travel with the files
  bool recursive = false;       // -r: folders travel too
  bool targetIsFolder = false;  // -d: the sink's target must be a folder
  std::vector<std::string> names;
};

// Whether an exec request's command is for scp at all: its first word is "scp".
bool IsScpCommand(std::string_view command);
// The options of `scp -f NAME...` or `scp -t TARGET` with the flags OpenSSH and TRAMP send
// (-p -r -d -q -v -T); an error naming what else the command holds.
Result<Options> ParseCommand(std::string_view command);

// The session's byte stream as the protocol's thread sees it; both calls may block.
class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes into a prefix of `buffer`; ErrEOF() once the client sent its last.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  virtual Status Write(std::string_view bytes) = 0;
};

// The most a protocol line (a file's name with its mode and size) may hold.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Runs the whole exchange; the exit status: 0 when every file went through, 1 otherwise.
int Serve(FileTree& tree, const Options& options, Stream& stream);
// The answer to a command that ParseCommand refused: the error line scp prints, status 1.
int Refuse(const Error& error, Stream& stream);

}  // namespace mfs::scp
