// The listening socket and the accepting of connections.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "sshd/handles.h"

namespace mfs {

// A listening TCP socket on "host:port"; every local address ("0.0.0.0" or an empty host) is one
// socket that takes IPv4 and, where the system has IPv6, IPv6 too.
Result<UniqueFd> ListenTcp(const std::string& address);

struct AcceptedSocket {
  UniqueFd fd;
  std::string source;  // the client's address, without the port
};

// Waits for the next connection; transient failures are logged and retried after a pause that
// grows up to a limit. While waiting, `onWake` runs whenever `wakeFd` becomes readable.
Result<AcceptedSocket> AcceptNext(int listenFd, int wakeFd, const std::function<void()>& onWake);

// Nagle off, so that echo and prompts leave at once; keep-alive on, so that a vanished client's
// connection ends.
void TuneAcceptedSocket(int fd);

}  // namespace mfs
