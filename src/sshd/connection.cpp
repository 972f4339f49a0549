#include "sshd/connection.h"

#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/descriptors.h"
#include "base/fixed.h"
#include "base/log.h"
#include "sshd/channel.h"
#include "sshd/command_session.h"
#include "sshd/file_mode_session.h"
#include "sshd/listener.h"
#include "sshd/master_poller.h"
#include "sshd/prelogin_log.h"
#include "sshd/pty_session.h"
#include "sshd/scp_session.h"
#include "sshd/session_reaper.h"
#include "sshd/sftp_session.h"

namespace mfs {
namespace {

// Acknowledges what the client sent now instead of after the kernel's delay (some 40 ms). A client
// with Nagle's algorithm on (OpenSSH before it has a terminal, paramiko, libssh's default) holds
// its next small packet until the last one is acknowledged, and the server often has nothing to
// send that would carry the acknowledgement. The kernel drops the setting again by itself, so it
// is renewed after every read.
void AcknowledgeAtOnce(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

std::string MethodName(int method) {
  switch (method) {
    case SSH_AUTH_METHOD_PASSWORD:
      return "password";
    case SSH_AUTH_METHOD_HOSTBASED:
      return "hostbased";
    case SSH_AUTH_METHOD_INTERACTIVE:
      return "keyboard-interactive";
    case SSH_AUTH_METHOD_GSSAPI_MIC:
      return "gssapi-with-mic";
    default:
      return "this";
  }
}

std::string ChannelRequestName(int subtype) {
  switch (subtype) {
    case SSH_CHANNEL_REQUEST_PTY:
      return "pty-req";
    case SSH_CHANNEL_REQUEST_EXEC:
      return "exec";
    case SSH_CHANNEL_REQUEST_SHELL:
      return "shell";
    case SSH_CHANNEL_REQUEST_ENV:
      return "env";
    case SSH_CHANNEL_REQUEST_SUBSYSTEM:
      return "subsystem";
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      return "window-change";
    case SSH_CHANNEL_REQUEST_X11:
      return "x11-req";
    default:
      // libssh hands on requests of other types without their name.
      return "unknown";
  }
}

std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string text = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    text += i == 0 ? "" : ", ";
    text += errors[i];
  }
  return text + "]";
}

class Connection {
 public:
  Connection(const ConnectionSetup& setup, const std::string& source, SessionReaper& reaper,
             ssh_session session)
      : keys_(setup.keys),
        services_(setup.services),
        limits_(setup.limits),
        startups_(setup.startups),
        login_(setup.login),
        source_(source),
        reaper_(reaper),
        session_(session) {
    ssh_callbacks_init(&serverCallbacks_);
    serverCallbacks_.userdata = this;
    serverCallbacks_.auth_pubkey_function = &Connection::OnAuthPubkey;
    serverCallbacks_.channel_open_request_session_function = &Connection::OnChannelOpenSession;
    ssh_set_server_callbacks(session_, &serverCallbacks_);
    ssh_set_message_callback(session_, &Connection::OnMessage, this);
    ssh_callbacks_init(&sessionCallbacks_);
    sessionCallbacks_.userdata = this;
    sessionCallbacks_.global_request_function = &Connection::OnGlobalRequest;
    ssh_set_callbacks(session_, &sessionCallbacks_);
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
  }
  ~Connection() {
    LeaveStartups();
    if (holdsLogin_) {
      login_.Release();
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Serve() {
    const auto deadline = std::chrono::steady_clock::now() + fixed::kHandshakeTimeout;
    long timeoutSeconds = fixed::kHandshakeTimeout.count();
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    const int exchanged = ExchangeKeys(deadline);
    if (exchanged != SSH_OK) {
      LogBeforeLogin("failed to handshake: " + (exchanged == SSH_AGAIN
                                                    ? TimeoutText("key exchange")
                                                    : std::string(ssh_get_error(session_))));
      return;
    }
    event_.reset(ssh_event_new());
    if (!event_ || ssh_event_add_session(event_.get(), session_) != SSH_OK ||
        ssh_event_add_fd(event_.get(), reaper_.WakeFd(), POLLIN, &Connection::OnWake, this) !=
            SSH_OK) {
      Log("failed to handshake: cannot poll the connection");
      return;
    }
    masters_.PollWith(event_.get(), &Connection::OnMasters, this);
    const bool timedOut = RunEventLoop(deadline);
    if (!admitted_) {
      LogBeforeLogin("failed to handshake: " + HandshakeError(timedOut));
    }
    EndSessions();
    if (tooManyFailures_) {
      ssh_session_set_disconnect_message(session_,
                                         std::string(fixed::kTooManyAuthFailures).c_str());
    } else if (!gaveUp_.empty()) {
      ssh_session_set_disconnect_message(session_, gaveUp_.c_str());
    }
    PrepareDisconnect();
    ssh_event_remove_fd(event_.get(), reaper_.WakeFd());
    masters_.StopPolling();
    ssh_event_remove_session(event_.get(), session_);
    event_.reset();
  }

 private:
  bool Connected() const {
    return ssh_is_connected(session_) != 0 &&
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  // The key exchange, step by step on the non-blocking session, so that what the client sent is
  // acknowledged at once after each step. SSH_AGAIN when the deadline passed first.
  int ExchangeKeys(std::chrono::steady_clock::time_point deadline) {
    ssh_set_blocking(session_, 0);
    const int fd = ssh_get_fd(session_);
    for (;;) {
      const int exchanged = ssh_handle_key_exchange(session_);
      AcknowledgeAtOnce(fd);
      if (exchanged != SSH_AGAIN) {
        return exchanged;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return SSH_AGAIN;
      }
      const bool writing = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
      pollfd socket{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      if (::poll(&socket, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return SSH_ERROR;
      }
    }
  }

  // Returns whether the authentication deadline ended it.
  bool RunEventLoop(std::chrono::steady_clock::time_point deadline) {
    while (Connected()) {
      int timeout = -1;
      if (!admitted_) {
        if (tooManyFailures_ || !gaveUp_.empty()) {
          return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return true;
        }
        timeout = static_cast<int>(left.count());
      }
      if (masters_.HasReady()) {
        timeout = 0;
      }
      if (ssh_event_dopoll(event_.get(), timeout) == SSH_ERROR && errno != EINTR) {
        break;
      }
      // A session's thread wakes the loop once for each change it makes after the loop took
      // its queue: the wakes are taken first, so one written while the sessions settle polls
      // again at once.
      const bool woken = std::exchange(woken_, false);
      if (woken) {
        reaper_.TakeWakes();
      }
      AcknowledgeAtOnce(ssh_get_fd(session_));
      ServeReadyMasters();
      SettleSessions();
      if (woken) {
        reaper_.ReapFinished();
      }
    }
    return false;
  }

  // The sessions whose master was found ready, each once; those noted again meanwhile (libssh's
  // writes poll the event) wait for the next round.
  void ServeReadyMasters() {
    for (size_t left = sessions_.size(); left > 0; --left) {
      const auto ready = masters_.TakeReady();
      if (!ready) {
        return;
      }
      ready->session->OnMasterReady(ready->revents);
    }
  }

  // libssh writes its disconnect message only when it has seen the socket writable since its last
  // write, and closes the socket right after. Waiting for that through the event loop would also
  // read and answer what the client sends meanwhile (a client refused too often would get further
  // refusals instead of the disconnect), so the socket's writability is awaited here, without
  // reading, and handed to libssh.
  void PrepareDisconnect() {
    if (!Connected()) {
      return;
    }
    pollfd socket{ssh_get_fd(session_), POLLOUT, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(fixed::kCloseLinger);
    if (::poll(&socket, 1, static_cast<int>(wait.count())) == 1 && (socket.revents & POLLOUT)) {
      ssh_set_fd_towrite(session_);
    }
  }

  // By index: a session accepted while libssh flushes inside this loop joins the end of the list.
  void SettleSessions() {
    for (size_t i = 0; i < sessions_.size(); ++i) {
      sessions_[i]->Settle();
      if (sessions_[i]->Ended()) {
        reaper_.Adopt(std::move(sessions_[i]));
      }
    }
    std::erase(sessions_, nullptr);
  }

  void EndSessions() {
    const bool connected = Connected();
    for (size_t i = 0; i < sessions_.size(); ++i) {
      sessions_[i]->End(connected);
      reaper_.Adopt(std::move(sessions_[i]));
    }
    sessions_.clear();
  }

  static std::string TimeoutText(std::string_view phase) {
    return "ssh: " + std::string(phase) + " not completed within " +
           std::to_string(fixed::kHandshakeTimeout.count()) + "s";
  }

  std::string HandshakeError(bool timedOut) const {
    if (tooManyFailures_) {
      return "ssh: disconnect, reason 2: " + std::string(fixed::kTooManyAuthFailures);
    }
    if (!gaveUp_.empty()) {
      return "ssh: " + gaveUp_;
    }
    if (timedOut) {
      return TimeoutText("authentication");
    }
    if (!failures_.empty()) {
      return JoinErrors(failures_);
    }
    const std::string error = ssh_get_error(session_);
    return error.empty() ? "EOF" : error;
  }

  // A failed attempt; "none" counts only once something else has failed. The texts are kept for
  // the log line up to a few, which is all the line can show.
  void RecordFailure(std::string text, bool isNone) {
    if (failures_.size() < kKeptFailures) {
      failures_.push_back(std::move(text));
    }
    if (isNone && countedFailures_ == 0) {
      return;
    }
    if (++countedFailures_ >= fixed::kMaxAuthFailures) {
      tooManyFailures_ = true;
    }
  }

  int AuthenticatePublicKey(const char* user, ssh_key key, char signatureState) {
    if (admitted_ || tooManyFailures_) {
      return SSH_AUTH_DENIED;
    }
    auto wire = PublicKeyWire(key);
    if (!wire) {
      RecordFailure(wire.error().Message(), false);
      return SSH_AUTH_DENIED;
    }
    auto permissions = PublicKeyCallback(keys_, user, *wire);
    if (!permissions) {
      RecordFailure(permissions.error().Message(), false);
      return SSH_AUTH_DENIED;
    }
    // A key offered without a signature is only a question: "acceptable" logs nobody in.
    if (signatureState == SSH_PUBLICKEY_STATE_NONE) {
      return SSH_AUTH_SUCCESS;
    }
    if (signatureState != SSH_PUBLICKEY_STATE_VALID) {
      RecordFailure("ssh: invalid signature for public key of " + Quote(user), false);
      return SSH_AUTH_DENIED;
    }
    const std::string& fingerprint = permissions->Extensions["pubkey-fp"];
    LeaveStartups();
    if (!login_.TryTake() && !WaitForLoginPlace(fingerprint)) {
      return SSH_AUTH_DENIED;
    }
    holdsLogin_ = true;
    admitted_ = true;
    Log("logged in with key " + fingerprint);
    return SSH_AUTH_SUCCESS;
  }

  // The answer waits, and with it this connection's thread, until a client logged in before has
  // gone. The default mode waits without a word for as long as it takes; the file mode tells the
  // client first and gives up after a while, with the reason as the disconnect message.
  bool WaitForLoginPlace(const std::string& fingerprint) {
    if (!services_.FileMode()) {
      Log("key " + fingerprint + " waits for the client logged in before it to leave");
      login_.Take();
      return true;
    }
    const std::string places = std::to_string(login_.Capacity());
    Log("key " + fingerprint + " waits for one of the " + places + " logged-in clients to leave");
    Tell("mfs-sshd: the server serves at most " + places +
         " logged-in clients at once and all are taken; waiting up to " +
         std::to_string(fixed::kLoginPlaceWait.count()) + " s for one to leave\n");
    if (login_.TakeWithin(fixed::kLoginPlaceWait)) {
      return true;
    }
    gaveUp_ = "the server is busy: " + places + " clients stayed logged in for " +
              std::to_string(fixed::kLoginPlaceWait.count()) + " s";
    Log("key " + fingerprint + " gave up waiting: " + gaveUp_);
    return false;
  }

  // A line on the client's terminal while it authenticates (an SSH banner).
  void Tell(const std::string& text) {
    ssh_string banner = ssh_string_from_char(text.c_str());
    if (banner != nullptr) {
      (void)ssh_send_issue_banner(session_, banner);
      ssh_string_free(banner);
    }
    ssh_blocking_flush(session_, 1000);
  }

  void LeaveStartups() {
    if (!leftStartups_) {
      leftStartups_ = true;
      startups_.Leave(source_);
    }
  }

  // A session channel, while the connection is admitted and below its session limit; libssh
  // refuses the channel open otherwise.
  ssh_channel OpenSession() {
    if (!admitted_) {
      return nullptr;
    }
    if (sessions_.size() >= limits_.maxSessions) {
      Log("Could not accept channel: the connection has " + std::to_string(sessions_.size()) +
          " sessions open, the most it may");
      return nullptr;
    }
    // In the file mode a connection's further sessions (a terminal pair each) stay out of the
    // descriptors kept for other logins; its first one is such a login.
    if (services_.files != nullptr && !sessions_.empty()) {
      if (Status kept = KeepDescriptorReserve(); !kept) {
        Log("Could not accept channel: " + kept.error().Message());
        return nullptr;
      }
    }
    ssh_channel channel = ssh_channel_new(session_);
    if (channel == nullptr) {
      Log("Could not accept channel: " + std::string(ssh_get_error(session_)));
      return nullptr;
    }
    sessions_.push_back(
        std::make_unique<SessionChannel>(channel, NewSessionKind(), channelsOpened_++));
    return channel;
  }

  // A terminal session; in the file mode, the client's shell, "sftp" subsystem or scp exec
  // request decides.
  std::unique_ptr<SessionKind> NewSessionKind() {
    auto terminal = std::make_unique<PtySession>(masters_, services_, reaper_.WakeFd());
    if (!services_.FileMode()) {
      return terminal;
    }
    return std::make_unique<FileModeSession>(
        std::move(terminal),
        [this](std::string_view name) -> std::unique_ptr<SessionKind> {
          if (name != "sftp") {
            return nullptr;
          }
          return std::make_unique<SftpSession>(services_.files, services_.bounds, services_.commits,
                                               reaper_.WakeFd());
        },
        [this](std::string_view command) -> std::unique_ptr<SessionKind> {
          if (ScpSession::Serves(command)) {
            return std::make_unique<ScpSession>(services_.files, services_.commits,
                                                std::string(command), reaper_.WakeFd());
          }
          return std::make_unique<CommandSession>(services_.files, services_.bounds,
                                                  services_.commits, std::string(command),
                                                  reaper_.WakeFd());
        });
  }

  // Everything libssh has no callback for: other authentication methods, other channel
  // requests, global requests and other channel types. Returning 1 lets libssh give its
  // default answer, which is a refusal (or the service accept).
  int HandleMessage(ssh_message message) {
    switch (ssh_message_type(message)) {
      case SSH_REQUEST_AUTH: {
        const int method = ssh_message_subtype(message);
        if (method == SSH_AUTH_METHOD_NONE) {
          RecordFailure("ssh: no auth passed yet", true);
        } else {
          RecordFailure("ssh: " + MethodName(method) + " authentication is not configured", false);
        }
        return 1;
      }
      case SSH_REQUEST_CHANNEL:
        LogRequest(ChannelRequestName(ssh_message_subtype(message)));
        return 1;
      default:
        return 1;
    }
  }

  static Connection& Self(void* userdata) { return *static_cast<Connection*>(userdata); }
  static int OnAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state,
                          void* userdata) {
    return Self(userdata).AuthenticatePublicKey(user, key, state);
  }
  static ssh_channel OnChannelOpenSession(ssh_session, void* userdata) {
    return Self(userdata).OpenSession();
  }
  static int OnMessage(ssh_session, ssh_message message, void* userdata) {
    return Self(userdata).HandleMessage(message);
  }
  // Without this callback libssh answers keepalive@openssh.com with success by itself; so every
  // global request that wants a reply gets failure.
  static void OnGlobalRequest(ssh_session, ssh_message message, void*) {
    (void)ssh_message_reply_default(message);
  }
  static int OnWake(socket_t, int, void* userdata) {
    Self(userdata).woken_ = true;
    return 0;
  }
  static int OnMasters(socket_t, int, void* userdata) {
    Self(userdata).masters_.Collect();
    return 0;
  }

  const AuthorizedKeysMap& keys_;
  SessionServices services_;
  const ConnectionLimits limits_;
  StartupLimiter& startups_;
  LoginSlot& login_;
  const std::string& source_;
  bool leftStartups_ = false;
  bool holdsLogin_ = false;
  SessionReaper& reaper_;
  ssh_session session_;
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_callbacks_struct sessionCallbacks_{};
  // Declared before the sessions, which refer to it, and the event, which polls it.
  MasterPoller masters_;
  SshEvent event_;
  bool woken_ = false;

  static constexpr size_t kKeptFailures = 32;
  std::vector<std::string> failures_;
  int countedFailures_ = 0;
  bool tooManyFailures_ = false;
  std::string gaveUp_;  // why the wait for a login place ended without one
  bool admitted_ = false;
  std::vector<std::unique_ptr<SessionChannel>> sessions_;
  int channelsOpened_ = 0;
};

// Ends the connection with a FIN rather than a reset: closing a socket that still holds unread
// input (a client's next request, sent before our disconnect message reached it) makes the kernel
// reset the connection, and the client then loses the disconnect message with its reason. So
// the sending side is shut first and what the client still sends is read and dropped until it
// closes too, for a short while at most.
void CloseGently(UniqueFd socket) {
  if (socket.Get() < 0 || ::shutdown(socket.Get(), SHUT_WR) != 0) {
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + fixed::kCloseLinger;
  std::array<char, 4096> discard;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{socket.Get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
        ::read(socket.Get(), discard.data(), discard.size()) <= 0) {
      return;
    }
  }
}

}  // namespace

Result<AcceptedConnection> AcceptConnection(UniqueFd fd, ssh_bind config, std::string source) {
  TuneAcceptedSocket(fd.Get());
  SshSessionOwner session(ssh_new());
  if (!session) {
    return Fail("cannot make an SSH session");
  }
  if (ssh_bind_accept_fd(config, session.get(), fd.Get()) != SSH_OK) {
    if (ssh_get_fd(session.get()) == fd.Get()) {
      fd.Release();
    }
    return Fail(ssh_get_error(config));
  }
  // The session owns the socket now.
  UniqueFd lingering(::dup(fd.Release()));
  return AcceptedConnection{std::move(session), std::move(lingering), std::move(source)};
}

void ServeConnection(AcceptedConnection connection, const ConnectionSetup& setup) {
  SessionReaper reaper;
  Connection(setup, connection.source, reaper, connection.session.get()).Serve();
  connection.session.reset();  // Sends the disconnect message and drops libssh's reference.
  CloseGently(std::move(connection.lingering));
  reaper.WaitAll();
}

}  // namespace mfs
