/*
 * Brings up an SSH server and serves it on the calling thread: libssh is initialised, a fresh host
 * key goes through PEM into the bind configuration, the listening socket opens, and a loop then
 * accepts connections one after another. The socket opens last, so a key failure returns before a
 * client can connect. The loop has no normal exit: a failed accept ends it and becomes Listen's
 * result.
 */
#include "sshd.h"

#include <libssh/server.h>

#include <memory>
#include <string>
#include <utility>

#include "connection.h"
#include "listener.h"
#include "log.h"
#include "main.h"
#include "owners.h"
#include "session_reaper.h"

namespace mfs {

// ---- The daemon ----

Sshd::Sshd(AuthorizedKeysMap authorizedKeys, SessionServices services, ConnectionLimits limits)
    : authorizedKeys_(std::move(authorizedKeys)),
      services_(std::move(services)),
      limits_(limits),
      reaper_(std::make_unique<SessionReaper>()) {}

Sshd::~Sshd() = default;

Status Sshd::Listen(const std::string& address) {
  // The static runs ssh_init once per process; later calls see the same result, a failure
  // included.
  static const int initialised = ssh_init();
  if (initialised != SSH_OK) {
    return Fail("ssh: cannot initialise libssh");
  }
  SshBind config(ssh_bind_new());
  if (!config) {
    return Fail("ssh: cannot make the server configuration");
  }
  // The server reads no configuration file of its own, nor libssh's system-wide one.
  bool processConfig = false;
  ssh_bind_options_set(config.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);

  auto key = generatePrivateKey(fixed::kHostKeyBits);
  if (!key) {
    return Fail(key.error());
  }
  Log("Private Key generated");
  auto pem = encodePrivateKeyToPEM(*key);
  if (!pem) {
    return Fail(pem.error());
  }
  ssh_key parsed = nullptr;
  if (ssh_pki_import_privkey_base64(pem->c_str(), nullptr, nullptr, nullptr, &parsed) != SSH_OK) {
    return Fail(Error::Wrap("Failed to parse private key", Error("ssh: no key found")));
  }
  // Frees the key if the import fails; after a successful import it must be released, or it would
  // be freed twice.
  SshKey hostKey(parsed);
  // The configuration takes the key over.
  if (ssh_bind_options_set(config.get(), SSH_BIND_OPTIONS_IMPORT_KEY, hostKey.get()) != SSH_OK) {
    return Fail(Error::Wrap("Failed to parse private key", Error(ssh_get_error(config.get()))));
  }
  (void)hostKey.release();

  auto listener = ListenTcp(address);
  if (!listener) {
    return Fail(listener.error());
  }
  // Both handles are borrowed; their owners here outlive the loop.
  return HandleRequests(listener->Get(), config.get());
}

Status Sshd::HandleRequests(int listenFd, ssh_bind config) {
  for (;;) {
    auto connection = AcceptNext(listenFd, reaper_->WakeFd(), [this] { reaper_->ReapFinished(); });
    if (!connection) {
      return Fail(connection.error());
    }
    ServeConnection(std::move(*connection), {config, authorizedKeys_, services_, limits_},
                    *reaper_);
    reaper_->ReapFinished();
  }
}

}  // namespace mfs
