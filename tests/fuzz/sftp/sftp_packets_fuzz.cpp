// SFTP packets from a client: the framer and the decoder read only within the bytes they are
// given, and a packet they refuse is refused with the id it carried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sftp/packet.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<uint32_t> id;
  auto request = mfs::sftp::Decode(bytes, &id);
  const bool carriesId = size >= 5 && data[0] != mfs::sftp::kInit;
  Check(id.has_value() == carriesId);
  if (request) {
    Check(request->type == data[0]);
    Check(request->path.size() + request->target.size() + request->data.size() <= size);
  }
  // The same bytes as a stream: every packet cut from it is decoded in turn.
  mfs::sftp::Framer framer;
  framer.Append(bytes);
  for (;;) {
    auto packet = framer.Next();
    if (!packet || !*packet) {
      break;
    }
    Check(!(*packet)->empty() && (*packet)->size() <= mfs::sftp::kMaxPacket);
    (void)mfs::sftp::Decode(**packet);
  }
  return 0;
}
