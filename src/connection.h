// One connection: key exchange, admission by public key, and its event loop, which carries the
// I/O of the connection's sessions.
#pragma once

#include <libssh/server.h>

#include <memory>

#include "filestore.h"
#include "owners.h"
#include "session_reaper.h"
#include "sshd.h"

namespace mfs {

// What every connection of the daemon serves from; it outlives them all.
struct ConnectionSetup {
  ssh_bind config;
  const AuthorizedKeysMap& keys;
  const SessionServices& services;
  ConnectionLimits limits;
};

// Serves the connection on `fd` to its end; ended sessions whose work goes on go to `reaper`.
void ServeConnection(UniqueFd fd, const ConnectionSetup& setup, SessionReaper& reaper);

}  // namespace mfs
