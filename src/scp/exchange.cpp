#include "scp/exchange.h"

#include <algorithm>

#include "base/log.h"

namespace mfs::scp {

const Error& ErrProtocol() {
  static const Error protocol("protocol error");
  return protocol;
}

Status Incoming::Fill() {
  if (offset_ < buffer_.size()) {
    return {};
  }
  // On the heap: the protocol's thread has a small stack.
  buffer_.resize(kChunkBytes);
  offset_ = 0;
  auto n = stream_.Read(buffer_);
  buffer_.resize(n ? *n : 0);
  if (!n) {
    return Fail(n.error());
  }
  return {};
}

Result<char> Incoming::Byte() {
  if (auto filled = Fill(); !filled) {
    return Fail(filled.error());
  }
  return buffer_[offset_++];
}

Result<std::string> Incoming::Line() {
  std::string line;
  for (;;) {
    if (auto filled = Fill(); !filled) {
      return Fail(filled.error());
    }
    const std::string_view rest = std::string_view(buffer_).substr(offset_);
    const size_t end = rest.find('\n');
    line.append(rest.substr(0, end));
    if (line.size() > kMaxLineBytes) {
      return Fail(
          Error::Wrap("a protocol line longer than " + std::to_string(kMaxLineBytes) + " bytes",
                      ErrProtocol()));
    }
    if (end != std::string_view::npos) {
      offset_ += end + 1;
      return line;
    }
    offset_ = buffer_.size();
  }
}

Result<std::string_view> Incoming::Some(uint64_t most) {
  if (auto filled = Fill(); !filled) {
    return Fail(filled.error());
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(most, buffer_.size() - offset_));
  const std::string_view some = std::string_view(buffer_).substr(offset_, n);
  offset_ += n;
  return some;
}

std::string FailureLine(std::string_view shown, const Error& error) {
  static constexpr std::pair<const Error& (*)(), std::string_view> kReasons[] = {
      {&ErrIsAFolder, "Is a directory"},
      {&ErrPermissionDenied, "Permission denied"},
      {&ErrNoSuchFile, "No such file or directory"},
  };
  for (const auto& [kind, text] : kReasons) {
    if (error.Is(kind())) {
      return std::string(shown) + ": " + std::string(text);
    }
  }
  return error.Message();
}

Status Exchange::Warn(std::string_view message) {
  failed = true;
  Log("scp: " + std::string(message));
  return stream.Write("\1scp: " + std::string(message) + "\n");
}

Result<bool> Exchange::AwaitAnswer() {
  auto byte = incoming.Byte();
  if (!byte) {
    return Fail(byte.error());
  }
  if (*byte == '\0') {
    return true;
  }
  if (*byte != '\1' && *byte != '\2') {
    return Fail(Error::Wrap("an answer that is neither 0, 1 nor 2", ErrProtocol()));
  }
  auto message = incoming.Line();
  if (!message) {
    return Fail(message.error());
  }
  failed = true;
  if (*byte == '\2') {
    return Fail(Error("the client gave up: " + *message));
  }
  Log("scp: the client warns: " + *message);
  return false;
}

int Serve(FileTree& tree, const Options& options, Stream& stream) {
  Exchange exchange{tree, options, stream, Incoming(stream)};
  const Status served =
      options.direction == Direction::kSink ? RunSink(exchange) : RunSource(exchange);
  if (!served) {
    Log("scp: " + served.error().Message());
    if (served.error().Is(ErrProtocol())) {
      (void)stream.Write("\2scp: " + served.error().Message() + "\n");
    }
    return 1;
  }
  return exchange.failed ? 1 : 0;
}

int Refuse(const Error& error, Stream& stream) {
  Log(error.Message());
  (void)stream.Write("\2" + error.Message() + "\n");
  return 1;
}

}  // namespace mfs::scp
