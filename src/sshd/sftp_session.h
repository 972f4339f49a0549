// The SFTP kind of session: no terminal and no command loop. The event loop moves the client's
// bytes into an input queue and replies from an output queue to the channel as its window allows
// (WorkerQueues); the SFTP server runs on a thread of the session's own, since every store call
// blocks.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/bounds.h"
#include "filetree/filetree.h"
#include "filetree/group_commit.h"
#include "sshd/channel.h"
#include "sshd/pty_session.h"
#include "sshd/worker_queues.h"

namespace mfs {

class SftpSession : public SessionKind {
 public:
  SftpSession(std::shared_ptr<FileTree> tree, SessionBounds bounds,
              std::shared_ptr<GroupCommit> commits, int wakeFd);

  bool AcceptSubsystem(std::string_view name) override { return name == "sftp"; }
  bool Start(SessionChannel& channel) override;
  size_t TakeInput(std::span<const char> data) override;
  bool Done() const override;
  void Settle() override;
  void Stop() override;
  bool Finished() const override { return !thread_.Started() || workerDone_.load(); }
  // As a server program's: 0 unless the client's stream could not be read.
  std::optional<int> ExitStatus() const override;

 private:
  // What the queues hold at most before the other side waits: the client (through the channel's
  // window) for input, the server for output. Each is a few of the largest requests and replies
  // (sftp/server.cpp): a client that sizes its requests to them keeps far more in flight than
  // any queue should hold (OpenSSH's sftp, 64 of them), and the channel's window holds it back.
  static constexpr size_t kInputLimit = 1024 * 1024;
  static constexpr size_t kOutputLimit = 1024 * 1024;

  void ServerThread();

  std::shared_ptr<FileTree> tree_;
  const SessionBounds bounds_;
  std::shared_ptr<GroupCommit> commits_;  // fsync's flush, and the session end's
  WorkerQueues queues_;
  // Shared with the server's thread, under the queues' mutex.
  bool idle_ = false;    // the server waits for more input
  bool broken_ = false;  // the client's stream cannot be read on

  std::atomic<bool> workerDone_{false};
  // Last, so that it is joined before what it uses goes.
  SessionThread thread_;
};

}  // namespace mfs
