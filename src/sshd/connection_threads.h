// The threads that serve connections, side by side; each is joined once it has finished.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <thread>

#include "base/error.h"
#include "sshd/handles.h"

namespace mfs {

class ConnectionThreads {
 public:
  ConnectionThreads();
  // Waits for every connection to end.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Readable once a thread has finished.
  int WakeFd() const { return wake_.Get(); }
  Status Start(std::function<void()> body);
  void JoinFinished();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  UniqueFd wake_;
  std::list<Worker> workers_;
};

}  // namespace mfs
