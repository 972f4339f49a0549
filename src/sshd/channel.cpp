#include "sshd/channel.h"

#include <libssh/server.h>

#include <algorithm>

#include "base/log.h"

namespace mfs {

bool SessionKind::AcceptPty(std::string_view, uint32_t, uint32_t) {
  return false;
}
bool SessionKind::AcceptShell() {
  return false;
}
bool SessionKind::AcceptSubsystem(std::string_view) {
  return false;
}
bool SessionKind::AcceptExec(std::string_view) {
  return false;
}

void LogRequest(std::string_view type) {
  Log("received request of type \"" + std::string(type) + "\"");
}

SessionChannel::SessionChannel(ssh_channel channel, std::unique_ptr<SessionKind> kind, int number)
    : channel_(channel), kind_(std::move(kind)), number_(number) {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &SessionChannel::OnData;
  callbacks_.channel_eof_function = &SessionChannel::OnEof;
  callbacks_.channel_close_function = &SessionChannel::OnClose;
  callbacks_.channel_signal_function = &SessionChannel::OnSignal;
  callbacks_.channel_exit_status_function = &SessionChannel::OnExitStatus;
  callbacks_.channel_exit_signal_function = &SessionChannel::OnExitSignal;
  callbacks_.channel_pty_request_function = &SessionChannel::OnPtyRequest;
  callbacks_.channel_shell_request_function = &SessionChannel::OnShellRequest;
  // Without callbacks of their own, agent forwarding and window changes reach the connection's
  // message handler, which refuses them with a reply; with one, libssh answers agent forwarding
  // with success and window changes with nothing.
  callbacks_.channel_exec_request_function = &SessionChannel::OnExecRequest;
  callbacks_.channel_env_request_function = &SessionChannel::OnEnvRequest;
  callbacks_.channel_subsystem_request_function = &SessionChannel::OnSubsystemRequest;
  callbacks_.channel_write_wontblock_function = &SessionChannel::OnWriteWontBlock;
  ssh_set_channel_callbacks(channel_, &callbacks_);
}

SessionChannel::~SessionChannel() {
  End(false);
}

void SessionChannel::Settle() {
  if (ended_) {
    return;
  }
  if (!started_) {
    started_ = true;
    if (!kind_->Start(*this)) {
      End(true);
      return;
    }
  }
  // The session's last output goes out before the channel closes, unless the client closed it.
  const bool flushed = FlushOutput() && WaitingOutput() == 0;
  if (closeReceived_ || failed_ || (kind_->Done() && flushed)) {
    End(true);
    return;
  }
  kind_->Settle();
}

void SessionChannel::End(bool sendClose) {
  if (ended_) {
    return;
  }
  ended_ = true;
  const std::optional<int> exitStatus = started_ ? kind_->ExitStatus() : std::nullopt;
  const std::optional<std::string> exitSignal = started_ ? kind_->ExitSignal() : std::nullopt;
  kind_->Stop();
  ssh_remove_channel_callbacks(channel_, &callbacks_);
  if (sendClose) {
    // As OpenSSH's sshd ends a command's session: EOF, how the command ended, close.
    if ((exitStatus || exitSignal) && kind_->SendsEof()) {
      ssh_channel_send_eof(channel_);
    }
    if (exitSignal) {
      ssh_channel_request_send_exit_signal(channel_, exitSignal->c_str(), 0, "", "");
    } else if (exitStatus) {
      ssh_channel_request_send_exit_status(channel_, *exitStatus);
    }
    ssh_channel_close(channel_);
  }
  ssh_channel_free(channel_);
  channel_ = nullptr;
}

std::string SessionChannel::PullInput() {
  std::string input(buffered_, '\0');
  size_t got = 0;
  while (got < input.size()) {
    const int n = ssh_channel_read_nonblocking(channel_, input.data() + got,
                                               static_cast<uint32_t>(input.size() - got), 0);
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  input.resize(got);
  buffered_ = 0;
  return input;
}

size_t SessionChannel::RoomWithin(size_t most) const {
  const size_t waiting = WaitingOutput();
  const size_t limit = std::min<size_t>(ssh_channel_window_size(channel_), most);
  return waiting >= limit ? 0 : limit - waiting;
}

bool SessionChannel::Send(std::span<const char> bytes) {
  waiting_.bytes.append(bytes.data(), bytes.size());
  return FlushOutput();
}

bool SessionChannel::SendErrors(std::span<const char> bytes) {
  waitingErrors_.bytes.append(bytes.data(), bytes.size());
  return FlushOutput();
}

bool SessionChannel::FlushOutput() {
  return Flush(/*errors=*/true) && Flush(/*errors=*/false);
}

// libssh's write takes what the window allows, or nothing while keys are being exchanged again
// (it does not wait on a non-blocking session); what it does not take stays waiting. Writes go no
// further than the window, since at a full window libssh would poll the session for the client's
// window adjustment from inside the write.
bool SessionChannel::Flush(bool errors) {
  Waiting& stream = errors ? waitingErrors_ : waiting_;
  while (!failed_ && stream.Size() > 0) {
    const size_t window = ssh_channel_window_size(channel_);
    const size_t length = std::min(window, stream.Size());
    if (length == 0) {
      return true;
    }
    const char* from = stream.bytes.data() + stream.offset;
    const int wrote = errors
                          ? ssh_channel_write_stderr(channel_, from, static_cast<uint32_t>(length))
                          : ssh_channel_write(channel_, from, static_cast<uint32_t>(length));
    if (wrote == SSH_ERROR) {
      failed_ = true;
    } else if (wrote == 0) {
      return true;
    } else {
      stream.offset += static_cast<size_t>(wrote);
    }
  }
  if (stream.Size() == 0) {
    stream.bytes.clear();
    stream.offset = 0;
  }
  return !failed_;
}

// ---- libssh callbacks, all on the event loop ----

int SessionChannel::OnData(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr,
                           void* userdata) {
  SessionChannel& self = Self(userdata);
  if (isStderr != 0 || self.failed_) {
    return static_cast<int>(length);
  }
  if (length > kMostBufferedInput) {
    // The client sent past its window: libssh takes such data all the same, so the channel goes.
    Log("channel " + std::to_string(self.number_) + ": rcvd too much data " +
        std::to_string(length));
    self.failed_ = true;
    self.buffered_ = 0;
    return static_cast<int>(length);
  }
  const size_t took =
      self.ended_ ? 0
                  : self.kind_->TakeInput(std::span<const char>(static_cast<char*>(data), length));
  self.buffered_ = length - took;
  return static_cast<int>(took);
}

void SessionChannel::OnEof(ssh_session, ssh_channel, void* userdata) {
  Self(userdata).eofReceived_ = true;
}
void SessionChannel::OnClose(ssh_session, ssh_channel, void* userdata) {
  Self(userdata).closeReceived_ = true;
}
int SessionChannel::OnWriteWontBlock(ssh_session, ssh_channel, uint32_t, void*) {
  // The window has grown; the next Settle polls the master again.
  return 0;
}

// A nonzero answer makes libssh reply with failure when a reply is wanted.
int SessionChannel::OnPtyRequest(ssh_session, ssh_channel, const char* term, int width, int height,
                                 int, int, void* userdata) {
  LogRequest("pty-req");
  const bool accepted = Self(userdata).kind_->AcceptPty(term, static_cast<uint32_t>(width),
                                                        static_cast<uint32_t>(height));
  Log("pty-req '" + std::string(term) + "'");
  return accepted ? 0 : 1;
}
int SessionChannel::OnShellRequest(ssh_session, ssh_channel, void* userdata) {
  LogRequest("shell");
  return Self(userdata).kind_->AcceptShell() ? 0 : 1;
}
int SessionChannel::OnExecRequest(ssh_session, ssh_channel, const char* command, void* userdata) {
  LogRequest("exec");
  return Self(userdata).kind_->AcceptExec(command) ? 0 : 1;
}
int SessionChannel::OnEnvRequest(ssh_session, ssh_channel, const char*, const char*, void*) {
  LogRequest("env");
  return 1;
}
int SessionChannel::OnSubsystemRequest(ssh_session, ssh_channel, const char* name, void* userdata) {
  LogRequest("subsystem");
  return Self(userdata).kind_->AcceptSubsystem(name) ? 0 : 1;
}
void SessionChannel::OnSignal(ssh_session, ssh_channel, const char*, void*) {
  LogRequest("signal");
}
void SessionChannel::OnExitStatus(ssh_session, ssh_channel, int, void*) {
  LogRequest("exit-status");
}
void SessionChannel::OnExitSignal(ssh_session, ssh_channel, const char*, int, const char*,
                                  const char*, void*) {
  LogRequest("exit-signal");
}

}  // namespace mfs
