// What both ends of the scp protocol share: the client's bytes read as lines, single bytes and
// counted data, the one-byte acknowledgements, and the error lines that name a failed file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "scp/scp.h"

namespace mfs::scp {

// "protocol error": the cause of every error about bytes the protocol does not allow.
const Error& ErrProtocol();

// How much of the stream is read, or a file's content sent, at a time.
inline constexpr size_t kChunkBytes = 64 * 1024;

// The client's bytes, read ahead into a buffer of bounded size.
class Incoming {
 public:
  explicit Incoming(Stream& stream) : stream_(stream) {}

  Result<char> Byte();
  // The rest of a line up to its line feed (left out); at most kMaxLineBytes.
  Result<std::string> Line();
  // Up to `most` bytes, at least one; the view lasts until the next call.
  Result<std::string_view> Some(uint64_t most);

 private:
  Status Fill();

  Stream& stream_;
  std::string buffer_;
  size_t offset_ = 0;
};

// The state of one exchange: the stream both ways and whether any file failed.
struct Exchange {
  FileTree& tree;
  const Options& options;
  Stream& stream;
  Incoming incoming;
  bool failed = false;

  Status Acknowledge() { return stream.Write(std::string_view("\0", 1)); }
  // A failure that ends no more than the one file: the line "\1scp: MESSAGE\n", as scp prints it.
  Status Warn(std::string_view message);
  // Reads the other end's answer to what was sent: fine, a warning (false, logged) or a fatal
  // error (an error value).
  Result<bool> AwaitAnswer();
};

// What scp tells of a failure on `shown` (the name as the client gave it): the words of the
// system call's error for the tree's kinds of failure, else the error's own message.
std::string FailureLine(std::string_view shown, const Error& error);

// The sink's and the source's whole exchange.
Status RunSink(Exchange& exchange);
Status RunSource(Exchange& exchange);

}  // namespace mfs::scp
