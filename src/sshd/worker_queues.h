// The two byte queues between a connection's event loop and the thread of a session that has no
// terminal (SFTP, scp): the loop moves the client's bytes into the input queue and the output
// queue's bytes to the channel as its window allows; the worker blocks on them. Bytes the input
// queue has no room for stay in libssh's buffer and hold back the client's window.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>

#include "sshd/channel.h"

namespace mfs {

class WorkerQueues {
 public:
  WorkerQueues(size_t mostInput, size_t mostOutput, int wakeFd)
      : inputLimit(mostInput), outputLimit(mostOutput), wakeFd_(wakeFd) {}

  // The loop's side. Attach comes first; after Stop the channel is no longer touched.
  void Attach(SessionChannel& channel) { channel_ = &channel; }
  SessionChannel* Channel() const { return channel_; }
  size_t TakeInput(std::span<const char> data);
  void PullBuffered();
  void SendOutput();
  // Whether every byte the worker queued has gone to the channel.
  bool OutputSent() const;
  // The loop's round for a worker that reads a stream: sends what the worker queued, takes the
  // bytes libssh held back, and tells the worker of the client's EOF once every byte the client
  // sent before it is in the input queue.
  void Settle();
  void Stop();

  // Either side: makes the event loop run a round.
  void WakeLoop() const;

  // What the queues hold at most before the other side waits.
  const size_t inputLimit;
  const size_t outputLimit;
  // Shared between the loop and the worker, under `mutex`; `changed` tells either of a change.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string input;
  std::string output;
  std::string errors;  // the standard error, for a worker that has one: sent as extended data
  bool stopping = false;
  bool inputRefused = false;  // the loop left client bytes in the channel's buffer
  bool eof = false;           // the client's last byte is in the input queue

 private:
  const int wakeFd_;
  SessionChannel* channel_ = nullptr;
  // The loop's own: output taken from a queue, sent from `offset` on.
  struct Sending {
    std::string bytes;
    size_t offset = 0;
    bool Empty() const { return offset == bytes.size(); }
  };
  // Sends what `queue` holds through `sending`; false when the window or the channel stops it.
  bool Send(std::string& queue, Sending& sending, bool extended);

  Sending sending_;
  Sending sendingErrors_;
};

}  // namespace mfs
