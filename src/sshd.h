// The SSH daemon: listening, public-key admission, one connection at a time, session channels
// with their requests, and each session's command loop.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "error.h"
#include "filestore.h"

namespace mfs {

// Public keys by their SSH wire encoding.
using AuthorizedKeysMap = std::map<std::string, bool>;

class Sshd {
 public:
  Sshd(AuthorizedKeysMap authorizedKeys, std::shared_ptr<Filestore> filestore);
  // Makes the host key, listens on `address` ("host:port") and serves; returns only on failure.
  Status Listen(const std::string& address);

 private:
  AuthorizedKeysMap authorizedKeys_;
  std::shared_ptr<Filestore> filestore_;
};

}  // namespace mfs
