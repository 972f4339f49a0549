#include "filestore/ipfsclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "filestore/call_timing.h"
#include "filestore/curl_transfer.h"

namespace mfs {

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (names compared without regard to case), or "".
std::string FieldValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (EqualsIgnoringCase(key, name)) {
      return value;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Query encoding: application/x-www-form-urlencoded, pairs ordered by key

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Sorting is stable, so repeated keys (several "arg" pairs) keep their order.
std::string EncodeQuery(QueryPairs pairs) {
  std::ranges::stable_sort(pairs, {}, &std::pair<std::string, std::string>::first);
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) {
      query += '&';
    }
    query += FormEscape(key);
    query += '=';
    query += FormEscape(value);
  }
  return query;
}

// ---------------------------------------------------------------------------------------------
// Proxy choice: the environment's settings, never for a loopback address

std::string FirstNonEmptyEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

std::string HostOfAddress(std::string_view address) {
  std::string_view host = address;
  if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool IsLoopbackHost(const std::string& host) {
  if (EqualsIgnoringCase(host, "localhost")) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return v6.s6_addr[12] == 127;
    }
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// The daemon's URLs are always http://, so HTTP_PROXY is the variable that applies.
ProxySettings ProxyFromEnvironment(const std::string& host) {
  if (IsLoopbackHost(host)) {
    return {};
  }
  return {FirstNonEmptyEnv({"HTTP_PROXY", "http_proxy"}),
          FirstNonEmptyEnv({"NO_PROXY", "no_proxy"})};
}

// ---------------------------------------------------------------------------------------------
// libcurl owners

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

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

// ---------------------------------------------------------------------------------------------
// The multipart body of files/write, produced while curl sends it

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

}  // namespace

class MultipartBody {
 public:
  MultipartBody(Reader* contents, std::string boundary, bool endOnFailure)
      : contents_(contents),
        endOnFailure_(endOnFailure),
        boundary_(std::move(boundary)),
        pending_("--" + boundary_ +
                 "\r\n"
                 "Abspath: \r\n"
                 "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
                 "Content-Type: application/octet-stream\r\n"
                 "\r\n") {}

  const std::string& boundary() const { return boundary_; }
  // Why the contents ended early, when the body was ended in good form all the same.
  const std::optional<Error>& contentsError() const { return contentsError_; }

  // Fills a prefix of `out`; 0 once the whole body has been produced.
  Result<size_t> Fill(std::span<char> out) {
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

 private:
  enum class Phase { kOpening, kContents, kClosing, kDone };

  void StartClosing() {
    pending_ = "\r\n--" + boundary_ + "--\r\n";
    offset_ = 0;
    phase_ = Phase::kClosing;
  }

  Reader* contents_;
  bool endOnFailure_;
  std::optional<Error> contentsError_;
  std::string boundary_;
  std::string pending_;
  size_t offset_ = 0;
  Phase phase_ = Phase::kOpening;
};

namespace {

// ---------------------------------------------------------------------------------------------
// One HTTP call, driven by a curl multi handle so that its answer body is pulled by the reader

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

// The commands that only read: sending one of them twice does no harm.
constexpr std::string_view kReadingCommands[] = {"files/stat", "files/ls", "files/read", "ls",
                                                 "version"};

bool OnlyReads(std::string_view command) {
  return std::ranges::find(kReadingCommands, command) != std::end(kReadingCommands);
}

constexpr long kTransferBufferSize = 256 * 1024;
}  // namespace

class HttpCall {
 public:
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  // Sends the request and returns once the answer's status and headers are in.
  static Result<std::unique_ptr<HttpCall>> Start(CallSettings settings) {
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

  long status() const { return status_; }
  std::string Header(std::string_view name) const { return FieldValue(headers_, name); }
  std::string Trailer(std::string_view name) const { return FieldValue(trailers_, name); }

  // At least one byte of the answer body, or an error; ErrEOF() at its end.
  Result<size_t> ReadBody(std::span<char> buffer) {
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

  // Reads the rest of the answer body, appending up to `keep` bytes of it to `sink` unless that
  // is null.
  Status ReadRest(std::string* sink, size_t keep = std::string::npos) {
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

  ~HttpCall() { ReleaseTransfer(); }

  Status Close() {
    ReleaseTransfer();
    closed_ = true;
    return {};
  }

 private:
  // The handles go back for this thread's next call only after a transfer that ended well.
  void ReleaseTransfer() {
    Transfer::Give(std::move(transfer_), done_ && result_ == CURLE_OK && !paused_);
  }

  explicit HttpCall(CallSettings settings)
      : settings_(std::move(settings)),
        description_("POST " + settings_.url),
        began_(std::chrono::steady_clock::now()),
        deadline_(began_ + settings_.deadline) {}

  template <class T>
  Status SetOption(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(transfer_->easy(), option, value);
    if (rc != CURLE_OK) {
      return Fail(Failure(std::string("setting up the request: ") + curl_easy_strerror(rc)));
    }
    return {};
  }

  Status Configure() {
    InitCurlOnce();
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

  // An empty proxy text turns off curl's own reading of the environment as well.
  Status ConfigureProxy() {
    return FirstFailure({SetOption(CURLOPT_PROXY, settings_.proxy.proxy.c_str()),
                         SetOption(CURLOPT_NOPROXY, settings_.proxy.noProxy.c_str())});
  }

  Status ConfigureCallbacks() {
    return FirstFailure({SetOption(CURLOPT_HEADERFUNCTION, &HttpCall::HeaderCallback),
                         SetOption(CURLOPT_HEADERDATA, this),
                         SetOption(CURLOPT_WRITEFUNCTION, &HttpCall::WriteCallback),
                         SetOption(CURLOPT_WRITEDATA, this)});
  }

  Status ConfigureBody() {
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

  // Runs the transfer until `satisfied` holds or the transfer has ended.
  template <class Predicate>
  Status Pump(Predicate satisfied) {
    while (!satisfied() && !done_) {
      if (PastDeadline()) {
        return Fail(DeadlineError());
      }
      if (paused_) {
        paused_ = false;
        // Unpausing hands the data that curl held back to WriteCallback right away.
        if (const CURLcode rc = curl_easy_pause(transfer_->easy(), CURLPAUSE_CONT);
            rc != CURLE_OK) {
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

  void CollectCompletion() {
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

  int PollTimeoutMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
  }

  bool PastDeadline() const { return std::chrono::steady_clock::now() >= deadline_; }
  bool Drained() const { return done_ && PendingSize() == 0; }

  Error Failure(std::string_view cause) const {
    return Error(description_ + ": " + std::string(cause));
  }

  Error DeadlineError() const {
    return Failure("deadline of " + std::to_string(settings_.deadline.count()) + " s passed");
  }

  // The error of a finished transfer, if it failed.
  std::optional<Error> FinalError() const {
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

  // "host:port" of the call's URL.
  std::string DaemonAddress() const {
    std::string_view url = settings_.url;
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
      url.remove_prefix(scheme + 3);
    }
    return std::string(url.substr(0, url.find('/')));
  }

  bool IsRedirect() const {
    return status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
  }

  size_t PendingSize() const { return pending_.size() - pendingOffset_; }

  size_t TakePending(std::span<char> buffer) {
    const size_t n = std::min(buffer.size(), PendingSize());
    std::memcpy(buffer.data(), pending_.data() + pendingOffset_, n);
    pendingOffset_ += n;
    return n;
  }

  // Copies straight into the reader's buffer and keeps the rest of this one chunk; any further
  // chunk is held back by curl (paused) until the reader asks again.
  size_t OnBody(const char* data, size_t size) {
    if (filled_ > 0 || PendingSize() > 0) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const size_t direct = std::min(size, target_.size());
    if (direct > 0) {
      std::memcpy(target_.data(), data, direct);
    }
    filled_ = direct;
    pending_.assign(data + direct, size - direct);
    pendingOffset_ = 0;
    return size;
  }

  // Status lines, header fields, the blank line ending them, and after that the trailer fields.
  void OnHeaderLine(std::string_view line) {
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

  size_t OnUpload(char* buffer, size_t size) {
    Result<size_t> n = settings_.body->Fill({buffer, size});
    if (!n) {
      uploadError_ = n.error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

  static size_t WriteCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<HttpCall*>(self)->OnBody(data, size * count);
  }
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self) {
    static_cast<HttpCall*>(self)->OnHeaderLine({data, size * count});
    return size * count;
  }
  static size_t ReadCallback(char* buffer, size_t size, size_t count, void* self) {
    return static_cast<HttpCall*>(self)->OnUpload(buffer, size * count);
  }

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

namespace {

// ---------------------------------------------------------------------------------------------
// Error answers of the daemon

Error CommandError(std::string_view command, std::string_view message, long long code) {
  std::string text(command);
  text += ": ";
  if (code != 0) {
    text += std::to_string(code);
    text += ": ";
  }
  text += message;
  return Error(std::move(text));
}

struct DecodedError {
  std::string message;
  long long code = 0;
};

// Member names match without regard to case; a member of the wrong type is skipped.
DecodedError DecodeJsonError(long status, const std::string& body) {
  DecodedError decoded;
  const auto json = nlohmann::ordered_json::parse(body, nullptr, false);
  const auto warn = [&](std::string_view cause) {
    Warn("ipfs rpc: cannot decode the JSON body of a " + std::to_string(status) +
         " answer: " + std::string(cause));
  };
  if (json.is_discarded() || !json.is_object()) {
    warn(json.is_discarded() ? "not valid JSON" : "not a JSON object");
    return decoded;
  }
  for (const auto& [key, value] : json.items()) {
    if (value.is_null()) {
      continue;
    }
    if (EqualsIgnoringCase(key, "Message")) {
      if (value.is_string()) {
        decoded.message = value.get<std::string>();
      } else {
        warn("member " + Quote(key) + " is not a string");
      }
    } else if (EqualsIgnoringCase(key, "Code")) {
      if (value.is_number_integer()) {
        decoded.code = value.get<long long>();
      } else {
        warn("member " + Quote(key) + " is not an integer");
      }
    }
  }
  return decoded;
}

}  // namespace

Error ErrorFromAnswer(std::string_view command, long status, std::string_view contentType,
                      const std::string& body) {
  if (status == 404) {
    return CommandError(command, "command not found", 0);
  }
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  if (type == "text/plain") {
    return CommandError(command, body, 0);
  }
  if (type == "application/json") {
    const DecodedError decoded = DecodeJsonError(status, body);
    return CommandError(command, decoded.message, decoded.code);
  }
  Warn("ipfs rpc: a " + std::to_string(status) + " answer of unexpected content type " +
       Quote(type));
  return CommandError(command, "unexpected content type " + Quote(type) + ": " + Quote(body), 0);
}

namespace {

Error DecodeErrorAnswer(std::string_view command, HttpCall& call) {
  std::string body;
  if (Status read = call.ReadRest(&body); !read) {
    Warn("ipfs rpc: cannot read the body of a " + std::to_string(call.status()) +
         " answer: " + read.error().Message());
  }
  (void)call.Close();
  return ErrorFromAnswer(command, call.status(), call.Header("Content-Type"), body);
}

// How much of the body of a command that answers with no contents is kept for its error text.
constexpr size_t kKeptDetails = 4096;

// Kubo reports a failure after its status line in the "X-Stream-Error" trailer, and streams the
// details before it in the body as JSON strings, one a line ("/d: path is a directory, ...").
Status StreamFailure(std::string_view command, const HttpCall& call, std::string_view body) {
  std::string failure = call.Trailer("X-Stream-Error");
  if (failure.empty()) {
    return {};
  }
  while (!body.empty()) {
    const size_t end = std::min(body.find('\n'), body.size());
    const auto line = nlohmann::json::parse(body.substr(0, end), nullptr, false);
    if (line.is_string()) {
      failure += ": " + line.get<std::string>();
    }
    body.remove_prefix(std::min(end + 1, body.size()));
  }
  return Fail(CommandError(command, failure, 0));
}

// ---------------------------------------------------------------------------------------------
// The contents stream of files/read

class ContentsStream final : public ReadCloser {
 public:
  explicit ContentsStream(std::unique_ptr<HttpCall> call) : call_(std::move(call)) {}

  // The daemon reports a failure after the status line in the "X-Stream-Error" trailer.
  Result<size_t> Read(std::span<char> buffer) override {
    Result<size_t> n = call_->ReadBody(buffer);
    if (!n) {
      if (std::string streamError = call_->Trailer("X-Stream-Error"); !streamError.empty()) {
        return Fail(Error(std::move(streamError)));
      }
    }
    return n;
  }

  Status Close() override { return call_->Close(); }

 private:
  std::unique_ptr<HttpCall> call_;
};

}  // namespace
// ---------------------------------------------------------------------------------------------
// The RPC client

IpfsClient::IpfsClient(std::string address, std::chrono::seconds deadline)
    : base_("http://" + address + "/api/v0"),
      deadline_(deadline),
      proxy_(ProxyFromEnvironment(HostOfAddress(address))) {}

Result<std::unique_ptr<HttpCall>> IpfsClient::Send(std::string_view command, QueryPairs query,
                                                   MultipartBody* body) const {
  CallSettings settings{base_ + "/" + std::string(command) + "?" + EncodeQuery(std::move(query)),
                        deadline_, proxy_, body, OnlyReads(command) && body == nullptr};
  Result<std::unique_ptr<HttpCall>> call = HttpCall::Start(std::move(settings));
  if (!call) {
    return Fail(call.error());
  }
  if ((*call)->status() >= 400) {
    return Fail(DecodeErrorAnswer(command, **call));
  }
  return call;
}

Status IpfsClient::Run(std::string_view command, QueryPairs query, MultipartBody* body) const {
  Result<std::unique_ptr<HttpCall>> call = Send(command, std::move(query), body);
  if (!call) {
    return Fail(call.error());
  }
  std::string details;
  if (Status read = (*call)->ReadRest(&details, kKeptDetails); !read) {
    return read;
  }
  return StreamFailure(command, **call, details);
}

Status IpfsClient::Run(std::string_view command, QueryPairs query) const {
  return Run(command, std::move(query), nullptr);
}

Result<std::string> IpfsClient::Call(std::string_view command, QueryPairs query) const {
  Result<std::unique_ptr<HttpCall>> call = Send(command, std::move(query));
  if (!call) {
    return Fail(call.error());
  }
  std::string body;
  if (Status read = (*call)->ReadRest(&body); !read) {
    return Fail(read.error());
  }
  if (Status failed = StreamFailure(command, **call, body); !failed) {
    return Fail(failed.error());
  }
  return body;
}

Result<std::unique_ptr<ReadCloser>> IpfsClient::Stream(std::string_view command,
                                                       QueryPairs query) const {
  Result<std::unique_ptr<HttpCall>> call = Send(command, std::move(query));
  if (!call) {
    return Fail(call.error());
  }
  return std::make_unique<ContentsStream>(std::move(*call));
}

Status IpfsClient::Upload(std::string_view command, QueryPairs query, Reader* contents,
                          UploadFailure onFailure) const {
  MultipartBody body(contents, RandomBoundary(), onFailure == UploadFailure::kEndTheBody);
  Status sent = Run(command, std::move(query), &body);
  if (body.contentsError()) {
    return Fail(*body.contentsError());
  }
  return sent;
}

Status IpfsClient::Stat(const std::string& path) const {
  Result<std::string> body = Call("files/stat", {{"arg", path}});
  if (!body) {
    return Fail(body.error());
  }
  if (const auto json = nlohmann::json::parse(*body, nullptr, false); !json.is_object()) {
    return Fail("files/stat: the answer is not a JSON object: " + Quote(*body));
  }
  return {};
}

Result<std::unique_ptr<ReadCloser>> IpfsClient::Read(const std::string& path) const {
  return Stream("files/read", {{"arg", path}});
}

Status IpfsClient::Write(const std::string& path, Reader* contents) const {
  return Upload("files/write",
                {{"arg", path}, {"create", "true"}, {"parents", "true"}, {"truncate", "true"}},
                contents);
}

Status IpfsClient::Mkdir(const std::string& path) const {
  return Run("files/mkdir", {{"arg", path}});
}

Status IpfsClient::Remove(const std::string& path) const {
  return Run("files/rm", {{"arg", path}, {"force", "true"}});
}

std::shared_ptr<IpfsClient> NewIpfsClient(std::string address, std::chrono::seconds deadline) {
  return std::make_shared<IpfsClient>(std::move(address), deadline);
}

}  // namespace mfs
