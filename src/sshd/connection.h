// One connection: key exchange, admission by public key, and its event loop, which carries the
// I/O of the connection's sessions.
#pragma once

#include <libssh/server.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "filestore/filestore.h"
#include "sshd/admission.h"
#include "sshd/handles.h"
#include "sshd/sshd.h"

namespace mfs {

// What every connection of the daemon serves from; it outlives them all.
struct ConnectionSetup {
  const AuthorizedKeysMap& keys;
  const SessionServices& services;
  ConnectionLimits limits;
  StartupLimiter& startups;
  LoginSlot& login;
};

// An accepted connection with its libssh session, not yet served.
struct AcceptedConnection {
  SshSessionOwner session;
  // A second reference to the socket, so that it can be closed gently after libssh let it go.
  UniqueFd lingering;
  // The client's address, counted by the StartupLimiter until the client logs in.
  std::string source;
};

// Hands the socket to a new libssh session under the server's configuration; on the accepting
// thread, since the configuration is shared.
Result<AcceptedConnection> AcceptConnection(UniqueFd fd, ssh_bind config, std::string source);

// Serves the connection to its end, then waits until its sessions' work has finished. The
// connection holds its place among those not logged in until it logs in, and the login slot from
// then until it ends.
void ServeConnection(AcceptedConnection connection, const ConnectionSetup& setup);

}  // namespace mfs
