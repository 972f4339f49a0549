#include "filestore/ipfsclient.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "filestore/call_address.h"
#include "filestore/curl_transfer.h"
#include "filestore/daemon_answer.h"
#include "filestore/http_call.h"
#include "filestore/multipart_body.h"

namespace mfs {

namespace {

// The commands that only read: sending one of them twice does no harm.
constexpr std::string_view kReadingCommands[] = {"files/stat", "files/ls", "files/read", "ls",
                                                 "version"};

bool OnlyReads(std::string_view command) {
  return std::ranges::find(kReadingCommands, command) != std::end(kReadingCommands);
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

void IpfsClient::ForgetThreadConnections() {
  Transfer::DropIdle();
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

Status IpfsClient::UploadPart(std::string_view command, QueryPairs query, Reader* contents,
                              std::string_view fileName, std::string_view contentType) const {
  MultipartBody body(contents, RandomBoundary(), /*endOnFailure=*/true, fileName, contentType);
  Status sent = Run(command, std::move(query), &body);
  if (body.contentsError()) {
    return Fail(*body.contentsError());
  }
  return sent;
}

Result<std::string> IpfsClient::UploadForAnswer(std::string_view command, QueryPairs query,
                                                Reader* contents, std::string_view fileName) const {
  MultipartBody body(contents, RandomBoundary(), false, fileName);
  Result<std::unique_ptr<HttpCall>> call = Send(command, std::move(query), &body);
  std::string answer;
  Status read = call ? (*call)->ReadRest(&answer) : Status(Fail(call.error()));
  if (body.contentsError()) {
    return Fail(*body.contentsError());
  }
  if (read) {
    read = StreamFailure(command, **call, answer);
  }
  if (!read) {
    return Fail(read.error());
  }
  return answer;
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
