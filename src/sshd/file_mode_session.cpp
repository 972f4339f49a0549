#include "sshd/file_mode_session.h"

#include "sshd/scp_session.h"

namespace mfs {

FileModeSession::FileModeSession(std::unique_ptr<SessionKind> terminal, Subsystems subsystems,
                                 Commands commands)
    : terminal_(std::move(terminal)),
      subsystems_(std::move(subsystems)),
      commands_(std::move(commands)) {}

// One terminal per channel, asked for before the session starts: a second pty-req, or one after
// the shell, subsystem or command began, is refused.
bool FileModeSession::AcceptPty(std::string_view term, uint32_t width, uint32_t height) {
  if (ptyAccepted_ || chosen_ || !terminal_->AcceptPty(term, width, height)) {
    return false;
  }
  ptyAccepted_ = true;
  return true;
}

bool FileModeSession::AcceptShell() {
  if (chosen_ || !terminal_->AcceptShell()) {
    return false;
  }
  chosen_ = std::move(terminal_);
  return true;
}

bool FileModeSession::AcceptSubsystem(std::string_view name) {
  if (chosen_) {
    return false;
  }
  auto kind = subsystems_(name);
  if (!kind || !kind->AcceptSubsystem(name)) {
    return false;
  }
  chosen_ = std::move(kind);
  return true;
}

// A command asked for after a terminal runs on that terminal; scp's never does.
bool FileModeSession::AcceptExec(std::string_view command) {
  if (chosen_) {
    return false;
  }
  if (ptyAccepted_ && !ScpSession::Serves(command)) {
    if (!terminal_->AcceptExec(command)) {
      return false;
    }
    chosen_ = std::move(terminal_);
    return true;
  }
  auto kind = commands_(command);
  if (!kind) {
    return false;
  }
  chosen_ = std::move(kind);
  return true;
}

bool FileModeSession::Start(SessionChannel& channel) {
  channel_ = &channel;
  return true;
}

size_t FileModeSession::TakeInput(std::span<const char> data) {
  return started_ ? chosen_->TakeInput(data) : 0;
}

// Until a kind is chosen, the session ends only with the client's EOF.
bool FileModeSession::Done() const {
  return started_ ? chosen_->Done() : channel_->EofReceived() && !chosen_;
}

void FileModeSession::Settle() {
  if (!started_ && chosen_) {
    started_ = true;
    if (!chosen_->Start(*channel_)) {
      channel_->Fail();
      return;
    }
  }
  if (started_) {
    chosen_->Settle();
  }
}

void FileModeSession::Stop() {
  if (started_) {
    chosen_->Stop();
  }
}

bool FileModeSession::Finished() const {
  return !started_ || chosen_->Finished();
}

std::optional<int> FileModeSession::ExitStatus() const {
  return started_ ? chosen_->ExitStatus() : std::nullopt;
}

std::optional<std::string> FileModeSession::ExitSignal() const {
  return started_ ? chosen_->ExitSignal() : std::nullopt;
}

bool FileModeSession::SendsEof() const {
  return started_ && chosen_->SendsEof();
}

}  // namespace mfs
