// The store against an in-process HTTP server: the requests it sends and how it reads answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "filestore/filestore.h"
#include "support/fake_daemon.h"

namespace mfs {
namespace {

using mfs::testing::Answer;
using mfs::testing::HttpFixture;
using mfs::testing::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kRoot = "/vorlan-website";
constexpr std::chrono::seconds kDeadline{600};

Answer StatOk() {
  return Answer::Json(200, R"({"Type":"directory","Size":0})");
}
Answer Empty() {
  return {};
}
Answer JsonError(std::string_view message, int code = 0) {
  return Answer::Json(500, R"({"Message":")" + std::string(message) + R"(","Code":)" +
                               std::to_string(code) + R"(,"Type":"error"})");
}

// Answers files/stat with success and every other command as `other` says.
HttpFixture::Responder StatOkAnd(std::function<Answer(const RecordedRequest&)> other) {
  return [other](const RecordedRequest& request) {
    return request.path == "/api/v0/files/stat" ? StatOk() : other(request);
  };
}

// Answers the start-up's files/stat of the root with success and everything else as `other` says.
HttpFixture::Responder RootOkAnd(std::function<Answer(const RecordedRequest&)> other) {
  return [other](const RecordedRequest& request) {
    const bool rootStat =
        request.path == "/api/v0/files/stat" && request.query == "arg=%2Fvorlan-website%2F";
    return rootStat ? StatOk() : other(request);
  };
}

std::unique_ptr<Filestore> MakeStore(const HttpFixture& fixture,
                                     std::chrono::seconds deadline = kDeadline) {
  Result<std::unique_ptr<Filestore>> store =
      NewIPFSFilestore(NewIpfsClient(fixture.address(), deadline), std::string(kRoot));
  EXPECT_TRUE(store) << store.error().Message();
  return store ? std::move(*store) : nullptr;
}

// Requests after the start-up's files/stat.
std::vector<RecordedRequest> RequestsAfterStartup(const HttpFixture& fixture) {
  std::vector<RecordedRequest> requests = fixture.requests();
  EXPECT_FALSE(requests.empty());
  if (!requests.empty()) {
    requests.erase(requests.begin());
  }
  return requests;
}

Result<std::string> ReadToEnd(Reader& reader, size_t chunk = 4096) {
  std::string out;
  std::string buffer(chunk, '\0');
  while (true) {
    Result<size_t> n = reader.Read(buffer);
    if (!n) {
      if (n.error().Is(ErrEOF())) {
        return out;
      }
      return Fail(n.error());
    }
    EXPECT_GT(*n, 0u);
    out.append(buffer, 0, *n);
  }
}

int UnusedPort() {
  HttpFixture probe([](const RecordedRequest&) { return Answer{}; });
  return probe.port();
}

// Contents handed out in pieces of `piece` bytes; records whether and when it was closed.
class PieceReader final : public ReadCloser {
 public:
  PieceReader(std::string data, size_t piece, std::optional<Error> failure = std::nullopt)
      : data_(std::move(data)), piece_(piece), failure_(std::move(failure)) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == data_.size()) {
      reachedEnd_ = true;
      if (failure_) {
        return Fail(*failure_);
      }
      return Fail(ErrEOF());
    }
    const size_t n = std::min({piece_, buffer.size(), data_.size() - offset_});
    std::memcpy(buffer.data(), data_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  Status Close() override {
    ++closes_;
    closedAtEnd_ = reachedEnd_;
    return {};
  }

  int closes() const { return closes_; }
  bool closedAtEnd() const { return closedAtEnd_; }

 private:
  std::string data_;
  size_t piece_;
  std::optional<Error> failure_;
  size_t offset_ = 0;
  bool reachedEnd_ = false;
  bool closedAtEnd_ = false;
  int closes_ = 0;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable for the test's duration, so that the machine's settings never leak
// into a test.
struct NoProxyEnvironment {
  ScopedEnv vars[6] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                       {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

class FilestoreRpcTest : public ::testing::Test {
  NoProxyEnvironment clean_;
};

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(FilestoreRpcTest, StartupWithPresentRootSendsOnlyAnEmptyStat) {
  HttpFixture fixture([](const RecordedRequest&) { return StatOk(); });
  ASSERT_NE(MakeStore(fixture), nullptr);

  const std::vector<RecordedRequest> requests = fixture.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v0/files/stat");
  EXPECT_EQ(requests[0].query, "arg=%2Fvorlan-website%2F");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_FALSE(requests[0].HasHeader("Content-Disposition"));
  EXPECT_FALSE(requests[0].HasHeader("Connection"));
}

TEST_F(FilestoreRpcTest, StartupWithMissingRootMakesIt) {
  // The generic answer for a missing path, and the one js-ipfs gives, naming the path.
  for (const std::string message : {"file does not exist", "/vorlan-website/ does not exist"}) {
    SCOPED_TRACE(message);
    HttpFixture fixture([&](const RecordedRequest& request) {
      return request.path == "/api/v0/files/stat" ? JsonError(message) : Empty();
    });
    ASSERT_NE(MakeStore(fixture), nullptr);

    const std::vector<RecordedRequest> requests = fixture.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/api/v0/files/mkdir");
    EXPECT_EQ(requests[1].query, "arg=%2Fvorlan-website");
    EXPECT_EQ(requests[1].body, "");
  }
}

TEST_F(FilestoreRpcTest, StartupFailures) {
  {
    SCOPED_TRACE("daemon unreachable");
    const int port = UnusedPort();
    Result<std::unique_ptr<Filestore>> store = NewIPFSFilestore(
        NewIpfsClient("127.0.0.1:" + std::to_string(port), kDeadline), std::string(kRoot));
    ASSERT_FALSE(store);
    EXPECT_TRUE(IsFailedFileExistsCheck(store.error()));
    EXPECT_THAT(
        store.error().Message(),
        StartsWith("Failed to determine whether file exists: POST http://127.0.0.1:" +
                   std::to_string(port) + "/api/v0/files/stat?arg=%2Fvorlan-website%2F: " +
                   "the IPFS daemon does not answer at 127.0.0.1:" + std::to_string(port) + ": "));
    ASSERT_TRUE(store.error().Cause());
    EXPECT_FALSE(IsFailedFileExistsCheck(*store.error().Cause()));
    // What the terminal shows: the daemon and its address, without the request around them.
    const std::optional<Error> unreachable = UnreachableDaemon(store.error());
    ASSERT_TRUE(unreachable);
    EXPECT_THAT(
        unreachable->Message(),
        StartsWith("the IPFS daemon does not answer at 127.0.0.1:" + std::to_string(port) + ": "));
  }
  {
    SCOPED_TRACE("mkdir refused");
    HttpFixture fixture([](const RecordedRequest& request) {
      return request.path == "/api/v0/files/stat" ? JsonError("file does not exist")
                                                  : JsonError("permission denied");
    });
    Result<std::unique_ptr<Filestore>> store =
        NewIPFSFilestore(NewIpfsClient(fixture.address(), kDeadline), std::string(kRoot));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Message(), "files/mkdir: permission denied");
    EXPECT_FALSE(IsFailedFileExistsCheck(store.error()));
    EXPECT_FALSE(UnreachableDaemon(store.error()));
  }
}

// ---------------------------------------------------------------------------------------------
// Exists

TEST_F(FilestoreRpcTest, ExistsReadsTheStatAnswer) {
  struct Case {
    std::string label;
    Answer answer;
    std::optional<bool> exists;  // none: fails with this text
    std::string failure = {};
  };
  const std::string failed = "Failed to determine whether file exists: ";
  const std::vector<Case> cases = {
      {"success", Answer::Json(200, R"({"Type":"file","Size":3})"), true},
      {"generic absence", JsonError("file does not exist"), false},
      {"js-ipfs absence of the path sent", JsonError("/vorlan-website/docs does not exist"), false},
      {"js-ipfs text for another path", JsonError("/vorlan-website/other does not exist"),
       std::nullopt, failed + "files/stat: /vorlan-website/other does not exist"},
      {"absence with a code", JsonError("file does not exist", 1), std::nullopt,
       failed + "files/stat: 1: file does not exist"},
      {"404", Answer::Json(404, R"({"Message":"Not Found","Code":3})"), std::nullopt,
       failed + "files/stat: command not found"},
      {"text/plain absence", {500, {{"Content-Type", "text/plain"}}, "file does not exist"}, false},
      {"text/plain with a line feed is not absence",
       {500, {{"Content-Type", "text/plain"}}, "file does not exist\n"},
       std::nullopt,
       failed + "files/stat: file does not exist\n"},
      {"success that is not a JSON object", Answer::Json(200, "[1,2]"), std::nullopt,
       failed + "files/stat: the answer is not a JSON object: \"[1,2]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpFixture fixture(RootOkAnd([&](const RecordedRequest&) { return c.answer; }));
    std::unique_ptr<Filestore> store = MakeStore(fixture);
    ASSERT_NE(store, nullptr);

    Result<bool> exists = store->Exists("docs");
    if (c.exists) {
      ASSERT_TRUE(exists) << exists.error().Message();
      EXPECT_EQ(*exists, *c.exists);
    } else {
      ASSERT_FALSE(exists);
      EXPECT_EQ(exists.error().Message(), c.failure);
      EXPECT_TRUE(IsFailedFileExistsCheck(exists.error()));
      ASSERT_TRUE(exists.error().Cause());
      EXPECT_EQ(failed + exists.error().Cause()->Message(), c.failure);
    }
  }
}

TEST_F(FilestoreRpcTest, ErrFailedFileExistsCheckText) {
  EXPECT_EQ(ErrFailedFileExistsCheck(std::nullopt).Message(),
            "Failed to determine whether file exists");
  EXPECT_FALSE(ErrFailedFileExistsCheck(std::nullopt).Cause());
  const Error parent("boom");
  const Error wrapped = ErrFailedFileExistsCheck(parent);
  EXPECT_EQ(wrapped.Message(), "Failed to determine whether file exists: boom");
  EXPECT_TRUE(wrapped.Is(parent));
  EXPECT_TRUE(IsFailedFileExistsCheck(Error::Wrap("outer", wrapped)));
  EXPECT_FALSE(IsFailedFileExistsCheck(parent));
}

// ---------------------------------------------------------------------------------------------
// Requests: query encoding, store paths, the multipart body

TEST_F(FilestoreRpcTest, QueriesAreFormEncodedAndOrderedByKey) {
  HttpFixture fixture(StatOkAnd([](const RecordedRequest&) { return Empty(); }));
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);

  ASSERT_TRUE(store->Exists("a b+c&d/é=~"));
  File file{"n", "/elsewhere/x y", std::make_unique<PieceReader>("", 1)};
  ASSERT_TRUE(store->Delete(file));
  ASSERT_TRUE(store->Set(file));

  const std::vector<RecordedRequest> requests = RequestsAfterStartup(fixture);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "arg=%2Fvorlan-website%2Fa+b%2Bc%26d%2F%C3%A9%3D~");
  EXPECT_EQ(requests[1].path, "/api/v0/files/rm");
  EXPECT_EQ(requests[1].query, "arg=%2Felsewhere%2Fx+y&force=true");
  EXPECT_EQ(requests[2].path, "/api/v0/files/write");
  EXPECT_EQ(requests[2].query, "arg=%2Fvorlan-website%2Fn&create=true&parents=true&truncate=true");
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
  }
}

TEST_F(FilestoreRpcTest, StorePathKeepsNamesBelowTheRoot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs", "%2Fvorlan-website%2Fdocs"},
      {"/docs", "%2Fvorlan-website%2Fdocs"},
      {"../other", "%2Fvorlan-website%2Fother"},
      {"/../../other", "%2Fvorlan-website%2Fother"},
      {"", "%2Fvorlan-website%2F"},
      {".", "%2Fvorlan-website%2F"},
      {"..", "%2Fvorlan-website%2F"},
      {"/", "%2Fvorlan-website%2F"},
      {"a//./b/../c/", "%2Fvorlan-website%2Fa%2Fc"},
  };
  HttpFixture fixture([](const RecordedRequest&) { return StatOk(); });
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  for (const auto& [name, path] : cases) {
    ASSERT_TRUE(store->Exists(name));
  }
  const std::vector<RecordedRequest> requests = RequestsAfterStartup(fixture);
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].query, "arg=" + cases[i].second) << "name " << Quote(cases[i].first);
  }
}

TEST_F(FilestoreRpcTest, SetSendsTheContentsAsOneMultipartPart) {
  HttpFixture fixture(StatOkAnd([](const RecordedRequest&) { return Empty(); }));
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  // Longer than one transfer buffer, in odd pieces, with bytes that look like multipart syntax.
  std::string data = "line\r\n--not-a-boundary\r\n";
  for (int i = 0; data.size() < 700 * 1024; ++i) {
    data += static_cast<char>(i * 7);
  }
  auto contents = std::make_unique<PieceReader>(data, 1000);
  const PieceReader& reader = *contents;
  File file{"docs/a.txt", "", std::move(contents)};

  ASSERT_TRUE(store->Set(file));

  const std::vector<RecordedRequest> requests = RequestsAfterStartup(fixture);
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& write = requests[0];
  const std::string contentType = write.Header("Content-Type");
  ASSERT_THAT(contentType, StartsWith("multipart/form-data; boundary="));
  const std::string boundary = contentType.substr(contentType.find('=') + 1);
  EXPECT_GE(boundary.size(), 16u);
  EXPECT_EQ(write.Header("Content-Disposition"), "form-data; name=\"files\"");

  const std::string opening = "--" + boundary + "\r\n";
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  ASSERT_THAT(write.body, StartsWith(opening));
  ASSERT_TRUE(write.body.ends_with(closing));
  const size_t headersEnd = write.body.find("\r\n\r\n");
  ASSERT_NE(headersEnd, std::string::npos);
  const std::string partHeaders =
      write.body.substr(opening.size(), headersEnd + 2 - opening.size());
  std::vector<std::string> lines;
  for (size_t at = 0; at < partHeaders.size();) {
    const size_t end = partHeaders.find("\r\n", at);
    lines.push_back(partHeaders.substr(at, end - at));
    at = end + 2;
  }
  std::vector<std::string> normalised;
  for (std::string line : lines) {
    const size_t colon = line.find(':');
    for (size_t i = 0; i < colon; ++i) {
      line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    }
    normalised.push_back(line);
  }
  EXPECT_THAT(normalised, ::testing::UnorderedElementsAre(
                              "content-disposition: form-data; name=\"file\"; filename=\"\"",
                              "content-type: application/octet-stream", "abspath: "));
  const size_t dataStart = headersEnd + 4;
  EXPECT_TRUE(write.body.compare(dataStart, write.body.size() - dataStart - closing.size(), data) ==
              0)
      << "the part's data are the contents";
  EXPECT_EQ(reader.closes(), 1);
  EXPECT_TRUE(reader.closedAtEnd());
}

TEST_F(FilestoreRpcTest, SetFailsWithTheContentsError) {
  HttpFixture fixture(StatOkAnd([](const RecordedRequest&) { return Empty(); }));
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  const Error broken("disk on fire");
  auto contents = std::make_unique<PieceReader>("partial", 3, broken);
  const PieceReader& reader = *contents;
  File file{"a", "", std::move(contents)};

  Status set = store->Set(file);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(broken));
  EXPECT_THAT(set.error().Message(),
              StartsWith("POST http://" + fixture.address() + "/api/v0/files/write?arg="));
  EXPECT_THAT(set.error().Message(), ::testing::EndsWith(": disk on fire"));
  EXPECT_EQ(reader.closes(), 0) << "closed only once its end has been read";
}

// ---------------------------------------------------------------------------------------------
// Answers: error shapes, redirects, connections

TEST_F(FilestoreRpcTest, ErrorAnswersBecomeCommandErrors) {
  struct Case {
    std::string label;
    Answer answer;
    std::string text;     // "" means success
    std::string warning;  // expected on standard error; "" means none
  };
  const std::vector<Case> cases = {
      {"201 is success", {201, {}, "created"}, "", ""},
      {"399 is success", {399, {}, ""}, "", ""},
      {"404 ignores the body", Answer::Json(404, R"({"Message":"Not Found","Code":3})"),
       "files/rm: command not found", ""},
      {"text/plain keeps the whole body",
       {500, {{"Content-Type", "text/plain; charset=utf-8"}}, "no such\nthing "},
       "files/rm: no such\nthing ",
       ""},
      {"JSON member names in any case",
       Answer::Json(400, R"({"message":"gone","CODE":2,"Type":"error"})"), "files/rm: 2: gone", ""},
      {"JSON with code 0", Answer::Json(500, R"({"Message":"bad","Code":0})"), "files/rm: bad", ""},
      {"JSON that does not decode", Answer::Json(500, "{broken"),
       "files/rm: ", "cannot decode the JSON body of a 500 answer"},
      {"JSON member of the wrong type", Answer::Json(500, R"({"Message":7,"Code":4})"),
       "files/rm: 4: ", "is not a string"},
      {"another content type",
       {502, {{"Content-Type", "text/html"}}, "<h1>x</h1>"},
       "files/rm: unexpected content type \"text/html\": \"<h1>x</h1>\"",
       "unexpected content type \"text/html\""},
      {"no content type",
       {500, {}, "x"},
       "files/rm: unexpected content type \"\": \"x\"",
       "unexpected content type \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpFixture fixture(StatOkAnd([&](const RecordedRequest&) { return c.answer; }));
    std::unique_ptr<Filestore> store = MakeStore(fixture);
    ASSERT_NE(store, nullptr);
    File file{"x", "/vorlan-website/x", nullptr};

    ::testing::internal::CaptureStderr();
    Status deleted = store->Delete(file);
    const std::string warnings = ::testing::internal::GetCapturedStderr();

    if (c.text.empty()) {
      EXPECT_TRUE(deleted) << deleted.error().Message();
    } else {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error().Message(), c.text);
    }
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, "");
    } else {
      EXPECT_THAT(warnings, HasSubstr(c.warning));
      EXPECT_TRUE(warnings.ends_with("\n"));
      EXPECT_THAT(warnings, ::testing::Not(::testing::ContainsRegex("^[0-9]{4}/")))
          << "no time prefix";
    }
  }
}

TEST_F(FilestoreRpcTest, RedirectIsNotFollowed) {
  HttpFixture* self = nullptr;
  HttpFixture fixture(StatOkAnd([&](const RecordedRequest&) {
    return Answer{302, {{"Location", "http://" + self->address() + "/api/v0/files/stat"}}, ""};
  }));
  self = &fixture;
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);

  Status deleted = store->Delete(File{"x", "/vorlan-website/x", nullptr});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "POST http://" + fixture.address() +
                                           "/api/v0/files/rm?arg=%2Fvorlan-website%2Fx&force=true"
                                           ": unexpected redirect");
  EXPECT_EQ(RequestsAfterStartup(fixture).size(), 1u);
}

// A call that only reads goes over the connection the thread's last call left open; a call that
// changes something opens one of its own, since curl sends a request again when a kept
// connection turns out closed.
TEST_F(FilestoreRpcTest, ReadingCallsShareAConnectionChangingCallsOpenTheirOwn) {
  HttpFixture fixture([](const RecordedRequest& request) {
    return request.path == "/api/v0/files/stat" ? StatOk() : Empty();
  });
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Exists("a"));
  ASSERT_TRUE(store->Exists("b"));
  ASSERT_TRUE(store->Delete(File{"c", "/vorlan-website/c", nullptr}));
  ASSERT_TRUE(store->Delete(File{"d", "/vorlan-website/d", nullptr}));

  const std::vector<RecordedRequest> requests = fixture.requests();
  ASSERT_EQ(requests.size(), 5u);
  const int expected[] = {0, 0, 0, 1, 2};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].connection, expected[i]) << requests[i].target;
    EXPECT_FALSE(requests[i].HasHeader("Connection")) << requests[i].target;
  }
  EXPECT_EQ(fixture.connectionCount(), 3);
}

// A connection that the daemon closed while it was kept costs the next call only a new one.
TEST_F(FilestoreRpcTest, AKeptConnectionTheDaemonClosedIsReplaced) {
  HttpFixture fixture([](const RecordedRequest&) {
    Answer answer = StatOk();
    answer.hangUp = true;
    return answer;
  });
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  for (const char* name : {"a", "b", "c"}) {
    Result<bool> exists = store->Exists(name);
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_TRUE(*exists);
  }
  EXPECT_EQ(fixture.requests().size(), 4u);
  EXPECT_EQ(fixture.connectionCount(), 4);
}

TEST_F(FilestoreRpcTest, ConcurrentCallsFromSeveralThreads) {
  HttpFixture fixture([](const RecordedRequest& request) {
    return request.query.ends_with("missing") ? JsonError("file does not exist") : StatOk();
  });
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const bool present = (i + t) % 2 == 0;
        Result<bool> exists = store->Exists(present ? "here" : "missing");
        if (!exists || *exists != present) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(fixture.requests().size(), 1u + kThreads * kCalls);
}

// ---------------------------------------------------------------------------------------------
// Proxies

TEST_F(FilestoreRpcTest, ProxyFromEnvironmentButNeverForLoopback) {
  HttpFixture proxy([](const RecordedRequest&) { return StatOk(); });
  HttpFixture daemon([](const RecordedRequest&) { return StatOk(); });
  const std::string proxyUrl = "http://" + proxy.address();
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    ScopedEnv set(variable, proxyUrl);
    const size_t proxied = proxy.requests().size();
    const size_t direct = daemon.requests().size();

    for (const std::string host : {"127.0.0.1", "localhost"}) {
      const std::string address = host + ":" + std::to_string(daemon.port());
      EXPECT_TRUE(NewIPFSFilestore(NewIpfsClient(address, kDeadline), "/r")) << address;
    }
    EXPECT_EQ(daemon.requests().size(), direct + 2) << "loopback is reached directly";
    EXPECT_EQ(proxy.requests().size(), proxied);

    // The proxy resolves the daemon's name, so no lookup leaves this machine.
    EXPECT_TRUE(NewIPFSFilestore(NewIpfsClient("ipfs.example:5001", kDeadline), "/r"));
    const std::vector<RecordedRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), proxied + 1);
    EXPECT_EQ(seen.back().target, "http://ipfs.example:5001/api/v0/files/stat?arg=%2Fr%2F");
  }
}

// ---------------------------------------------------------------------------------------------
// Get and the FileReader

TEST_F(FilestoreRpcTest, GetOfAnAbsentNameIsErrFileNotFound) {
  HttpFixture fixture([](const RecordedRequest& request) {
    return request.query.ends_with("%2F") ? StatOk() : JsonError("file does not exist");
  });
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);

  Result<std::unique_ptr<File>> file = store->Get("nothing");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Is(ErrFileNotFound()));
  EXPECT_EQ(file.error().Message(), "File not found");
  const std::vector<RecordedRequest> requests = RequestsAfterStartup(fixture);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v0/files/stat");
}

TEST_F(FilestoreRpcTest, GetPassesAFailedCheckOn) {
  HttpFixture fixture(RootOkAnd([](const RecordedRequest&) { return Answer::Json(404, "{}"); }));
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  Result<std::unique_ptr<File>> file = store->Get("x");
  ASSERT_FALSE(file);
  EXPECT_TRUE(IsFailedFileExistsCheck(file.error()));
  EXPECT_FALSE(file.error().Is(ErrFileNotFound()));
}

TEST_F(FilestoreRpcTest, FileReaderOpensAtTheFirstReadAndOnlyOnce) {
  HttpFixture fixture(StatOkAnd([](const RecordedRequest&) {
    return Answer{200, {{"Trailer", "X-Stream-Error"}}, "hello contents", true};
  }));
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);

  Result<std::unique_ptr<File>> file = store->Get("/docs/../a.txt");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ((*file)->Name, "/docs/../a.txt");
  EXPECT_EQ((*file)->AbsolutePath, "/vorlan-website/a.txt");
  EXPECT_EQ(RequestsAfterStartup(fixture).size(), 1u) << "Get sends files/stat only";

  Result<std::string> contents = ReadToEnd(*(*file)->Contents, 4);
  ASSERT_TRUE(contents) << contents.error().Message();
  EXPECT_EQ(*contents, "hello contents");
  // Reading on after the end gives the end again, without a new request.
  std::array<char, 8> more;
  Result<size_t> after = (*file)->Contents->Read(more);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrEOF()));

  const std::vector<RecordedRequest> requests = RequestsAfterStartup(fixture);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/api/v0/files/read");
  EXPECT_EQ(requests[1].query, "arg=%2Fvorlan-website%2Fa.txt");
  EXPECT_EQ(requests[1].body, "");
}

// Reads smaller than a chunk keep the rest of it; reads larger than a chunk fill up from many.
TEST_F(FilestoreRpcTest, FileReaderPassesALongBodyThroughInReadsOfAnySize) {
  std::string data;
  for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) {
    data += static_cast<char>((i * 131) ^ (i >> 9));
  }
  struct Case {
    size_t chunkBytes;  // 0: the body in one chunk
    size_t readBytes;
  };
  for (const Case c : {Case{0, 1000}, Case{4096, 1000}, Case{4096, 300 * 1024}, Case{7, 64 * 1024},
                       Case{100 * 1024, 256 * 1024 - 1}}) {
    HttpFixture fixture(StatOkAnd([&](const RecordedRequest&) {
      Answer answer{200, {}, data, true};
      answer.chunkBytes = c.chunkBytes;
      return answer;
    }));
    std::unique_ptr<Filestore> store = MakeStore(fixture);
    ASSERT_NE(store, nullptr);
    Result<std::unique_ptr<File>> file = store->Get("a");
    ASSERT_TRUE(file);

    Result<std::string> contents = ReadToEnd(*(*file)->Contents, c.readBytes);
    ASSERT_TRUE(contents) << contents.error().Message();
    EXPECT_EQ(contents->size(), data.size()) << c.chunkBytes << " " << c.readBytes;
    EXPECT_TRUE(*contents == data) << c.chunkBytes << " " << c.readBytes;
  }
}

TEST_F(FilestoreRpcTest, FileReaderCloseBeforeReadSendsNothing) {
  HttpFixture fixture([](const RecordedRequest&) { return StatOk(); });
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  Result<std::unique_ptr<File>> file = store->Get("a");
  ASSERT_TRUE(file);
  auto* contents = dynamic_cast<ReadCloser*>((*file)->Contents.get());
  ASSERT_NE(contents, nullptr);

  EXPECT_TRUE(contents->Close());
  EXPECT_TRUE(contents->Close());
  EXPECT_EQ(RequestsAfterStartup(fixture).size(), 1u);
}

TEST_F(FilestoreRpcTest, FileReaderRetriesAFailedOpening) {
  std::atomic<int> reads = 0;
  HttpFixture fixture(StatOkAnd([&](const RecordedRequest&) {
    return ++reads == 1 ? JsonError("/vorlan-website/a was not a file or raw bytes")
                        : Answer{200, {}, "abc"};
  }));
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  Result<std::unique_ptr<File>> file = store->Get("a");
  ASSERT_TRUE(file);

  std::array<char, 16> buffer;
  Result<size_t> first = (*file)->Contents->Read(buffer);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "files/read: /vorlan-website/a was not a file or raw bytes");
  Result<size_t> second = (*file)->Contents->Read(buffer);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(std::string(buffer.data(), *second), "abc");
  EXPECT_EQ(reads, 2);
}

TEST_F(FilestoreRpcTest, FileReaderAfterCloseFailsWithoutReopening) {
  HttpFixture fixture(StatOkAnd([](const RecordedRequest&) {
    return Answer{200, {}, std::string(100000, 'x'), true};
  }));
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  Result<std::unique_ptr<File>> file = store->Get("a");
  ASSERT_TRUE(file);
  auto& contents = dynamic_cast<ReadCloser&>(*(*file)->Contents);

  std::array<char, 10> buffer;
  ASSERT_TRUE(contents.Read(buffer));
  EXPECT_TRUE(contents.Close());
  Result<size_t> after = contents.Read(buffer);
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().Is(ErrEOF()));
  EXPECT_EQ(RequestsAfterStartup(fixture).size(), 2u);
}

TEST_F(FilestoreRpcTest, ReaderUsesAbsolutePathWhileSetUsesName) {
  HttpFixture fixture(StatOkAnd([](const RecordedRequest&) { return Answer{200, {}, "x"}; }));
  std::unique_ptr<Filestore> store = MakeStore(fixture);
  ASSERT_NE(store, nullptr);
  Result<std::unique_ptr<File>> got = store->Get("a");
  ASSERT_TRUE(got);
  File& file = **got;
  file.AbsolutePath = "/elsewhere/b";

  std::array<char, 4> buffer;
  ASSERT_TRUE(file.Contents->Read(buffer));
  ASSERT_TRUE(store->Delete(file));
  ASSERT_TRUE(store->Set(file));

  const std::vector<RecordedRequest> requests = RequestsAfterStartup(fixture);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].query, "arg=%2Felsewhere%2Fb");
  EXPECT_EQ(requests[2].query, "arg=%2Felsewhere%2Fb&force=true");
  EXPECT_EQ(requests[3].query, "arg=%2Fvorlan-website%2Fa&create=true&parents=true&truncate=true");
}

TEST_F(FilestoreRpcTest, StreamErrorTrailerReplacesTheEnd) {
  for (const std::string trailer : {"", "failed to read block"}) {
    SCOPED_TRACE(trailer);
    HttpFixture fixture(StatOkAnd([&](const RecordedRequest&) {
      return Answer{200, {}, "abc", true, {{"X-Stream-Error", trailer}}};
    }));
    std::unique_ptr<Filestore> store = MakeStore(fixture);
    ASSERT_NE(store, nullptr);
    Result<std::unique_ptr<File>> file = store->Get("a");
    ASSERT_TRUE(file);

    std::array<char, 16> buffer;
    Result<size_t> data = (*file)->Contents->Read(buffer);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(buffer.data(), *data), "abc");
    Result<size_t> end = (*file)->Contents->Read(buffer);
    ASSERT_FALSE(end);
    if (trailer.empty()) {
      EXPECT_TRUE(end.error().Is(ErrEOF()));
    } else {
      EXPECT_EQ(end.error().Message(), trailer);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The per-call deadline

TEST_F(FilestoreRpcTest, DeadlineBoundsACallAndItsOpenStream) {
  // files/stat of "slow" never answers; files/read sends three bytes and then nothing.
  HttpFixture fixture([](const RecordedRequest& request) {
    if (request.path == "/api/v0/files/read") {
      return Answer{200, {}, "abc", true, {}, /*stall=*/true};
    }
    if (request.query.ends_with("slow")) {
      return Answer{200, {}, "", true, {}, /*stall=*/true};
    }
    return StatOk();
  });
  std::unique_ptr<Filestore> store = MakeStore(fixture, std::chrono::seconds(1));
  ASSERT_NE(store, nullptr);

  Result<bool> exists = store->Exists("slow");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsFailedFileExistsCheck(exists.error()));
  EXPECT_THAT(
      exists.error().Message(),
      ::testing::EndsWith("files/stat?arg=%2Fvorlan-website%2Fslow: deadline of 1 s passed"));

  Result<std::unique_ptr<File>> file = store->Get("a");
  ASSERT_TRUE(file);
  std::array<char, 16> buffer;
  Result<size_t> first = (*file)->Contents->Read(buffer);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(std::string(buffer.data(), *first), "abc");
  Result<size_t> second = (*file)->Contents->Read(buffer);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(),
              ::testing::EndsWith("files/read?arg=%2Fvorlan-website%2Fa: deadline of 1 s passed"));
}

}  // namespace
}  // namespace mfs
