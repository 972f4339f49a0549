// The daemon's HTTP RPC client: every call is a POST bounded by the client's deadline. A call that
// only reads goes over a connection that an earlier call of the same thread left open; one that
// changes anything opens its own, so that it is never sent twice. Immutable once made, so one
// client serves every thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "filestore/call_address.h"
#include "filestore/filestore.h"

namespace mfs {

class HttpCall;
class MultipartBody;

class IpfsClient {
 public:
  IpfsClient(std::string address, std::chrono::seconds deadline);

  // Sends the command and drops the answer body once it has been read to its end.
  Status Run(std::string_view command, QueryPairs query) const;
  // Sends the command and returns the whole answer body of a success answer.
  Result<std::string> Call(std::string_view command, QueryPairs query) const;
  // Sends the command and returns the answer body as a stream, read as the caller pulls it.
  Result<std::unique_ptr<ReadCloser>> Stream(std::string_view command, QueryPairs query) const;
  // What an upload does when its contents fail: break off the request, or end the body in good
  // form and wait for the daemon's answer, so that the daemon is done with the call when Upload
  // returns (the contents' error).
  enum class UploadFailure { kBreakOff, kEndTheBody };
  // Sends the command with `contents` as the one file of a multipart body, streamed to its end.
  Status Upload(std::string_view command, QueryPairs query, Reader* contents,
                UploadFailure onFailure = UploadFailure::kBreakOff) const;
  // The same with a part of the given file name and Content-Type, both fixed by the caller: `add`
  // stores a part of type application/symlink as a symbolic link to the part's text.
  Status UploadPart(std::string_view command, QueryPairs query, Reader* contents,
                    std::string_view fileName, std::string_view contentType) const;
  // As Upload, and returns the whole answer body of a success answer; `fileName` as UploadPart's
  // (`add` with `to-files` refuses a part without one).
  Result<std::string> UploadForAnswer(std::string_view command, QueryPairs query, Reader* contents,
                                      std::string_view fileName = "") const;

  // Closes the connections that the calling thread keeps open for its next calls: for a thread
  // that lives as long as the server and calls seldom, which need hold no descriptor meanwhile.
  static void ForgetThreadConnections();

  // files/stat: success means the path exists; the answer must be a JSON object.
  Status Stat(const std::string& path) const;
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path) const;
  // files/write creates missing folders and the file, and cuts off an older, longer version.
  Status Write(const std::string& path, Reader* contents) const;
  Status Mkdir(const std::string& path) const;
  Status Remove(const std::string& path) const;

 private:
  // Sends the command; returns the open call of a success answer, whose body is still unread.
  Result<std::unique_ptr<HttpCall>> Send(std::string_view command, QueryPairs query,
                                         MultipartBody* body = nullptr) const;
  Status Run(std::string_view command, QueryPairs query, MultipartBody* body) const;

  std::string base_;
  std::chrono::seconds deadline_;
  ProxySettings proxy_;
};

}  // namespace mfs
