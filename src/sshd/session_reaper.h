// Sessions whose channel has ended but whose work has not: each is kept until it has finished,
// since a command loop may still be waiting on the store; each says it has finished through the
// wake descriptor. The same descriptor wakes the event loop for a session's queues, so its wakes
// are taken before the sessions look at what changed, never after: a wake written meanwhile then
// stays for the next poll instead of being lost with the older ones.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <memory>

#include "sshd/channel.h"
#include "sshd/handles.h"

namespace mfs {

class SessionReaper {
 public:
  SessionReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int WakeFd() const { return wake_.Get(); }
  void Adopt(std::unique_ptr<SessionChannel> session) {
    if (!session->Finished()) {
      finishing_.push_back(std::move(session));
    }
  }
  // Waits until every adopted session has finished.
  void WaitAll() {
    for (TakeWakes(), ReapFinished(); !finishing_.empty(); TakeWakes(), ReapFinished()) {
      pollfd woken{wake_.Get(), POLLIN, 0};
      (void)::poll(&woken, 1, -1);
    }
  }
  // Empties the wake descriptor: what was written so far has been seen.
  void TakeWakes() {
    uint64_t count = 0;
    while (::read(wake_.Get(), &count, sizeof count) > 0) {
    }
  }
  // Drops the adopted sessions that have finished; their wakes were taken before.
  void ReapFinished() {
    finishing_.remove_if([](const std::unique_ptr<SessionChannel>& s) { return s->Finished(); });
  }

 private:
  UniqueFd wake_;
  std::list<std::unique_ptr<SessionChannel>> finishing_;
};

}  // namespace mfs
