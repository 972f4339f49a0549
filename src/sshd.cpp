#include "sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include "handler.h"
#include "log.h"
#include "main.h"
#include "shell.h"

namespace mfs {
namespace {

// ---- Owners ----

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SshBindFree {
  void operator()(ssh_bind bind) const { ssh_bind_free(bind); }
};
struct SshSessionFree {
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
  }
};
struct SshEventFree {
  void operator()(ssh_event event) const { ssh_event_free(event); }
};
struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct SshCharFree {
  void operator()(char* text) const { ssh_string_free_char(text); }
};
using SshBind = std::unique_ptr<ssh_bind_struct, SshBindFree>;
using SshSessionOwner = std::unique_ptr<ssh_session_struct, SshSessionFree>;
using SshEvent = std::unique_ptr<ssh_event_struct, SshEventFree>;
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// ---- Wire helpers ----

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Digit(char c) {
  const size_t at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string EncodeBase64Unpadded(std::string_view bytes) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<uint8_t>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kBase64Alphabet[(bits >> count) & 0x3Fu];
    }
  }
  if (count > 0) {
    out += kBase64Alphabet[(bits << (6 - count)) & 0x3Fu];
  }
  return out;
}

uint32_t ReadU32(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// ---- Listening ----

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("address " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{host, std::string(address.substr(colon + 1))};
}

Result<UniqueFd> BoundSocket(const sockaddr* address, socklen_t length, bool dualStack,
                             const std::string& context) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) {
    return Fail(Error::FromErrno(context + ": socket", errno));
  }
  const int on = 1;
  const int off = 0;
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) {
    (void)::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.Get(), address, length) != 0) {
    return Fail(Error::FromErrno(context + ": bind", errno));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return Fail(Error::FromErrno(context + ": listen", errno));
  }
  return fd;
}

// Every local address ("0.0.0.0" or an empty host) is one socket that takes IPv4 and, where the
// system has IPv6, IPv6 too.
Result<UniqueFd> ListenAnyAddress(uint16_t port, const std::string& context) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(port);
  auto dual = BoundSocket(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true, context);
  if (dual || !dual.error().IsErrno(EAFNOSUPPORT)) {
    return dual;
  }
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  return BoundSocket(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false, context);
}

Result<UniqueFd> ListenTcp(const std::string& address) {
  const std::string context = "listen tcp " + address;
  auto parts = SplitHostPort(address);
  if (!parts) {
    return Fail(parts.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const bool anyAddress = parts->host.empty() || parts->host == "0.0.0.0";
  const char* host = anyAddress ? "0.0.0.0" : parts->host.c_str();
  const int rc = ::getaddrinfo(host, parts->port.c_str(), &hints, &found);
  if (rc != 0) {
    return Fail(context + ": " + ::gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  if (anyAddress && found->ai_family == AF_INET) {
    const auto* any = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    return ListenAnyAddress(ntohs(any->sin_port), context);
  }
  return BoundSocket(found->ai_addr, found->ai_addrlen, false, context);
}

// Nagle off, so that echo and prompts leave at once; keep-alive on, so that a vanished client's
// connection ends.
void TuneAcceptedSocket(int fd) {
  const int on = 1;
  const int period = static_cast<int>(fixed::kKeepAlivePeriod.count());
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Acknowledges what the client sent now instead of after the kernel's delay (some 40 ms). A client
// with Nagle's algorithm on (OpenSSH before it has a terminal, paramiko, libssh's default) holds
// its next small packet until the last one is acknowledged, and the server often has nothing to
// send that would carry the acknowledgement. The kernel drops the setting again by itself, so it
// is renewed after every read.
void AcknowledgeAtOnce(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Errors after which accept(2) can succeed again: out of descriptors or memory for now, or a
// connection that went away before it was taken.
bool IsTransientAcceptError(int errnum) {
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

void DrainEventFd(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

// ---- A session's command-loop thread ----

// A joinable thread with a small stack; joined when the owner goes.
class SessionThread {
 public:
  SessionThread() = default;
  ~SessionThread() { Join(); }
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;

  Status Start(std::function<void()> body, size_t stackBytes) {
    body_ = std::move(body);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, &SessionThread::Run, this);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
      return Fail(Error::FromErrno("pthread_create", rc));
    }
    thread_ = thread;
    return {};
  }
  bool Started() const { return thread_.has_value(); }
  void Join() {
    if (thread_) {
      pthread_join(*thread_, nullptr);
      thread_.reset();
    }
  }

 private:
  static void* Run(void* self) {
    static_cast<SessionThread*>(self)->body_();
    return nullptr;
  }

  std::function<void()> body_;
  std::optional<pthread_t> thread_;
};

void LogRequest(std::string_view type) {
  Log("received request of type \"" + std::string(type) + "\"");
}

}  // namespace

class SshSession;

// ---- The masters of a connection's sessions ----

// The pty masters of one connection's sessions in one epoll set, which the event loop polls as a
// single descriptor, so that a round of the loop costs the same with one session as with
// hundreds. Its callback only notes which sessions are ready; they are served after the round,
// outside libssh: a libssh write flushes by polling the whole event again, which would otherwise
// run one session's copy inside another's. The set is made with the first master, so that a
// connection without a terminal holds no descriptor for it.
class MasterPoller {
 public:
  struct Ready {
    SshSession* session;
    short revents;
  };

  // The event that polls the set, and the callback it runs when a master is ready.
  void PollWith(ssh_event event, ssh_event_callback callback, void* userdata) {
    event_ = event;
    callback_ = callback;
    userdata_ = userdata;
  }
  // Takes the set out of the event, before the event goes.
  void StopPolling() {
    if (event_ != nullptr && epoll_.Get() >= 0) {
      ssh_event_remove_fd(event_, epoll_.Get());
    }
    event_ = nullptr;
  }

  // Polls `fd` for `events` (POLLIN, POLLOUT) on behalf of `session`; `added` tells whether the
  // descriptor is in the set already.
  bool Watch(int fd, short events, bool added, SshSession* session) {
    if (!Open()) {
      return false;
    }
    epoll_event event{};
    event.events = static_cast<uint32_t>(events);
    event.data.ptr = session;
    return ::epoll_ctl(epoll_.Get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // Stops polling `fd` and drops what was noted for `session`.
  void Forget(int fd, const SshSession* session) {
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    std::erase_if(ready_, [&](const Ready& ready) { return ready.session == session; });
  }

  // Notes the sessions whose master is ready; epoll's bits are poll's on Linux.
  void Collect() {
    std::array<epoll_event, 64> events;
    const int n = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) {
      auto* session = static_cast<SshSession*>(events[i].data.ptr);
      const auto revents = static_cast<short>(events[i].events);
      auto found = std::ranges::find(ready_, session, &Ready::session);
      if (found == ready_.end()) {
        ready_.push_back({session, revents});
      } else {
        found->revents = static_cast<short>(found->revents | revents);
      }
    }
  }

  bool HasReady() const { return !ready_.empty(); }
  std::optional<Ready> TakeReady() {
    if (ready_.empty()) {
      return std::nullopt;
    }
    const Ready ready = ready_.front();
    ready_.pop_front();
    return ready;
  }

 private:
  bool Open() {
    if (epoll_.Get() >= 0) {
      return true;
    }
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll.Get() < 0 || event_ == nullptr ||
        ssh_event_add_fd(event_, epoll.Get(), POLLIN, callback_, userdata_) != SSH_OK) {
      return false;
    }
    epoll_ = std::move(epoll);
    return true;
  }

  ssh_event event_ = nullptr;
  ssh_event_callback callback_ = nullptr;
  void* userdata_ = nullptr;
  UniqueFd epoll_;
  std::deque<Ready> ready_;
};

// ---- One session channel ----

// A session channel and its Shell. The libssh side (callbacks, channel, the master end in the
// poll set) lives on the connection's event loop; the command loop runs on a thread of its own
// and touches only the Shell and the store.
class SshSession {
 public:
  SshSession(ssh_channel channel, MasterPoller& masters, std::shared_ptr<Filestore> filestore,
             int wakeFd)
      : filestore_(std::move(filestore)),
        shell_(std::string(fixed::kPrompt)),
        channel_(channel),
        masters_(masters),
        wakeFd_(wakeFd) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &SshSession::OnData;
    callbacks_.channel_eof_function = &SshSession::OnEof;
    callbacks_.channel_close_function = &SshSession::OnClose;
    callbacks_.channel_signal_function = &SshSession::OnSignal;
    callbacks_.channel_exit_status_function = &SshSession::OnExitStatus;
    callbacks_.channel_exit_signal_function = &SshSession::OnExitSignal;
    callbacks_.channel_pty_request_function = &SshSession::OnPtyRequest;
    callbacks_.channel_shell_request_function = &SshSession::OnShellRequest;
    callbacks_.channel_auth_agent_req_function = &SshSession::OnAuthAgentRequest;
    callbacks_.channel_pty_window_change_function = &SshSession::OnWindowChange;
    callbacks_.channel_exec_request_function = &SshSession::OnExecRequest;
    callbacks_.channel_env_request_function = &SshSession::OnEnvRequest;
    callbacks_.channel_subsystem_request_function = &SshSession::OnSubsystemRequest;
    callbacks_.channel_write_wontblock_function = &SshSession::OnWriteWontBlock;
    ssh_set_channel_callbacks(channel_, &callbacks_);
  }
  // The connection ends every session before libssh's session goes; this is only the owner's
  // last word on the channel.
  ~SshSession() { End(false); }
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  // After every round of the event loop: start the shell once, end the session when one of its
  // directions has ended, and poll the master for what the copy directions need now.
  void Settle() {
    if (ended_) {
      return;
    }
    if (!started_) {
      started_ = true;
      RunShell();
      if (ended_) {
        return;
      }
    }
    if (closeReceived_ || failed_ || masterEnded_ || (eofReceived_ && !InputPending())) {
      End(true);
      return;
    }
    UpdatePollInterest();
  }

  // Ends the session: the master leaves the poll set and is closed (which hangs up the pair and
  // wakes the command loop), and the channel is closed and handed back to libssh.
  void End(bool sendClose) {
    if (ended_) {
      return;
    }
    ended_ = true;
    Unregister();
    if (attached_) {
      shell_.ClosePty();
    }
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    if (sendClose) {
      ssh_channel_close(channel_);
    }
    ssh_channel_free(channel_);
    channel_ = nullptr;
  }

  bool Ended() const { return ended_; }
  bool LoopFinished() const { return !thread_.Started() || loopDone_.load(); }

  // What the master was found ready for (poll's bits): the copy directions that can move now.
  void OnMasterReady(short revents) {
    if (ended_) {
      return;
    }
    const bool hangup = (revents & (POLLHUP | POLLERR)) != 0;
    if ((revents & POLLOUT) != 0) {
      PumpInput();
    }
    if ((revents & POLLIN) != 0 || (hangup && (registered_ & POLLIN) != 0)) {
      PumpOutput();
    } else if (hangup) {
      // The slave is gone while the client's window is full: nobody reads input any more.
      hangupSeen_ = true;
    }
  }

 private:
  static constexpr size_t kChunk = 16 * 1024;

  static SshSession& Self(void* userdata) { return *static_cast<SshSession*>(userdata); }

  // Session start: the terminal pair with its first prompt, then the command loop.
  void RunShell() {
    if (auto attached = shell_.Attach(); !attached) {
      Log("Failed to attach the terminal: " + attached.error().Message());
      End(true);
      return;
    }
    attached_ = true;
    auto started = thread_.Start([this] { CommandLoopThread(); }, fixed::kSessionStackBytes);
    if (!started) {
      Log("Failed to start the command loop: " + started.error().Message());
      End(true);
    }
  }

  void CommandLoopThread() {
    {
      CommandHandler handler(shell_, *filestore_);
      RunCommandLoop(shell_, handler);
    }
    loopDone_.store(true);
    const uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
  }

  bool InputPending() const { return channelBuffered_ > 0 || backlogOffset_ < backlog_.size(); }

  void UpdatePollInterest() {
    short want = 0;
    if (ssh_channel_window_size(channel_) > 0) {
      want |= POLLIN;
    }
    if (InputPending() && !hangupSeen_) {
      want |= POLLOUT;
    }
    if (want == registered_) {
      return;
    }
    if (want == 0) {
      Unregister();
      return;
    }
    const int fd = registered_ != 0 ? registeredFd_ : shell_.PtyDescriptor();
    if (fd < 0) {
      return;
    }
    if (!masters_.Watch(fd, want, registered_ != 0, this)) {
      failed_ = true;
      return;
    }
    registered_ = want;
    registeredFd_ = fd;
  }

  void Unregister() {
    if (registered_ != 0) {
      masters_.Forget(registeredFd_, this);
      registered_ = 0;
      registeredFd_ = -1;
    }
  }

  // Client to terminal: what the terminal takes now; the rest waits in the channel's buffer,
  // which holds back the client's window.
  size_t TakeInput(const char* data, size_t length) {
    if (!attached_ || ended_ || hangupSeen_ || InputPending()) {
      return 0;
    }
    auto took = shell_.WritePty(std::span<const char>(data, length));
    if (!took) {
      failed_ = true;
      return 0;
    }
    return *took;
  }

  // The master is writable again: first what was pulled from the channel before, then more of
  // the channel's buffer, until the terminal takes no more.
  void PumpInput() {
    while (InputPending()) {
      if (backlogOffset_ == backlog_.size() && !PullChannelBuffer()) {
        return;
      }
      const std::span<const char> rest(backlog_.data() + backlogOffset_,
                                       backlog_.size() - backlogOffset_);
      auto took = shell_.WritePty(rest);
      if (!took) {
        failed_ = true;
        return;
      }
      backlogOffset_ += *took;
      if (*took < rest.size()) {
        return;
      }
    }
  }

  // Moves all that libssh holds for the channel into the backlog, in one go and only once the
  // backlog is empty. Every read from the channel lets libssh widen the client's window again
  // whatever it still buffers, so reading piecemeal would let a client that outpaces the terminal
  // grow that buffer without bound (libssh drops it at 256 MiB, which it does not survive); read
  // this way, a session holds at most about two windows of the client's input.
  bool PullChannelBuffer() {
    backlog_.resize(channelBuffered_);
    size_t got = 0;
    while (got < backlog_.size()) {
      const int n = ssh_channel_read_nonblocking(channel_, backlog_.data() + got,
                                                 static_cast<uint32_t>(backlog_.size() - got), 0);
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    backlog_.resize(got);
    backlogOffset_ = 0;
    channelBuffered_ = 0;
    return got > 0;
  }

  // Terminal to client: at most what the client's window takes, so that a slow reader leaves its
  // output waiting in the terminal instead of in memory.
  void PumpOutput() {
    std::array<char, kChunk> buffer;
    for (int round = 0; round < 8; ++round) {
      const uint32_t window = ssh_channel_window_size(channel_);
      if (window == 0) {
        return;
      }
      const size_t want = std::min<size_t>(window, buffer.size());
      auto got = shell_.ReadPty(std::span<char>(buffer.data(), want));
      if (!got) {
        masterEnded_ = true;
        return;
      }
      if (*got == 0) {
        return;
      }
      if (ssh_channel_write(channel_, buffer.data(), static_cast<uint32_t>(*got)) == SSH_ERROR) {
        failed_ = true;
        return;
      }
    }
  }

  // ---- libssh callbacks, all on the event loop ----

  static int OnData(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr,
                    void* userdata) {
    SshSession& self = Self(userdata);
    if (isStderr != 0) {
      return static_cast<int>(length);
    }
    const size_t took = self.TakeInput(static_cast<const char*>(data), length);
    self.channelBuffered_ = length - took;
    return static_cast<int>(took);
  }

  static void OnEof(ssh_session, ssh_channel, void* userdata) {
    Self(userdata).eofReceived_ = true;
  }
  static void OnClose(ssh_session, ssh_channel, void* userdata) {
    Self(userdata).closeReceived_ = true;
  }
  static int OnWriteWontBlock(ssh_session, ssh_channel, uint32_t, void*) {
    // The window has grown; the next Settle polls the master again.
    return 0;
  }

  static int OnPtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int,
                          int, void* userdata) {
    LogRequest("pty-req");
    Self(userdata).shell_.SetWinsize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    Log("pty-req '" + std::string(term) + "'");
    return 0;
  }
  static int OnShellRequest(ssh_session, ssh_channel, void*) {
    LogRequest("shell");
    return 0;
  }
  // A nonzero answer makes libssh reply with failure when a reply is wanted.
  static int OnWindowChange(ssh_session, ssh_channel, int, int, int, int, void*) {
    LogRequest("window-change");
    return 1;
  }
  static int OnExecRequest(ssh_session, ssh_channel, const char*, void*) {
    LogRequest("exec");
    return 1;
  }
  static int OnEnvRequest(ssh_session, ssh_channel, const char*, const char*, void*) {
    LogRequest("env");
    return 1;
  }
  static int OnSubsystemRequest(ssh_session, ssh_channel, const char*, void*) {
    LogRequest("subsystem");
    return 1;
  }
  static void OnSignal(ssh_session, ssh_channel, const char*, void*) { LogRequest("signal"); }
  static void OnExitStatus(ssh_session, ssh_channel, int, void*) { LogRequest("exit-status"); }
  static void OnExitSignal(ssh_session, ssh_channel, const char*, int, const char*, const char*,
                           void*) {
    LogRequest("exit-signal");
  }
  static void OnAuthAgentRequest(ssh_session, ssh_channel, void*) {
    LogRequest("auth-agent-req@openssh.com");
  }

  std::shared_ptr<Filestore> filestore_;
  Shell shell_;
  ssh_channel channel_;
  MasterPoller& masters_;
  const int wakeFd_;
  ssh_channel_callbacks_struct callbacks_{};

  bool started_ = false;
  bool attached_ = false;
  bool ended_ = false;
  bool eofReceived_ = false;
  bool closeReceived_ = false;
  bool failed_ = false;
  bool masterEnded_ = false;
  bool hangupSeen_ = false;
  // Client bytes left in libssh's channel buffer, and those pulled out of it but not yet taken
  // by the terminal.
  size_t channelBuffered_ = 0;
  std::string backlog_;
  size_t backlogOffset_ = 0;
  short registered_ = 0;
  int registeredFd_ = -1;

  std::atomic<bool> loopDone_{false};
  // Last, so that it is joined before the Shell and the store go.
  SessionThread thread_;
};

// ---- Sessions whose connection is gone ----

// Keeps each ended session until its command loop has finished, since the loop may still be
// waiting on the store; each loop says it has finished through the wake descriptor.
class SessionReaper {
 public:
  SessionReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int WakeFd() const { return wake_.Get(); }
  void Adopt(std::unique_ptr<SshSession> session) {
    if (!session->LoopFinished()) {
      finishing_.push_back(std::move(session));
    }
  }
  void ReapFinished() {
    DrainEventFd(wake_.Get());
    finishing_.remove_if([](const std::unique_ptr<SshSession>& s) { return s->LoopFinished(); });
  }

 private:
  UniqueFd wake_;
  std::list<std::unique_ptr<SshSession>> finishing_;
};

namespace {

// ---- One connection ----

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
  Connection(const AuthorizedKeysMap& keys, std::shared_ptr<Filestore> filestore,
             SessionReaper& reaper, ssh_session session)
      : keys_(keys), filestore_(std::move(filestore)), reaper_(reaper), session_(session) {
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
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Serve() {
    const auto deadline = std::chrono::steady_clock::now() + fixed::kHandshakeTimeout;
    long timeoutSeconds = fixed::kHandshakeTimeout.count();
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    const int exchanged = ExchangeKeys(deadline);
    if (exchanged != SSH_OK) {
      Log("failed to handshake: " + (exchanged == SSH_AGAIN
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
      Log("failed to handshake: " + HandshakeError(timedOut));
    }
    EndSessions();
    if (tooManyFailures_) {
      ssh_session_set_disconnect_message(session_,
                                         std::string(fixed::kTooManyAuthFailures).c_str());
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
        if (tooManyFailures_) {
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
      AcknowledgeAtOnce(ssh_get_fd(session_));
      ServeReadyMasters();
      SettleSessions();
      if (std::exchange(woken_, false)) {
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
    if (timedOut) {
      return TimeoutText("authentication");
    }
    if (!failures_.empty()) {
      return JoinErrors(failures_);
    }
    const std::string error = ssh_get_error(session_);
    return error.empty() ? "EOF" : error;
  }

  // A failed attempt; "none" counts only once something else has failed.
  void RecordFailure(std::string text, bool isNone) {
    failures_.push_back(std::move(text));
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
    admitted_ = true;
    Log("logged in with key " + permissions->Extensions["pubkey-fp"]);
    return SSH_AUTH_SUCCESS;
  }

  ssh_channel OpenSession() {
    if (!admitted_) {
      return nullptr;
    }
    ssh_channel channel = ssh_channel_new(session_);
    if (channel == nullptr) {
      Log("Could not accept channel: " + std::string(ssh_get_error(session_)));
      return nullptr;
    }
    sessions_.push_back(
        std::make_unique<SshSession>(channel, masters_, filestore_, reaper_.WakeFd()));
    return channel;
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
  std::shared_ptr<Filestore> filestore_;
  SessionReaper& reaper_;
  ssh_session session_;
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_callbacks_struct sessionCallbacks_{};
  // Declared before the sessions, which refer to it, and the event, which polls it.
  MasterPoller masters_;
  SshEvent event_;
  bool woken_ = false;

  std::vector<std::string> failures_;
  int countedFailures_ = 0;
  bool tooManyFailures_ = false;
  bool admitted_ = false;
  std::vector<std::unique_ptr<SshSession>> sessions_;
};

// Waits for the next connection; transient failures are logged and retried after a pause that
// grows up to a limit. Finished command loops are reaped while waiting.
Result<UniqueFd> AcceptNext(int listenFd, SessionReaper& reaper) {
  auto pause = fixed::kAcceptRetryFirst;
  for (;;) {
    std::array<pollfd, 2> fds{{{listenFd, POLLIN, 0}, {reaper.WakeFd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return Fail(
          Error::Wrap("failed to accept incoming connection", Error::FromErrno("poll", errno)));
    }
    if (fds[1].revents != 0) {
      reaper.ReapFinished();
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      return UniqueFd(fd);
    }
    const int errnum = errno;
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) {
      continue;
    }
    const Error error = Error::FromErrno("accept", errnum);
    if (!IsTransientAcceptError(errnum)) {
      return Fail(Error::Wrap("failed to accept incoming connection", error));
    }
    Log("failed to accept incoming connection: " + error.Message() + "; retrying in " +
        std::to_string(pause.count()) + "ms");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, fixed::kAcceptRetryMax);
  }
}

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

void ServeConnection(UniqueFd fd, ssh_bind config, const AuthorizedKeysMap& keys,
                     const std::shared_ptr<Filestore>& filestore, SessionReaper& reaper) {
  TuneAcceptedSocket(fd.Get());
  SshSessionOwner session(ssh_new());
  if (!session) {
    Log("failed to handshake: cannot make an SSH session");
    return;
  }
  if (ssh_bind_accept_fd(config, session.get(), fd.Get()) != SSH_OK) {
    if (ssh_get_fd(session.get()) == fd.Get()) {
      fd.Release();
    }
    Log("failed to handshake: " + std::string(ssh_get_error(config)));
    return;
  }
  // The session owns the socket now; a second reference lets it be closed gently afterwards.
  UniqueFd lingering(::dup(fd.Release()));
  Connection(keys, filestore, reaper, session.get()).Serve();
  session.reset();  // Sends the disconnect message and drops libssh's reference.
  CloseGently(std::move(lingering));
}

}  // namespace

// ---- Keys ----

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail("illegal base64 data: length " + std::to_string(text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t bits = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int digit = Base64Digit(c);
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
        digit = 0;
      } else if (digit < 0 || padding > 0) {
        return Fail("illegal base64 data at input byte " + std::to_string(i + j));
      }
      bits = (bits << 6) | static_cast<uint32_t>(digit);
    }
    out += static_cast<char>(bits >> 16);
    if (padding < 2) {
      out += static_cast<char>((bits >> 8) & 0xFFu);
    }
    if (padding < 1) {
      out += static_cast<char>(bits & 0xFFu);
    }
  }
  return out;
}

Result<std::string> PublicKeyWire(ssh_key key) {
  char* base64 = nullptr;
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) {
    return Fail("ssh: cannot encode the public key");
  }
  const std::unique_ptr<char, SshCharFree> owner(base64);
  return DecodeBase64(base64);
}

Result<std::string> WireKeyType(std::string_view wire) {
  if (wire.size() < 4 || ReadU32(wire) > wire.size() - 4) {
    return Fail("ssh: short read");
  }
  return std::string(wire.substr(4, ReadU32(wire)));
}

std::string Fingerprint(std::string_view wire) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(wire.data(), wire.size(), digest, &length, EVP_sha256(), nullptr);
  return "SHA256:" +
         EncodeBase64Unpadded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<Permissions> PublicKeyCallback(const AuthorizedKeysMap& keys, std::string_view user,
                                      std::string_view keyWire) {
  if (!keys.contains(std::string(keyWire))) {
    return Fail("unknown public key for " + Quote(user));
  }
  Permissions permissions;
  permissions.Extensions["pubkey-fp"] = Fingerprint(keyWire);
  return permissions;
}

// ---- pty-req payload ----

std::optional<Dims> parseDims(std::string_view bytes) {
  if (bytes.size() < 8) {
    return std::nullopt;
  }
  return Dims{ReadU32(bytes), ReadU32(bytes.substr(4))};
}

std::optional<PtyRequest> ParsePtyRequest(std::string_view payload) {
  if (payload.size() < 4 || ReadU32(payload) > payload.size() - 4) {
    return std::nullopt;
  }
  const size_t termLength = ReadU32(payload);
  auto dims = parseDims(payload.substr(4 + termLength));
  if (!dims) {
    return std::nullopt;
  }
  return PtyRequest{std::string(payload.substr(4, termLength)), *dims};
}

// ---- Command loop ----

void RunCommandLoop(Shell& shell, CommandHandler& handler) {
  for (;;) {
    auto command = shell.ReadCommand();
    if (!command) {
      const Error& error = command.error();
      if (error.Is(ErrEOF())) {
        Log("Received EOF, closing TTY");
      } else {
        LogParts({"Error reading command: ", error.Message()});
      }
      if (!error.Is(ErrEmptyCommand())) {
        break;
      }
    } else {
      Log("command: \"" + command->Name + "\" " + FormatList(command->Arguments));
      (void)handler.Handle(*command);
    }
    if (auto prompted = shell.WritePrompt(); !prompted) {
      Log(prompted.error().Message());
    }
  }
  (void)shell.Close();
}

// ---- The daemon ----

Sshd::Sshd(AuthorizedKeysMap authorizedKeys, std::shared_ptr<Filestore> filestore)
    : authorizedKeys_(std::move(authorizedKeys)),
      filestore_(std::move(filestore)),
      reaper_(std::make_unique<SessionReaper>()) {}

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
  for (;;) {
    auto connection = AcceptNext(listenFd, *reaper_);
    if (!connection) {
      return Fail(connection.error());
    }
    ServeConnection(std::move(*connection), config, authorizedKeys_, filestore_, *reaper_);
    reaper_->ReapFinished();
  }
}

}  // namespace mfs
