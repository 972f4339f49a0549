#include "sftp/replies.h"

#include "filetree/links.h"
#include "filetree/names.h"
#include "sftp/packet.h"
#include "sftp/server.h"

namespace mfs::sftp {
namespace {

struct StatusText {
  uint32_t code;
  std::string_view text;
};
constexpr StatusText kStatusTexts[] = {
    {kOk, "Success"},
    {kEof, "End of file"},
    {kNoSuchFile, "No such file"},
    {kPermissionDenied, "Permission denied"},
    {kFailure, "Failure"},
    {kBadMessage, "Bad message"},
    {kOpUnsupported, "Operation unsupported"},
};

std::string_view TextOf(uint32_t code) {
  for (const auto& row : kStatusTexts) {
    if (row.code == code) {
      return row.text;
    }
  }
  return "Failure";
}

struct ErrorCode {
  const Error& (*kind)();
  uint32_t code;
};
constexpr ErrorCode kErrorCodes[] = {
    {&ErrEOF, kEof},
    {&ErrNoSuchFile, kNoSuchFile},
    {&ErrLinkLoop, kNoSuchFile},  // as sftp-server answers ELOOP
    {&ErrPermissionDenied, kPermissionDenied},
    {&ErrReadOnly, kPermissionDenied},
    {&ErrUnsupported, kOpUnsupported},
    {&ErrNotSupported, kOpUnsupported},
    {&ErrInvalidName, kBadMessage},
};

}  // namespace

std::string ErrorReply(uint32_t id, const Error& error) {
  uint32_t code = kFailure;
  for (const auto& row : kErrorCodes) {
    if (error.Is(row.kind())) {
      code = row.code;
      break;
    }
  }
  return EncodeStatus(id, code, code == kEof ? TextOf(code) : error.Message());
}

std::string Ok(uint32_t id) {
  return EncodeStatus(id, kOk, TextOf(kOk));
}

}  // namespace mfs::sftp
