// Files in the mutable file tree (MFS) of an IPFS daemon, below one root folder, reached
// through the daemon's HTTP RPC API.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mfs {

// A readable byte stream: Read fills a prefix of the buffer and returns how many bytes it put
// there (at least one), or an error; the end of the stream is ErrEOF().
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

struct File {
  std::string Name;
  std::string AbsolutePath;
  std::unique_ptr<Reader> Contents;
};

class Filestore {
 public:
  virtual ~Filestore() = default;
  virtual Status Delete(const File& file) = 0;
  virtual Result<bool> Exists(const std::string& name) = 0;
  virtual Result<std::unique_ptr<File>> Get(const std::string& name) = 0;
  virtual Status Set(File& file) = 0;
};

// "File not found": the one value that Get returns for an absent name.
const Error& ErrFileNotFound();

// "Failed to determine whether file exists" wrapping the cause; IsFailedFileExistsCheck tells it.
Error ErrFailedFileExistsCheck(std::optional<Error> parent);
bool IsFailedFileExistsCheck(const Error& error);

// "the IPFS daemon does not answer at HOST:PORT: REASON": no daemon listens at the address.
// UnreachableDaemon gives that error back when `error` is or wraps one, for the terminal.
Error ErrDaemonUnreachable(std::string_view address, std::string_view reason);
std::optional<Error> UnreachableDaemon(const Error& error);

// The daemon's HTTP RPC client (filestore/ipfsclient.h).
class IpfsClient;

// The error that the daemon's answer with status 400 or more stands for: "command: message", with
// "code: " before the message when the answer's code is not 0. The message comes from the body as
// its content type says (text/plain, or a JSON object with Message and Code); 404 is "command not
// found". Writes a warning line for a body it cannot decode.
Error ErrorFromAnswer(std::string_view command, long status, std::string_view contentType,
                      const std::string& body);

// Makes the store for `rootDir` and the root folder itself when it is missing.
Result<std::unique_ptr<Filestore>> NewIPFSFilestore(std::shared_ptr<IpfsClient> ipfs,
                                                    std::string rootDir);

// The RPC client for the daemon at `address` ("host:port"); every call gets `deadline`.
std::shared_ptr<IpfsClient> NewIpfsClient(std::string address, std::chrono::seconds deadline);

}  // namespace mfs
