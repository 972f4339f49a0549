// The scp kind of session: an exec request for `scp -f` or `scp -t` in the file mode. Like the
// SFTP kind it has no terminal: the event loop fills and drains the queues (WorkerQueues), and
// the protocol runs on a thread of the session's own, reading and writing them as a blocking
// stream.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "filetree/filetree.h"
#include "filetree/group_commit.h"
#include "sshd/channel.h"
#include "sshd/pty_session.h"
#include "sshd/worker_queues.h"

namespace mfs {

class ScpSession : public SessionKind {
 public:
  ScpSession(std::shared_ptr<FileTree> tree, std::shared_ptr<GroupCommit> commits,
             std::string command, int wakeFd);
  // Whether an exec request's command is scp's: its first word is "scp". Its flags are checked
  // once the session runs, so that a wrong one gets scp's own error line.
  static bool Serves(std::string_view command);

  bool Start(SessionChannel& channel) override;
  size_t TakeInput(std::span<const char> data) override;
  bool Done() const override;
  void Settle() override;
  void Stop() override;
  bool Finished() const override { return !thread_.Started() || workerDone_.load(); }
  std::optional<int> ExitStatus() const override;

 private:
  class QueueStream;
  // What each queue holds at most before the other side waits; a file's bytes pass through
  // in chunks, so memory stays at a few of these whatever the file's size.
  static constexpr size_t kInputLimit = 1024 * 1024;
  static constexpr size_t kOutputLimit = 1024 * 1024;

  void ProtocolThread();

  std::shared_ptr<FileTree> tree_;
  std::shared_ptr<GroupCommit> commits_;  // flushed at the session's end
  const std::string command_;
  WorkerQueues queues_;
  // Shared with the protocol's thread, under the queues' mutex.
  std::optional<int> status_;

  std::atomic<bool> workerDone_{false};
  // Last, so that it is joined before what it uses goes.
  SessionThread thread_;
};

}  // namespace mfs
