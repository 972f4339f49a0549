// The pty masters of a connection's terminal sessions, polled together.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "sshd/handles.h"

namespace mfs {

class PtySession;

// The pty masters of one connection's sessions in one epoll set, which the event loop polls as a
// single descriptor, so that a round of the loop costs the same with one session as with
// hundreds. Its callback only notes which sessions are ready; they are served after the round,
// outside libssh: a libssh write flushes by polling the whole event again, which would otherwise
// run one session's copy inside another's. The set is made with the first master, so that a
// connection without a terminal holds no descriptor for it.
class MasterPoller {
 public:
  struct Ready {
    PtySession* session;
    short revents;
  };

  // The event that polls the set, and the callback it runs when a master is ready.
  void PollWith(ssh_event event, ssh_event_callback callback, void* userdata) {
    event_ = event;
    callback_ = callback;
    userdata_ = userdata;
  }
  // Takes the set out of the event, before the event goes.
  void StopPolling() {
    if (event_ != nullptr && epoll_.Get() >= 0) {
      ssh_event_remove_fd(event_, epoll_.Get());
    }
    event_ = nullptr;
  }

  // Polls `fd` for `events` (POLLIN, POLLOUT) on behalf of `session`; `added` tells whether the
  // descriptor is in the set already.
  bool Watch(int fd, short events, bool added, PtySession* session) {
    if (!Open()) {
      return false;
    }
    epoll_event event{};
    event.events = static_cast<uint32_t>(events);
    event.data.ptr = session;
    return ::epoll_ctl(epoll_.Get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // Stops polling `fd` and drops what was noted for `session`.
  void Forget(int fd, const PtySession* session) {
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    std::erase_if(ready_, [&](const Ready& ready) { return ready.session == session; });
  }

  // Notes the sessions whose master is ready; epoll's bits are poll's on Linux.
  void Collect() {
    std::array<epoll_event, 64> events;
    const int n = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) {
      auto* session = static_cast<PtySession*>(events[i].data.ptr);
      const auto revents = static_cast<short>(events[i].events);
      auto found = std::ranges::find(ready_, session, &Ready::session);
      if (found == ready_.end()) {
        ready_.push_back({session, revents});
      } else {
        found->revents = static_cast<short>(found->revents | revents);
      }
    }
  }

  bool HasReady() const { return !ready_.empty(); }
  std::optional<Ready> TakeReady() {
    if (ready_.empty()) {
      return std::nullopt;
    }
    const Ready ready = ready_.front();
    ready_.pop_front();
    return ready;
  }

 private:
  bool Open() {
    if (epoll_.Get() >= 0) {
      return true;
    }
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll.Get() < 0 || event_ == nullptr ||
        ssh_event_add_fd(event_, epoll.Get(), POLLIN, callback_, userdata_) != SSH_OK) {
      return false;
    }
    epoll_ = std::move(epoll);
    return true;
  }

  ssh_event event_ = nullptr;
  ssh_event_callback callback_ = nullptr;
  void* userdata_ = nullptr;
  UniqueFd epoll_;
  std::deque<Ready> ready_;
};

}  // namespace mfs
