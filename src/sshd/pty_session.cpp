#include "sshd/pty_session.h"

#include <unistd.h>

#include <array>

#include "base/fixed.h"
#include "base/log.h"
#include "base/log_rate.h"
#include "builtins/signals.h"
#include "handler/handler.h"
#include "script/session.h"
#include "script/session_command.h"
#include "sshd/sshd.h"

namespace mfs {

Status SessionThread::Start(std::function<void()> body, size_t stackBytes) {
  // The session's lines count against its connection's log rate (base/log_rate.h).
  body_ = [rate = LogRateScope::Current(), body = std::move(body)] {
    const LogRateScope scope(rate);
    body();
  };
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

void SessionThread::Join() {
  if (thread_) {
    pthread_join(*thread_, nullptr);
    thread_.reset();
  }
}

void* SessionThread::Run(void* self) {
  static_cast<SessionThread*>(self)->body_();
  return nullptr;
}

PtySession::PtySession(MasterPoller& masters, SessionServices services, int wakeFd)
    : services_(std::move(services)),
      shell_(std::string(fixed::kPrompt)),
      masters_(masters),
      wakeFd_(wakeFd) {}

bool PtySession::AcceptPty(std::string_view, uint32_t width, uint32_t height) {
  shell_.SetWinsize(width, height);
  return true;
}

bool PtySession::AcceptShell() {
  return true;
}

bool PtySession::AcceptExec(std::string_view command) {
  if (!services_.FileMode()) {
    return false;
  }
  command_ = std::string(command);
  return true;
}

std::optional<std::string> PtySession::ExitSignal() const {
  const int signal = loopDone_.load() ? exitSignal_.load() : 0;
  return signal != 0 ? std::optional(SignalName(signal)) : std::nullopt;
}

// Session start: the terminal pair with its first prompt, then the command loop. The file mode's
// loop writes its first prompt itself, once its line editor is ready for the keys that answer it.
bool PtySession::Start(SessionChannel& channel) {
  channel_ = &channel;
  if (auto attached = shell_.Attach(/*withPrompt=*/!services_.FileMode()); !attached) {
    Log("Failed to attach the terminal: " + attached.error().Message());
    return false;
  }
  attached_ = true;
  const size_t stack =
      services_.FileMode() ? fixed::kFileModeStackBytes : fixed::kSessionStackBytes;
  auto started = thread_.Start([this] { CommandLoopThread(); }, stack);
  if (!started) {
    Log("Failed to start the command loop: " + started.error().Message());
    return false;
  }
  return true;
}

void PtySession::CommandLoopThread() {
  if (command_) {
    const CommandEnd end =
        RunCommandOnTerminal(*command_, shell_, *services_.files, services_.bounds);
    SyncAtSessionEnd(services_.commits.get());
    exitStatus_.store(end.status);
    exitSignal_.store(end.signal);
  } else if (services_.FileMode()) {
    const int status = RunFileModeLoop(shell_, *services_.files, services_.bounds);
    SyncAtSessionEnd(services_.commits.get());
    exitStatus_.store(status);
  } else {
    CommandHandler handler(shell_, *services_.filestore);
    RunCommandLoop(shell_, handler);
  }
  loopDone_.store(true);
  const uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

// In the file mode the shell's exit status goes to the client before the channel closes: the
// master's hang-up, which the loop's own Close causes, can reach the event loop first.
bool PtySession::Done() const {
  const bool loopEnded = masterEnded_ && (!services_.FileMode() || loopDone_.load());
  // A command runs to its end, as a program on a terminal does when its client's input ends.
  return loopEnded || (!command_ && channel_->EofReceived() && !InputPending());
}

void PtySession::Settle() {
  UpdatePollInterest();
}

// The master leaves the poll set and is closed, which hangs up the pair and wakes the command
// loop.
void PtySession::Stop() {
  stopped_ = true;
  Unregister();
  if (attached_) {
    shell_.ClosePty();
  }
  channel_ = nullptr;
}

void PtySession::OnMasterReady(short revents) {
  if (stopped_) {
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

bool PtySession::InputPending() const {
  return channel_->Buffered() > 0 || backlogOffset_ < backlog_.size();
}

void PtySession::UpdatePollInterest() {
  short want = 0;
  if (channel_->OutputRoom() > 0) {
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
    channel_->Fail();
    return;
  }
  registered_ = want;
  registeredFd_ = fd;
}

void PtySession::Unregister() {
  if (registered_ != 0) {
    masters_.Forget(registeredFd_, this);
    registered_ = 0;
    registeredFd_ = -1;
  }
}

// Client to terminal: what the terminal takes now; the rest waits in the channel's buffer,
// which holds back the client's window.
size_t PtySession::TakeInput(std::span<const char> data) {
  if (!attached_ || stopped_ || hangupSeen_ || InputPending()) {
    return 0;
  }
  auto took = shell_.WritePty(data);
  if (!took) {
    channel_->Fail();
    return 0;
  }
  return *took;
}

// The master is writable again: first what was pulled from the channel before, then more of
// the channel's buffer, until the terminal takes no more. The channel's buffer is pulled in one
// go and only once the backlog is empty: every read from the channel lets libssh widen the
// client's window again whatever it still buffers, so reading piecemeal would let a client that
// outpaces the terminal grow that buffer without bound (libssh drops it at 256 MiB, which it does
// not survive); read this way, a session holds at most about two windows of the client's input.
void PtySession::PumpInput() {
  while (InputPending()) {
    if (backlogOffset_ == backlog_.size()) {
      backlog_ = channel_->PullInput();
      backlogOffset_ = 0;
      if (backlog_.empty()) {
        return;
      }
    }
    const std::span<const char> rest(backlog_.data() + backlogOffset_,
                                     backlog_.size() - backlogOffset_);
    auto took = shell_.WritePty(rest);
    if (!took) {
      channel_->Fail();
      return;
    }
    backlogOffset_ += *took;
    if (*took < rest.size()) {
      return;
    }
  }
}

// Terminal to client: at most what the channel has room for, so that a slow reader leaves its
// output waiting in the terminal instead of in memory.
void PtySession::PumpOutput() {
  std::array<char, kChunk> buffer;
  for (int round = 0; round < 8; ++round) {
    const size_t room = channel_->OutputRoom();
    if (room == 0) {
      return;
    }
    const size_t want = std::min(room, buffer.size());
    auto got = shell_.ReadPty(std::span<char>(buffer.data(), want));
    if (!got) {
      masterEnded_ = true;
      return;
    }
    if (*got == 0) {
      return;
    }
    if (!channel_->Send(std::span<const char>(buffer.data(), *got))) {
      return;
    }
  }
}

// ---- The command loop ----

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

}  // namespace mfs
