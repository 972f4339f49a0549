#include "sshd/scp_session.h"

#include "base/fixed.h"
#include "base/log.h"
#include "scp/scp.h"

namespace mfs {

// The queues as the protocol's thread reads and writes them. Reads take the whole input queue
// at once, so that no byte is copied twice.
class ScpSession::QueueStream : public scp::Stream {
 public:
  explicit QueueStream(ScpSession& session) : queues_(session.queues_) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == taken_.size()) {
      std::unique_lock lock(queues_.mutex);
      queues_.changed.wait(
          lock, [&] { return queues_.stopping || queues_.eof || !queues_.input.empty(); });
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
    std::copy_n(taken_.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }

  Status Write(std::string_view bytes) override {
    std::unique_lock lock(queues_.mutex);
    queues_.changed.wait(
        lock, [&] { return queues_.stopping || queues_.output.size() < queues_.outputLimit; });
    if (queues_.stopping) {
      return Fail(Error("the session ended"));
    }
    if (queues_.output.empty()) {
      queues_.WakeLoop();
    }
    queues_.output.append(bytes);
    return {};
  }

 private:
  WorkerQueues& queues_;
  std::string taken_;
  size_t offset_ = 0;
};

ScpSession::ScpSession(std::shared_ptr<FileTree> tree, std::shared_ptr<GroupCommit> commits,
                       std::string command, int wakeFd)
    : tree_(std::move(tree)),
      commits_(std::move(commits)),
      command_(std::move(command)),
      queues_(kInputLimit, kOutputLimit, wakeFd) {}

bool ScpSession::Serves(std::string_view command) {
  return scp::IsScpCommand(command);
}

bool ScpSession::Start(SessionChannel& channel) {
  queues_.Attach(channel);
  LogPastRate("scp session started: " + Quote(command_));
  auto started = thread_.Start([this] { ProtocolThread(); }, fixed::kSessionStackBytes);
  if (!started) {
    Log("Failed to start scp: " + started.error().Message());
    return false;
  }
  return true;
}

void ScpSession::ProtocolThread() {
  QueueStream stream(*this);
  auto options = scp::ParseCommand(command_);
  const int status =
      options ? scp::Serve(*tree_, *options, stream) : scp::Refuse(options.error(), stream);
  SyncAtSessionEnd(commits_.get());
  {
    std::lock_guard lock(queues_.mutex);
    status_ = status;
  }
  LogPastRate("scp session ended with status " + std::to_string(status));
  workerDone_.store(true);
  queues_.WakeLoop();
}

size_t ScpSession::TakeInput(std::span<const char> data) {
  return queues_.TakeInput(data);
}

void ScpSession::Settle() {
  queues_.Settle();
  if (Done()) {
    queues_.WakeLoop();
  }
}

bool ScpSession::Done() const {
  return workerDone_.load() && queues_.OutputSent();
}

std::optional<int> ScpSession::ExitStatus() const {
  std::lock_guard lock(queues_.mutex);
  return status_;
}

void ScpSession::Stop() {
  queues_.Stop();
}

}  // namespace mfs
