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
  changed.notify_all();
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
  changed.notify_all();
}

// The output queues are taken whole and sent from the loop's side as the window allows, so that
// no byte is copied twice. They are taken outside the send: a libssh write may run the event
// loop's callbacks, which take the lock.
void WorkerQueues::SendOutput() {
  if (Send(errors, sendingErrors_, /*errors=*/true)) {
    (void)Send(output, sending_, /*errors=*/false);
  }
}

bool WorkerQueues::Send(std::string& queue, Sending& sending, bool extended) {
  for (size_t room = channel_->RoomWithin(kMostPerWrite); room > 0;
       room = channel_->RoomWithin(kMostPerWrite)) {
    if (sending.Empty()) {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        return true;
      }
      sending.bytes.clear();
      sending.bytes.swap(queue);
      sending.offset = 0;
      changed.notify_all();
    }
    const size_t n = std::min(room, sending.bytes.size() - sending.offset);
    const std::span<const char> chunk(sending.bytes.data() + sending.offset, n);
    sending.offset += n;
    if (!(extended ? channel_->SendErrors(chunk) : channel_->Send(chunk))) {
      return false;
    }
  }
  return false;
}

bool WorkerQueues::OutputSent() const {
  std::lock_guard lock(mutex);
  return output.empty() && errors.empty() && sending_.Empty() && sendingErrors_.Empty();
}

void WorkerQueues::Settle() {
  SendOutput();
  PullBuffered();
  if (channel_ == nullptr || !channel_->EofReceived() || channel_->Buffered() > 0) {
    return;
  }
  std::lock_guard lock(mutex);
  if (!eof) {
    eof = true;
    changed.notify_all();
  }
}

void WorkerQueues::Stop() {
  std::lock_guard lock(mutex);
  stopping = true;
  channel_ = nullptr;
  changed.notify_all();
}

}  // namespace mfs
