#include "sshd/sftp_session.h"

#include "base/fixed.h"
#include "base/log.h"
#include "sftp/server.h"

namespace mfs {

SftpSession::SftpSession(std::shared_ptr<FileTree> tree, SessionBounds bounds,
                         std::shared_ptr<GroupCommit> commits, int wakeFd)
    : tree_(std::move(tree)),
      bounds_(bounds),
      commits_(std::move(commits)),
      queues_(kInputLimit, kOutputLimit, wakeFd) {}

bool SftpSession::Start(SessionChannel& channel) {
  queues_.Attach(channel);
  LogPastRate("sftp session started");
  auto started = thread_.Start([this] { ServerThread(); }, fixed::kSessionStackBytes);
  if (!started) {
    Log("Failed to start the sftp server: " + started.error().Message());
    return false;
  }
  return true;
}

// The server's thread: takes what arrived, answers one packet at a time while the output queue
// has room, and ends when the session stops. Ending drops the server, which aborts the files
// still open, so a client that vanished leaves every old file whole.
void SftpSession::ServerThread() {
  {
    sftp::Server server(
        *tree_, bounds_,
        [this] {
          const std::lock_guard lock(queues_.mutex);
          return queues_.stopping;
        },
        commits_.get());
    bool morePackets = false;
    std::string left;  // what arrived before the session stopped
    for (;;) {
      std::string arrived;
      {
        std::unique_lock lock(queues_.mutex);
        // Going idle may be what lets the session end (the client sent EOF): the loop checks.
        const bool wasIdle = std::exchange(idle_, !morePackets && queues_.input.empty());
        if (idle_ && !wasIdle) {
          queues_.WakeLoop();
        }
        queues_.changed.wait(lock, [&] {
          return queues_.stopping ||
                 (queues_.output.size() < kOutputLimit && (morePackets || !queues_.input.empty()));
        });
        idle_ = false;
        if (queues_.stopping) {
          left.swap(queues_.input);
          break;
        }
        // More input only once the server has no whole packet left to answer, so that it never
        // holds more than a part of one and one queue's worth.
        if (!server.HoldsPacket()) {
          arrived.swap(queues_.input);
          if (std::exchange(queues_.inputRefused, false)) {
            queues_.WakeLoop();
          }
        }
      }
      server.Append(arrived);
      auto reply = server.Step();
      if (!reply) {
        Log("sftp: " + reply.error().Message());
        std::lock_guard lock(queues_.mutex);
        broken_ = true;
        break;
      }
      morePackets = reply->has_value();
      if (morePackets) {
        std::lock_guard lock(queues_.mutex);
        if (queues_.output.empty()) {
          queues_.WakeLoop();
        }
        queues_.output += **reply;
      }
    }
    // A client may close the channel right after its last requests without waiting for their
    // replies (sshfs sends CLOSE as it unmounts): the whole requests that arrived are still done.
    server.Append(left);
    for (bool more = !broken_; more;) {
      auto reply = server.Step();
      more = reply && reply->has_value();
    }
  }
  SyncAtSessionEnd(commits_.get());
  LogPastRate("sftp session ended");
  workerDone_.store(true);
  queues_.WakeLoop();
}

size_t SftpSession::TakeInput(std::span<const char> data) {
  return queues_.TakeInput(data);
}

// The channel asks Done before Settle: once the last reply has gone, another round ends it.
void SftpSession::Settle() {
  queues_.SendOutput();
  queues_.PullBuffered();
  if (Done()) {
    queues_.WakeLoop();
  }
}

bool SftpSession::Done() const {
  if (workerDone_.load()) {
    return true;
  }
  const bool sent = queues_.OutputSent();
  const SessionChannel& channel = *queues_.Channel();
  std::lock_guard lock(queues_.mutex);
  return broken_ || (channel.EofReceived() && channel.Buffered() == 0 && idle_ &&
                     queues_.input.empty() && sent);
}

std::optional<int> SftpSession::ExitStatus() const {
  std::lock_guard lock(queues_.mutex);
  return broken_ ? 1 : 0;
}

void SftpSession::Stop() {
  queues_.Stop();
}

}  // namespace mfs
