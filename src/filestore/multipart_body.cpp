#include "filestore/multipart_body.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace mfs {

std::string RandomBoundary() {
  unsigned char bytes[30];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8)) ^ static_cast<unsigned char>(i);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (const unsigned char b : bytes) {
    boundary += kHex[b >> 4];
    boundary += kHex[b & 0xF];
  }
  return boundary;
}

Result<size_t> MultipartBody::Fill(std::span<char> out) {
  while (true) {
    if (offset_ < pending_.size()) {
      const size_t n = std::min(out.size(), pending_.size() - offset_);
      std::memcpy(out.data(), pending_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    switch (phase_) {
      case Phase::kOpening:
        phase_ = Phase::kContents;
        break;
      case Phase::kContents: {
        if (contents_ == nullptr) {
          StartClosing();
          break;
        }
        Result<size_t> n = contents_->Read(out);
        if (n) {
          if (*n > 0) {
            return *n;
          }
          break;
        }
        if (!n.error().Is(ErrEOF())) {
          if (!endOnFailure_) {
            return Fail(n.error());
          }
          contentsError_.emplace(n.error());
          StartClosing();
          break;
        }
        if (auto* closer = dynamic_cast<ReadCloser*>(contents_)) {
          if (Status closed = closer->Close(); !closed) {
            return Fail(closed.error());
          }
        }
        StartClosing();
        break;
      }
      case Phase::kClosing:
        phase_ = Phase::kDone;
        break;
      case Phase::kDone:
        return 0;
    }
  }
}

void MultipartBody::StartClosing() {
  pending_ = "\r\n--" + boundary_ + "--\r\n";
  offset_ = 0;
  phase_ = Phase::kClosing;
}

}  // namespace mfs
