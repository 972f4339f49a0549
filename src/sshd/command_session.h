// The command kind of session: an exec request in the file mode without a terminal, its command
// line run in the file mode's shell as `sh -c` runs it. The client's data is the commands'
// standard input, their output goes back as the channel's data and their errors as its extended
// data; the session ends as OpenSSH's does, with EOF, the exit status (or the signal that ended
// the shell) and close. Like the scp kind it has no terminal: the event loop fills and drains
// the queues (WorkerQueues), the shell runs on a thread of the session's own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bounds.h"
#include "filetree/filetree.h"
#include "filetree/group_commit.h"
#include "sshd/channel.h"
#include "sshd/pty_session.h"
#include "sshd/worker_queues.h"

namespace mfs {

class CommandSession : public SessionKind {
 public:
  CommandSession(std::shared_ptr<FileTree> tree, SessionBounds bounds,
                 std::shared_ptr<GroupCommit> commits, std::string command, int wakeFd);

  bool Start(SessionChannel& channel) override;
  size_t TakeInput(std::span<const char> data) override;
  bool Done() const override;
  void Settle() override;
  void Stop() override;
  bool Finished() const override { return !thread_.Started() || workerDone_.load(); }
  std::optional<int> ExitStatus() const override;
  std::optional<std::string> ExitSignal() const override;
  bool SendsEof() const override { return true; }

 private:
  class QueueInput;
  class QueueOutput;
  // What each queue holds at most before the other side waits.
  static constexpr size_t kInputLimit = 256 * 1024;
  static constexpr size_t kOutputLimit = 256 * 1024;

  void ShellThread();

  std::shared_ptr<FileTree> tree_;
  const SessionBounds bounds_;
  std::shared_ptr<GroupCommit> commits_;  // flushed at the session's end
  const std::string command_;
  WorkerQueues queues_;
  // Shared with the shell's thread, under the queues' mutex.
  uint64_t wakeUps_ = 0;  // how often a signal woke the shell's waits
  std::optional<int> status_;
  int signal_ = 0;
  // What wakes the shell's waits (a sleep) while it runs; under its own mutex, since it takes
  // the queues' lock itself.
  std::mutex wakeMutex_;
  std::function<void()> wake_;

  std::atomic<bool> workerDone_{false};
  // Last, so that it is joined before what it uses goes.
  SessionThread thread_;
};

}  // namespace mfs
