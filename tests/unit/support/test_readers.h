// Readers for tests: fixed text, a long pseudo-random pattern, and reading a stream to its end.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/error.h"
#include "filestore/filestore.h"

namespace mfs::testing {

// `size` bytes of a fixed pseudo-random pattern, made while they are read.
class PatternReader final : public Reader {
 public:
  PatternReader(uint64_t seed, size_t size) : seed_(seed), size_(size) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == size_) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), size_ - offset_);
    for (size_t i = 0; i < n; ++i, ++offset_) {
      buffer[i] = ByteAt(offset_);
    }
    return n;
  }

 private:
  char ByteAt(size_t offset) const {
    uint64_t z = seed_ + (offset / 8) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<char>(z >> ((offset % 8) * 8));
  }

  uint64_t seed_;
  size_t size_;
  size_t offset_ = 0;
};

class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == text_.size()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), text_.size() - offset_);
    std::memcpy(buffer.data(), text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t offset_ = 0;
};

inline Result<std::string> ReadToEnd(Reader& reader) {
  std::string out;
  std::array<char, 4096> buffer;
  while (true) {
    Result<size_t> n = reader.Read(buffer);
    if (!n) {
      if (n.error().Is(ErrEOF())) {
        return out;
      }
      return Fail(n.error());
    }
    out.append(buffer.data(), *n);
  }
}

}  // namespace mfs::testing
