// The payload of a "pty-req" request: the terminal type and the two sizes are read only from
// within the payload, and a payload too short for them is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "sshd/sshd.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

uint32_t BigEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<uint8_t>(bytes[i]);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const std::optional<mfs::PtyRequest> request = mfs::ParsePtyRequest(payload);
  const bool fits =
      size >= 4 && BigEndian32(payload) <= size - 4 && size - 4 - BigEndian32(payload) >= 8;
  Check(request.has_value() == fits);
  if (request) {
    const size_t length = BigEndian32(payload);
    Check(request->termEnv == payload.substr(4, length));
    Check(request->dims.width == BigEndian32(payload.substr(4 + length)));
    Check(request->dims.height == BigEndian32(payload.substr(8 + length)));
  }
  const std::optional<mfs::Dims> dims = mfs::parseDims(payload);
  Check(dims.has_value() == (size >= 8));
  return 0;
}
