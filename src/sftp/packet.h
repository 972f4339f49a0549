// The SFTP wire format (protocol version 3): length-prefixed packets cut from a byte stream,
// requests decoded with every field checked against the packet's bounds, replies encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mfs::sftp {

inline constexpr uint32_t kVersion = 3;
// The largest packet taken from a client: a 256 KiB write and its header, as OpenSSH allows.
inline constexpr uint32_t kMaxPacket = 256 * 1024 + 1024;

enum Type : uint8_t {
  kInit = 1,
  kVersionReply = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatusReply = 101,
  kHandleReply = 102,
  kDataReply = 103,
  kNameReply = 104,
  kAttrsReply = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kOpUnsupported = 8,
};

// OPEN's pflags.
inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenAppend = 0x04;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

// File attributes; a field is present when its flag was (or is to be) on the wire.
struct Attrs {
  std::optional<uint64_t> size{};
  std::optional<uint32_t> uid{}, gid{};
  std::optional<uint32_t> permissions{};  // with the file-type bits (S_IFREG, S_IFDIR)
  std::optional<uint32_t> atime{}, mtime{};

  bool operator==(const Attrs&) const = default;
};

// One request. The fields that its type (and, for EXTENDED, its extension) carries are set, in
// the order of the wire: `path` is also the handle of handle requests and the old path of
// renames, `target` the new path.
struct Request {
  uint8_t type = 0;
  uint32_t id = 0;  // INIT's version
  std::string extension{};
  std::string path{};
  std::string target{};
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t pflags = 0;
  std::string data{};
  Attrs attrs{};
};

// Cuts packets out of the bytes as they arrive. A length of 0 or above kMaxPacket is an error
// after which the stream cannot be read on.
class Framer {
 public:
  void Append(std::string_view bytes);
  // The next whole packet without its length, or none until more bytes arrive.
  Result<std::optional<std::string>> Next();
  // Whether Next has something to say: a whole packet, or a length it refuses.
  bool Ready() const;
  size_t Pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
};

// The packet's type and id are read first, so that an error can still be answered to the id;
// `id` is set when the packet was long enough to carry one. An unknown type decodes to type and
// id alone.
Result<Request> Decode(std::string_view packet, std::optional<uint32_t>* id = nullptr);

// Builds one reply: fields in order, then Finish puts the length in front.
class Encoder {
 public:
  Encoder(uint8_t type, uint32_t id);
  Encoder& U32(uint32_t value);
  Encoder& U64(uint64_t value);
  Encoder& String(std::string_view value);
  Encoder& AttrsField(const Attrs& attrs);
  // Leaves the encoder empty.
  std::string Finish();

 private:
  std::string bytes_;
};

// VERSION with the extensions that the server offers, as (name, data) pairs.
std::string EncodeVersion(const std::vector<std::pair<std::string, std::string>>& extensions);
std::string EncodeStatus(uint32_t id, uint32_t code, std::string_view message);

}  // namespace mfs::sftp
