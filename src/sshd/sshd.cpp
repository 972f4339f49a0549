#include "sshd/sshd.h"

#include <libssh/server.h>

#include <memory>
#include <string>
#include <utility>

#include "base/fixed.h"
#include "base/log.h"
#include "base/log_rate.h"
#include "sshd/admission.h"
#include "sshd/connection.h"
#include "sshd/connection_threads.h"
#include "sshd/handles.h"
#include "sshd/host_key.h"
#include "sshd/listener.h"
#include "sshd/prelogin_log.h"

namespace mfs {

// ---- The daemon ----

Sshd::Sshd(AuthorizedKeysMap authorizedKeys, SessionServices services, ConnectionLimits limits)
    : authorizedKeys_(std::move(authorizedKeys)),
      services_(std::move(services)),
      limits_(limits),
      startups_(std::make_unique<StartupLimiter>(StartupBounds{
          .begin = fixed::kStartupsBegin,
          .rate = fixed::kStartupsRate,
          .full = fixed::kStartupsFull,
          .perSource = fixed::kStartupsPerSource,
      })),
      login_(std::make_unique<LoginSlot>(limits.maxClients)),
      threads_(std::make_unique<ConnectionThreads>()) {}

Sshd::~Sshd() = default;

Status Sshd::Listen(const std::string& address) {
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
  return HandleRequests(listener->Get(), config.get());
}

Status Sshd::HandleRequests(int listenFd, ssh_bind config) {
  const ConnectionSetup setup{authorizedKeys_, services_, limits_, *startups_, *login_};
  for (;;) {
    auto accepted = AcceptNext(listenFd, threads_->WakeFd(), [this] { threads_->JoinFinished(); });
    if (!accepted) {
      return Fail(accepted.error());
    }
    const auto decision = startups_->Admit(accepted->source);
    if (!decision.admitted) {
      LogBeforeLogin("dropped connection from " + accepted->source + ": " + decision.reason);
      continue;
    }
    auto connection = AcceptConnection(std::move(accepted->fd), config, accepted->source);
    if (!connection) {
      startups_->Leave(accepted->source);
      LogBeforeLogin("failed to handshake: " + connection.error().Message());
      continue;
    }
    auto shared = std::make_shared<AcceptedConnection>(std::move(*connection));
    // In the file mode, every line a connection causes (on its own thread and its sessions')
    // takes from a rate of its own; the default mode logs every command, as it always has.
    auto rate = services_.FileMode() ? std::make_shared<LogRate>() : nullptr;
    auto started = threads_->Start([shared, setup, rate] {
      const LogRateScope scope(rate);
      ServeConnection(std::move(*shared), setup);
    });
    if (!started) {
      startups_->Leave(shared->source);
      Log("failed to handshake: " + started.error().Message());
    }
  }
}

}  // namespace mfs
