#include "sshd/worker_queues.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace mfs {
namespace {

// What one write to the channel hands libssh at most. libssh sends what it was handed at the end
// of every write, so the output of a worker, which is in memory already, goes in pieces of this
// size rather than in the terminal's 64 KiB: a quarter of the sends and wake-ups of the client.
constexpr size_t kMostPerWrite = 256 * 1024;

}  // namespace

void WorkerQueues::WakeLoop() const {
  const uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

size_t WorkerQueues::TakeInput(std::span<const char> data) {
  if (channel_ == nullptr) {
    return 0;
  }
  std::lock_guard lock(mutex);
  if (stopping || input.size() >= inputLimit) {
    inputRefused = true;
    return 0;
  }
  const size_t took = std::min(data.size(), inputLimit - input.size());
  input.append(data.data(), took);
  inputRefused = took < data.size();
  changed.notify_one();
  return took;
}

// What libssh still buffers, once the queue is half empty: all of it in one go, as the terminal
// sessions pull it, so the queue holds at most its limit and one window.
void WorkerQueues::PullBuffered() {
  if (channel_->Buffered() == 0) {
    return;
  }
  {
    std::lock_guard lock(mutex);
    if (input.size() > inputLimit / 2) {
      return;
    }
  }
  std::string pulled = channel_->PullInput();
  std::lock_guard lock(mutex);
  input += pulled;
  changed.notify_one();
}

// The output queue is taken whole and sent from the loop's side as the window allows, so that
// no byte is copied twice. It is taken outside the send: a libssh write may run the event
// loop's callbacks, which take the lock.
void WorkerQueues::SendOutput() {
  for (size_t room = channel_->RoomWithin(kMostPerWrite); room > 0;
       room = channel_->RoomWithin(kMostPerWrite)) {
    if (sendingOffset_ == sending_.size()) {
      std::lock_guard lock(mutex);
      if (output.empty()) {
        return;
      }
      sending_.clear();
      sending_.swap(output);
      sendingOffset_ = 0;
      changed.notify_one();
    }
    const size_t n = std::min(room, sending_.size() - sendingOffset_);
    const std::span<const char> chunk(sending_.data() + sendingOffset_, n);
    sendingOffset_ += n;
    if (!channel_->Send(chunk)) {
      return;
    }
  }
}

bool WorkerQueues::OutputSent() const {
  std::lock_guard lock(mutex);
  return output.empty() && sendingOffset_ == sending_.size();
}

void WorkerQueues::Stop() {
  std::lock_guard lock(mutex);
  stopping = true;
  channel_ = nullptr;
  changed.notify_one();
}

}  // namespace mfs
