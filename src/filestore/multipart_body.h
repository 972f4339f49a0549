// The multipart body of an upload (files/write, add), produced while curl sends it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "filestore/filestore.h"

namespace mfs {

// 30 random bytes in hex.
std::string RandomBoundary();

class MultipartBody {
 public:
  // `fileName` and `contentType` are the part's own, fixed by the caller (never a client's).
  MultipartBody(Reader* contents, std::string boundary, bool endOnFailure,
                std::string_view fileName = "",
                std::string_view contentType = "application/octet-stream")
      : contents_(contents),
        endOnFailure_(endOnFailure),
        boundary_(std::move(boundary)),
        pending_("--" + boundary_ +
                 "\r\n"
                 "Abspath: \r\n"
                 "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                 std::string(fileName) +
                 "\"\r\n"
                 "Content-Type: " +
                 std::string(contentType) +
                 "\r\n"
                 "\r\n") {}

  const std::string& boundary() const { return boundary_; }
  // Why the contents ended early, when the body was ended in good form all the same.
  const std::optional<Error>& contentsError() const { return contentsError_; }

  // Fills a prefix of `out`; 0 once the whole body has been produced.
  Result<size_t> Fill(std::span<char> out);

 private:
  enum class Phase { kOpening, kContents, kClosing, kDone };

  void StartClosing();

  Reader* contents_;
  bool endOnFailure_;
  std::optional<Error> contentsError_;
  std::string boundary_;
  std::string pending_;
  size_t offset_ = 0;
  Phase phase_ = Phase::kOpening;
};

}  // namespace mfs
