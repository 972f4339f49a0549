// Changes that the daemon keeps in its memory until a flush, flushed together. Kubo writes a
// change of MFS to its repository only when asked to flush, and a flush writes every folder from
// the changed entry up to the root: one flush per save costs more than the save. So the daemon's
// tree leaves its changes unflushed and tells this group of each; the group flushes them all at
// once, at most `within` after the first of them, before the daemon's own limit of unflushed
// changes, and at once where a client asks for its changes to be durable (Sync). Every change is
// answered once it stands whole in the daemon's MFS, where every client sees it; should the
// daemon crash, what it had not flushed is lost and every entry is as it was at the last flush,
// as a file system's files are after a power cut.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/error.h"

namespace mfs {

class GroupCommit {
 public:
  // One flush of every change made so far.
  using FlushCall = std::function<Status()>;
  static constexpr std::chrono::milliseconds kWithin{1000};
  // Below Kubo's own limit (Internal.MFSNoFlushLimit, 256 by default), after which it refuses
  // unflushed changes until a flush.
  static constexpr size_t kMaxUnflushed = 128;

  explicit GroupCommit(FlushCall flush, std::chrono::milliseconds within = kWithin,
                       size_t maxUnflushed = kMaxUnflushed);
  // Flushes what is left unflushed, then ends the flushing thread.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Makes one change of the daemon's that it leaves unflushed: no flush runs while it is made,
  // so that a flush never meets a change half done. `change` returns a Status or a Result.
  template <class Change>
  auto Changing(Change&& change) -> std::invoke_result_t<Change> {
    std::unique_lock lock(mutex_);
    auto made = change();
    Changed(lock);
    return made;
  }

  // Flushes now every change made before the call: for fsync, a session's end, a publish, the
  // server's shutdown. Nothing to flush costs nothing.
  Status Sync();

  // The changes made since the last flush that succeeded.
  size_t Unflushed() const;
  // Counts what an earlier run may have left unflushed in the daemon (a server that was killed),
  // for the first flush to take.
  void AdoptLeftUnflushed();

 private:
  void Changed(std::unique_lock<std::mutex>& lock);
  Status FlushLocked();
  void Run(std::stop_token stop);

  FlushCall flush_;
  const std::chrono::milliseconds within_;
  const size_t maxUnflushed_;
  // Held by a change while it is made and by a flush.
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  size_t unflushed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> firstUnflushed_;
  std::jthread flusher_;  // last: it starts once everything above is there
};

// At a session's end, where there is a group: flushes what is left unflushed, so that a client
// whose session has ended finds its changes durable. A failure is logged.
void SyncAtSessionEnd(GroupCommit* commits);

}  // namespace mfs
