#include "sshd/scp_session.h"

#include <unistd.h>

#include "base/fixed.h"
#include "base/log.h"
#include "scp/scp.h"

namespace mfs {

// The queues as the protocol's thread reads and writes them. Reads take the whole input queue
// at once, so that no byte is copied twice.
class ScpSession::QueueStream : public scp::Stream {
 public:
  explicit QueueStream(ScpSession& session) : session_(session) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == taken_.size()) {
      std::unique_lock lock(session_.mutex_);
      session_.changed_.wait(
          lock, [&] { return session_.stopping_ || session_.eof_ || !session_.input_.empty(); });
      if (session_.stopping_) {
        return Fail(Error("the session ended"));
      }
      if (session_.input_.empty()) {
        return Fail(ErrEOF());
      }
      taken_.clear();
      taken_.swap(session_.input_);
      offset_ = 0;
      if (std::exchange(session_.inputRefused_, false)) {
        session_.WakeLoop();
      }
    }
    const size_t n = std::min(buffer.size(), taken_.size() - offset_);
    std::copy_n(taken_.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }

  Status Write(std::string_view bytes) override {
    std::unique_lock lock(session_.mutex_);
    session_.changed_.wait(
        lock, [&] { return session_.stopping_ || session_.output_.size() < kOutputLimit; });
    if (session_.stopping_) {
      return Fail(Error("the session ended"));
    }
    if (session_.output_.empty()) {
      session_.WakeLoop();
    }
    session_.output_.append(bytes);
    return {};
  }

 private:
  ScpSession& session_;
  std::string taken_;
  size_t offset_ = 0;
};

ScpSession::ScpSession(std::shared_ptr<FileTree> tree, std::string command, int wakeFd)
    : tree_(std::move(tree)), command_(std::move(command)), wakeFd_(wakeFd) {}

bool ScpSession::Serves(std::string_view command) {
  return scp::IsScpCommand(command);
}

bool ScpSession::Start(SessionChannel& channel) {
  channel_ = &channel;
  Log("scp session started: " + Quote(command_));
  auto started = thread_.Start([this] { ProtocolThread(); }, fixed::kSessionStackBytes);
  if (!started) {
    Log("Failed to start scp: " + started.error().Message());
    return false;
  }
  return true;
}

void ScpSession::WakeLoop() const {
  const uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

void ScpSession::ProtocolThread() {
  QueueStream stream(*this);
  auto options = scp::ParseCommand(command_);
  const int status =
      options ? scp::Serve(*tree_, *options, stream) : scp::Refuse(options.error(), stream);
  {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  Log("scp session ended with status " + std::to_string(status));
  workerDone_.store(true);
  WakeLoop();
}

size_t ScpSession::TakeInput(std::span<const char> data) {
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

// What libssh still buffers, once the queue is half empty, in one go (see SftpSession).
void ScpSession::PullBuffered() {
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

// The client's EOF reaches the protocol only after every byte it sent before.
void ScpSession::NoteEof() {
  if (!channel_->EofReceived() || channel_->Buffered() > 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!eof_) {
    eof_ = true;
    changed_.notify_one();
  }
}

// The output queue is taken whole and sent from the loop's side as the window allows, so that
// no byte is copied twice. It is taken outside the send: a libssh write may run the event
// loop's callbacks, which take the lock.
void ScpSession::SendOutput() {
  for (size_t room = channel_->OutputRoom(); room > 0; room = channel_->OutputRoom()) {
    if (sendingOffset_ == sending_.size()) {
      std::lock_guard lock(mutex_);
      if (output_.empty()) {
        return;
      }
      sending_.clear();
      sending_.swap(output_);
      sendingOffset_ = 0;
      changed_.notify_one();
    }
    const size_t n = std::min(room, sending_.size() - sendingOffset_);
    const std::span<const char> chunk(sending_.data() + sendingOffset_, n);
    sendingOffset_ += n;
    if (!channel_->Send(chunk)) {
      return;
    }
  }
}

void ScpSession::Settle() {
  SendOutput();
  PullBuffered();
  NoteEof();
  if (Done()) {
    WakeLoop();
  }
}

bool ScpSession::Done() const {
  if (!workerDone_.load()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  return output_.empty() && sendingOffset_ == sending_.size();
}

std::optional<int> ScpSession::ExitStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ScpSession::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  channel_ = nullptr;
  changed_.notify_one();
}

}  // namespace mfs
