// The answer's side of a call: its body as the reader pulls it, and the callbacks through which
// curl hands over the answer and takes the upload.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "filestore/http_call.h"
#include "filestore/multipart_body.h"

namespace mfs {

Result<size_t> HttpCall::ReadBody(std::span<char> buffer) {
  if (closed_) {
    return Fail(Failure("read on closed answer body"));
  }
  if (buffer.empty()) {
    return 0;
  }
  if (!Drained() && PastDeadline()) {
    return Fail(DeadlineError());
  }
  if (PendingSize() > 0) {
    return TakePending(buffer);
  }
  target_ = buffer;
  filled_ = 0;
  const Status pumped = Pump([&] { return filled_ > 0; });
  target_ = {};
  if (filled_ > 0) {
    return filled_;
  }
  if (!pumped) {
    return Fail(pumped.error());
  }
  if (std::optional<Error> failed = FinalError()) {
    return Fail(*failed);
  }
  return Fail(ErrEOF());
}

Status HttpCall::ReadRest(std::string* sink, size_t keep) {
  char buffer[16 * 1024];
  while (true) {
    Result<size_t> n = ReadBody(buffer);
    if (!n) {
      if (n.error().Is(ErrEOF())) {
        return {};
      }
      return Fail(n.error());
    }
    if (sink != nullptr && sink->size() < keep) {
      sink->append(buffer, std::min(*n, keep - sink->size()));
    }
  }
}

size_t HttpCall::TakePending(std::span<char> buffer) {
  const size_t n = std::min(buffer.size(), PendingSize());
  std::memcpy(buffer.data(), pending_.data() + pendingOffset_, n);
  pendingOffset_ += n;
  return n;
}

size_t HttpCall::OnBody(const char* data, size_t size) {
  if (PendingSize() > 0) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t room = target_.size() > filled_ ? target_.size() - filled_ : 0;
  const size_t direct = std::min(size, room);
  if (direct > 0) {
    std::memcpy(target_.data() + filled_, data, direct);
  }
  filled_ += direct;
  pending_.assign(data + direct, size - direct);
  pendingOffset_ = 0;
  return size;
}

void HttpCall::OnHeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (!headersDone_ && line.starts_with("HTTP/")) {
    headers_.clear();
    const size_t blank = line.find(' ');
    status_ = blank == std::string_view::npos
                  ? 0
                  : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    return;
  }
  if (line.empty()) {
    // The blank line after an interim (1xx) answer is followed by the real one.
    if (!headersDone_ && status_ >= 200) {
      headersDone_ = true;
    }
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  auto& fields = headersDone_ ? trailers_ : headers_;
  fields.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                      std::string(TrimBlanks(line.substr(colon + 1))));
}

size_t HttpCall::OnUpload(char* buffer, size_t size) {
  Result<size_t> n = settings_.body->Fill({buffer, size});
  if (!n) {
    uploadError_ = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

size_t HttpCall::WriteCallback(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpCall*>(self)->OnBody(data, size * count);
}

size_t HttpCall::HeaderCallback(char* data, size_t size, size_t count, void* self) {
  static_cast<HttpCall*>(self)->OnHeaderLine({data, size * count});
  return size * count;
}

size_t HttpCall::ReadCallback(char* buffer, size_t size, size_t count, void* self) {
  return static_cast<HttpCall*>(self)->OnUpload(buffer, size * count);
}

}  // namespace mfs
