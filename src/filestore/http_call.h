// One HTTP call to the daemon, driven by a curl multi handle of its own so that its answer body
// is pulled by the reader: the request goes out and the answer's status and headers come in
// before Start returns; the body then flows only as fast as ReadBody asks for it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filestore/call_address.h"
#include "filestore/curl_transfer.h"
#include "filestore/http_fields.h"

namespace mfs {

class MultipartBody;

struct CallSettings {
  std::string url;
  std::chrono::seconds deadline;
  ProxySettings proxy;
  MultipartBody* body = nullptr;  // files/write only
  // Whether the call may go over a connection that an earlier call left open. curl sends a
  // request again on a new connection when a kept one turns out closed before any answer came,
  // so only a call that changes nothing may: every other one opens a connection of its own
  // (which stays open for the calls after it).
  bool mayReuse = false;
};

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

class HttpCall {
 public:
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  // Sends the request and returns once the answer's status and headers are in.
  static Result<std::unique_ptr<HttpCall>> Start(CallSettings settings);

  long status() const { return status_; }
  std::string Header(std::string_view name) const { return FieldValue(headers_, name); }
  std::string Trailer(std::string_view name) const { return FieldValue(trailers_, name); }

  // At least one byte of the answer body, or an error; ErrEOF() at its end.
  Result<size_t> ReadBody(std::span<char> buffer);
  // Reads the rest of the answer body, appending up to `keep` bytes of it to `sink` unless that
  // is null.
  Status ReadRest(std::string* sink, size_t keep = std::string::npos);

  ~HttpCall();

  Status Close();

 private:
  // The handles go back for this thread's next call only after a transfer that ended well.
  void ReleaseTransfer();

  explicit HttpCall(CallSettings settings);

  template <class T>
  Status SetOption(CURLoption option, T value);

  Status Configure();
  // An empty proxy text turns off curl's own reading of the environment as well.
  Status ConfigureProxy();
  Status ConfigureCallbacks();
  Status ConfigureBody();

  // Runs the transfer until `satisfied` holds or the transfer has ended.
  Status Pump(const std::function<bool()>& satisfied);
  void CollectCompletion();
  int PollTimeoutMs() const;

  bool PastDeadline() const { return std::chrono::steady_clock::now() >= deadline_; }
  bool Drained() const { return done_ && PendingSize() == 0; }

  Error Failure(std::string_view cause) const;
  Error DeadlineError() const;
  // The error of a finished transfer, if it failed.
  std::optional<Error> FinalError() const;
  // "host:port" of the call's URL.
  std::string DaemonAddress() const;
  bool IsRedirect() const;

  size_t PendingSize() const { return pending_.size() - pendingOffset_; }
  size_t TakePending(std::span<char> buffer);

  // Copies straight into the reader's buffer, from as many of curl's pieces as it has room for
  // (a chunked answer comes in many small ones), and keeps the rest of the piece that filled it;
  // any further piece is held back by curl (paused) until the reader asks again. Pausing at every
  // piece instead would have curl copy what it holds back once more for each.
  size_t OnBody(const char* data, size_t size);
  // Status lines, header fields, the blank line ending them, and after that the trailer fields.
  void OnHeaderLine(std::string_view line);
  size_t OnUpload(char* buffer, size_t size);

  static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
  static size_t ReadCallback(char* buffer, size_t size, size_t count, void* self);

  CallSettings settings_;
  std::string description_;
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::time_point deadline_;
  HeaderList requestHeaders_;
  char errorBuffer_[CURL_ERROR_SIZE];

  long status_ = 0;
  bool headersDone_ = false;
  HeaderFields headers_;
  HeaderFields trailers_;

  std::span<char> target_;
  size_t filled_ = 0;
  std::string pending_;
  size_t pendingOffset_ = 0;
  bool paused_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> uploadError_;
  bool closed_ = false;
  // Last, so that the transfer ends before the buffers it refers to go away.
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace mfs
