#include "filestore/http_call.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "base/descriptors.h"
#include "filestore/call_timing.h"
#include "filestore/multipart_body.h"

namespace mfs {

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first failure of steps that were all run, in order.
Status FirstFailure(std::initializer_list<Status> steps) {
  for (const Status& step : steps) {
    if (!step) {
      return step;
    }
  }
  return {};
}

Status AppendHeader(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) {
    return Fail("out of memory for request headers");
  }
  (void)list.release();
  list.reset(grown);
  return {};
}

constexpr long kTransferBufferSize = 256 * 1024;

}  // namespace

Result<std::unique_ptr<HttpCall>> HttpCall::Start(CallSettings settings) {
  std::unique_ptr<HttpCall> call(new HttpCall(std::move(settings)));
  if (Status configured = call->Configure(); !configured) {
    return Fail(configured.error());
  }
  if (Status pumped = call->Pump([&] { return call->headersDone_; }); !pumped) {
    return Fail(pumped.error());
  }
  if (!call->headersDone_) {
    return Fail(call->FinalError().value_or(call->Failure("no answer")));
  }
  if (call->IsRedirect()) {
    return Fail(call->Failure("unexpected redirect"));
  }
  return call;
}

Status HttpCall::Close() {
  ReleaseTransfer();
  closed_ = true;
  return {};
}

HttpCall::~HttpCall() {
  ReleaseTransfer();
}

void HttpCall::ReleaseTransfer() {
  Transfer::Give(std::move(transfer_), done_ && result_ == CURLE_OK && !paused_);
}

HttpCall::HttpCall(CallSettings settings)
    : settings_(std::move(settings)),
      description_("POST " + settings_.url),
      began_(std::chrono::steady_clock::now()),
      deadline_(began_ + settings_.deadline) {}

template <class T>
Status HttpCall::SetOption(CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(transfer_->easy(), option, value);
  if (rc != CURLE_OK) {
    return Fail(Failure(std::string("setting up the request: ") + curl_easy_strerror(rc)));
  }
  return {};
}

Status HttpCall::Configure() {
  InitCurlOnce();
  // A call holds a connection and curl's socket pair: never the descriptors kept for logins.
  if (Status kept = KeepDescriptorReserve(kDaemonCallReserve); !kept) {
    return Fail(Error::Wrap(description_, kept.error()));
  }
  transfer_ = Transfer::Take();
  if (!transfer_) {
    return Fail(Failure("cannot make a curl handle"));
  }
  errorBuffer_[0] = '\0';
  const auto deadlineMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.deadline).count());
  const Status status = FirstFailure({
      SetOption(CURLOPT_URL, settings_.url.c_str()),
      SetOption(CURLOPT_PROTOCOLS_STR, "http"),
      SetOption(CURLOPT_NOSIGNAL, 1L),
      SetOption(CURLOPT_ERRORBUFFER, errorBuffer_),
      SetOption(CURLOPT_POST, 1L),
      SetOption(CURLOPT_FOLLOWLOCATION, 0L),
      SetOption(CURLOPT_FRESH_CONNECT, settings_.mayReuse ? 0L : 1L),
      SetOption(CURLOPT_TIMEOUT_MS, deadlineMs),
      SetOption(CURLOPT_CONNECTTIMEOUT_MS, deadlineMs),
      SetOption(CURLOPT_BUFFERSIZE, kTransferBufferSize),
      ConfigureProxy(),
      ConfigureCallbacks(),
      ConfigureBody(),
  });
  if (!status) {
    return status;
  }
  if (!transfer_->Attach()) {
    return Fail(Failure("cannot start the transfer"));
  }
  return {};
}

Status HttpCall::ConfigureProxy() {
  return FirstFailure({SetOption(CURLOPT_PROXY, settings_.proxy.proxy.c_str()),
                       SetOption(CURLOPT_NOPROXY, settings_.proxy.noProxy.c_str())});
}

Status HttpCall::ConfigureCallbacks() {
  return FirstFailure({SetOption(CURLOPT_HEADERFUNCTION, &HttpCall::HeaderCallback),
                       SetOption(CURLOPT_HEADERDATA, this),
                       SetOption(CURLOPT_WRITEFUNCTION, &HttpCall::WriteCallback),
                       SetOption(CURLOPT_WRITEDATA, this)});
}

Status HttpCall::ConfigureBody() {
  if (settings_.body == nullptr) {
    // An empty body: "Content-Length: 0", without curl's form Content-Type.
    return FirstFailure({AppendHeader(requestHeaders_, "Content-Type:"),
                         SetOption(CURLOPT_POSTFIELDS, ""), SetOption(CURLOPT_POSTFIELDSIZE, 0L),
                         SetOption(CURLOPT_HTTPHEADER, requestHeaders_.get())});
  }
  const std::string& boundary = settings_.body->boundary();
  return FirstFailure({
      AppendHeader(requestHeaders_, "Content-Type: multipart/form-data; boundary=" + boundary),
      AppendHeader(requestHeaders_, "Content-Disposition: form-data; name=\"files\""),
      AppendHeader(requestHeaders_, "Transfer-Encoding: chunked"),
      AppendHeader(requestHeaders_, "Expect:"),
      SetOption(CURLOPT_READFUNCTION, &HttpCall::ReadCallback),
      SetOption(CURLOPT_READDATA, this),
      SetOption(CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize),
      SetOption(CURLOPT_HTTPHEADER, requestHeaders_.get()),
  });
}

Status HttpCall::Pump(const std::function<bool()>& satisfied) {
  while (!satisfied() && !done_) {
    if (PastDeadline()) {
      return Fail(DeadlineError());
    }
    if (paused_) {
      paused_ = false;
      // Unpausing hands the data that curl held back to WriteCallback right away.
      if (const CURLcode rc = curl_easy_pause(transfer_->easy(), CURLPAUSE_CONT); rc != CURLE_OK) {
        return Fail(Failure(curl_easy_strerror(rc)));
      }
      if (satisfied()) {
        break;
      }
    }
    int running = 0;
    if (const CURLMcode rc = curl_multi_perform(transfer_->multi(), &running); rc != CURLM_OK) {
      return Fail(Failure(curl_multi_strerror(rc)));
    }
    CollectCompletion();
    if (satisfied() || done_) {
      break;
    }
    if (const CURLMcode rc =
            curl_multi_poll(transfer_->multi(), nullptr, 0, PollTimeoutMs(), nullptr);
        rc != CURLM_OK) {
      return Fail(Failure(curl_multi_strerror(rc)));
    }
  }
  return {};
}

void HttpCall::CollectCompletion() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(transfer_->multi(), &left)) {
    if (message->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = message->data.result;
      if (CallTimesWanted()) {
        LogCallTimes(settings_.url, transfer_->easy(), began_);
      }
    }
  }
}

int HttpCall::PollTimeoutMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
}

Error HttpCall::Failure(std::string_view cause) const {
  return Error(description_ + ": " + std::string(cause));
}

Error HttpCall::DeadlineError() const {
  return Failure("deadline of " + std::to_string(settings_.deadline.count()) + " s passed");
}

std::optional<Error> HttpCall::FinalError() const {
  if (!done_ || result_ == CURLE_OK) {
    return std::nullopt;
  }
  if (result_ == CURLE_OPERATION_TIMEDOUT) {
    return DeadlineError();
  }
  if (uploadError_) {
    return Error::Wrap(description_, *uploadError_);
  }
  const std::string reason = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(result_);
  if (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_COULDNT_RESOLVE_HOST) {
    // What the person at the terminal needs to hear first: which daemon is missing, and where.
    return Error::Wrap(description_, ErrDaemonUnreachable(DaemonAddress(), reason));
  }
  return Failure(reason);
}

std::string HttpCall::DaemonAddress() const {
  std::string_view url = settings_.url;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return std::string(url.substr(0, url.find('/')));
}

bool HttpCall::IsRedirect() const {
  return status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
}

}  // namespace mfs
