#include "sshd/command_session.h"

#include <cstring>

#include "base/fixed.h"
#include "base/log.h"
#include "builtins/signals.h"
#include "script/session_command.h"

namespace mfs {

// The input queue as the shell's standard input. A read waits for the client's bytes, its EOF,
// the session's end, or a wake-up of the shell (a signal), which ends the read as a terminal's
// does.
class CommandSession::QueueInput : public Reader {
 public:
  explicit QueueInput(CommandSession& session) : session_(session), queues_(session.queues_) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == taken_.size()) {
      std::unique_lock lock(queues_.mutex);
      const uint64_t wakeUps = session_.wakeUps_;
      queues_.changed.wait(lock, [&] {
        return queues_.stopping || queues_.eof || !queues_.input.empty() ||
               session_.wakeUps_ != wakeUps;
      });
      if (queues_.stopping) {
        return Fail(Error("the session ended"));
      }
      if (queues_.input.empty()) {
        return Fail(ErrEOF());
      }
      taken_.clear();
      taken_.swap(queues_.input);
      offset_ = 0;
      if (std::exchange(queues_.inputRefused, false)) {
        queues_.WakeLoop();
      }
    }
    const size_t n = std::min(buffer.size(), taken_.size() - offset_);
    std::memcpy(buffer.data(), taken_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  CommandSession& session_;
  WorkerQueues& queues_;
  std::string taken_;
  size_t offset_ = 0;
};

CommandSession::CommandSession(std::shared_ptr<FileTree> tree, SessionBounds bounds,
                               std::shared_ptr<GroupCommit> commits, std::string command,
                               int wakeFd)
    : tree_(std::move(tree)),
      bounds_(bounds),
      commits_(std::move(commits)),
      command_(std::move(command)),
      queues_(kInputLimit, kOutputLimit, wakeFd) {}

bool CommandSession::Start(SessionChannel& channel) {
  queues_.Attach(channel);
  LogPastRate("command session started: " + Quote(command_.substr(0, 200)));
  auto started = thread_.Start([this] { ShellThread(); }, fixed::kFileModeStackBytes);
  if (!started) {
    Log("Failed to start the command: " + started.error().Message());
    return false;
  }
  return true;
}

void CommandSession::ShellThread() {
  QueueInput input(*this);
  // Output waits while its queue is full, which holds back the commands that write it.
  const auto writer = [this](std::string WorkerQueues::*queue) {
    return [this, queue](std::string_view bytes) -> Status {
      std::unique_lock lock(queues_.mutex);
      queues_.changed.wait(
          lock, [&] { return queues_.stopping || (queues_.*queue).size() < queues_.outputLimit; });
      if (queues_.stopping) {
        return Fail(Error("the session ended"));
      }
      if ((queues_.*queue).empty()) {
        queues_.WakeLoop();
      }
      (queues_.*queue).append(bytes);
      return {};
    };
  };
  const CommandStreams streams{
      .in = input,
      .out = writer(&WorkerQueues::output),
      .err = writer(&WorkerQueues::errors),
      .stopped =
          [this] {
            std::lock_guard lock(queues_.mutex);
            return queues_.stopping;
          },
      .wakeWith =
          [this](std::function<void()> wake) {
            std::lock_guard lock(wakeMutex_);
            wake_ = std::move(wake);
          },
      .woken =
          [this] {
            std::lock_guard lock(queues_.mutex);
            ++wakeUps_;
            queues_.changed.notify_all();
          },
  };
  const CommandEnd end = RunCommandLine(command_, *tree_, streams, bounds_);
  SyncAtSessionEnd(commits_.get());
  {
    std::lock_guard lock(queues_.mutex);
    status_ = end.status;
    signal_ = end.signal;
  }
  LogPastRate("command session ended with " + (end.signal != 0
                                                   ? "signal " + SignalName(end.signal)
                                                   : "status " + std::to_string(end.status)));
  workerDone_.store(true);
  queues_.WakeLoop();
}

size_t CommandSession::TakeInput(std::span<const char> data) {
  return queues_.TakeInput(data);
}

void CommandSession::Settle() {
  queues_.Settle();
  if (Done()) {
    queues_.WakeLoop();
  }
}

bool CommandSession::Done() const {
  return workerDone_.load() && queues_.OutputSent();
}

std::optional<int> CommandSession::ExitStatus() const {
  std::lock_guard lock(queues_.mutex);
  return status_;
}

std::optional<std::string> CommandSession::ExitSignal() const {
  std::lock_guard lock(queues_.mutex);
  if (!status_ || signal_ == 0) {
    return std::nullopt;
  }
  return SignalName(signal_);
}

// The client closed the channel (or the connection ends): the shell stops where it waits.
void CommandSession::Stop() {
  queues_.Stop();
  std::lock_guard lock(wakeMutex_);
  if (wake_) {
    wake_();
  }
}

}  // namespace mfs
