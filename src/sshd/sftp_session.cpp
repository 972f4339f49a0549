#include "sshd/sftp_session.h"

#include <unistd.h>

#include "base/fixed.h"
#include "base/log.h"
#include "sftp/server.h"

namespace mfs {

SftpSession::SftpSession(std::shared_ptr<FileTree> tree, SessionBounds bounds, int wakeFd)
    : tree_(std::move(tree)), bounds_(bounds), wakeFd_(wakeFd) {}

bool SftpSession::Start(SessionChannel& channel) {
  channel_ = &channel;
  Log("sftp session started");
  auto started = thread_.Start([this] { ServerThread(); }, fixed::kSessionStackBytes);
  if (!started) {
    Log("Failed to start the sftp server: " + started.error().Message());
    return false;
  }
  return true;
}

void SftpSession::WakeLoop() const {
  const uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

// The server's thread: takes what arrived, answers one packet at a time while the output queue
// has room, and ends when the session stops. Ending drops the server, which aborts the files
// still open, so a client that vanished leaves every old file whole.
void SftpSession::ServerThread() {
  {
    sftp::Server server(*tree_, bounds_, [this] {
      const std::lock_guard lock(mutex_);
      return stopping_;
    });
    bool morePackets = false;
    for (;;) {
      std::string arrived;
      {
        std::unique_lock lock(mutex_);
        // Going idle may be what lets the session end (the client sent EOF): the loop checks.
        const bool wasIdle = std::exchange(idle_, !morePackets && input_.empty());
        if (idle_ && !wasIdle) {
          WakeLoop();
        }
        changed_.wait(lock, [&] {
          return stopping_ || (output_.size() < kOutputLimit && (morePackets || !input_.empty()));
        });
        idle_ = false;
        if (stopping_) {
          break;
        }
        if (server.Pending() < kInputLimit) {
          arrived.swap(input_);
          if (std::exchange(inputRefused_, false)) {
            WakeLoop();
          }
        }
      }
      server.Append(arrived);
      auto reply = server.Step();
      if (!reply) {
        Log("sftp: " + reply.error().Message());
        std::lock_guard lock(mutex_);
        broken_ = true;
        break;
      }
      morePackets = reply->has_value();
      if (morePackets) {
        std::lock_guard lock(mutex_);
        if (output_.empty()) {
          WakeLoop();
        }
        output_ += **reply;
      }
    }
  }
  Log("sftp session ended");
  workerDone_.store(true);
  WakeLoop();
}

// Client bytes go to the input queue while it has room; the rest stays in libssh's buffer and
// holds back the client's window until the server has caught up.
size_t SftpSession::TakeInput(std::span<const char> data) {
  if (channel_ == nullptr) {
    return 0;
  }
  std::lock_guard lock(mutex_);
  if (stopping_ || input_.size() >= kInputLimit) {
    inputRefused_ = true;
    return 0;
  }
  const size_t took = std::min(data.size(), kInputLimit - input_.size());
  input_.append(data.data(), took);
  inputRefused_ = took < data.size();
  changed_.notify_one();
  return took;
}

// What libssh still buffers, once the queue is half empty: all of it in one go, as the terminal
// sessions pull it, so the queue holds at most its limit and one window.
void SftpSession::PullBuffered() {
  if (channel_->Buffered() == 0) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (input_.size() > kInputLimit / 2) {
      return;
    }
  }
  std::string pulled = channel_->PullInput();
  std::lock_guard lock(mutex_);
  input_ += pulled;
  changed_.notify_one();
}

// Replies to the client as far as its window goes. The bytes leave the queue before they are
// sent: a libssh write may run the event loop's callbacks, which take the lock.
void SftpSession::SendOutput() {
  for (size_t room = channel_->OutputRoom(); room > 0; room = channel_->OutputRoom()) {
    std::string chunk;
    {
      std::lock_guard lock(mutex_);
      const size_t n = std::min(room, output_.size());
      if (n == 0) {
        return;
      }
      chunk = output_.substr(0, n);
      output_.erase(0, n);
      changed_.notify_one();
    }
    if (!channel_->Send(chunk)) {
      return;
    }
  }
}

// The channel asks Done before Settle: once the last reply has gone, another round ends it.
void SftpSession::Settle() {
  SendOutput();
  PullBuffered();
  if (Done()) {
    WakeLoop();
  }
}

bool SftpSession::Done() const {
  if (workerDone_.load()) {
    return true;
  }
  std::lock_guard lock(mutex_);
  return broken_ || (channel_->EofReceived() && channel_->Buffered() == 0 && idle_ &&
                     input_.empty() && output_.empty());
}

std::optional<int> SftpSession::ExitStatus() const {
  std::lock_guard lock(mutex_);
  return broken_ ? 1 : 0;
}

void SftpSession::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  channel_ = nullptr;
  changed_.notify_one();
}

}  // namespace mfs
