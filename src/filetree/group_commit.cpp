#include "filetree/group_commit.h"

#include <utility>

#include "base/log.h"

namespace mfs {

GroupCommit::GroupCommit(FlushCall flush, std::chrono::milliseconds within, size_t maxUnflushed)
    : flush_(std::move(flush)),
      within_(within),
      maxUnflushed_(maxUnflushed),
      flusher_([this](std::stop_token stop) { Run(stop); }) {}

GroupCommit::~GroupCommit() {
  flusher_.request_stop();
  flusher_.join();
  if (Status flushed = Sync(); !flushed) {
    Log("flush: the last changes may be lost: " + flushed.error().Message());
  }
}

Status GroupCommit::Sync() {
  std::unique_lock lock(mutex_);
  return FlushLocked();
}

size_t GroupCommit::Unflushed() const {
  std::lock_guard lock(mutex_);
  return unflushed_;
}

void GroupCommit::AdoptLeftUnflushed() {
  std::unique_lock lock(mutex_);
  Changed(lock);
}

// A change whose call failed may still have changed something: it counts all the same.
void GroupCommit::Changed(std::unique_lock<std::mutex>& lock) {
  ++unflushed_;
  if (!firstUnflushed_) {
    firstUnflushed_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  if (unflushed_ >= maxUnflushed_) {
    if (Status flushed = FlushLocked(); !flushed) {
      Log("flush: " + flushed.error().Message());
    }
  }
  (void)lock;
}

// On failure the changes stay counted, for the next flush to take.
Status GroupCommit::FlushLocked() {
  if (unflushed_ == 0) {
    return {};
  }
  if (Status flushed = flush_(); !flushed) {
    return Fail(Error::Wrap("flush of the daemon's changes", flushed.error()));
  }
  unflushed_ = 0;
  firstUnflushed_.reset();
  return {};
}

// Waits for a first unflushed change, then for `within_` from it, and flushes; a flush that
// fails is tried again `within_` later. The thread holds no connection to the daemon between
// its flushes (flush_ closes what it kept).
void GroupCommit::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!changed_.wait(lock, stop, [this] { return firstUnflushed_.has_value(); })) {
      return;
    }
    const auto due = *firstUnflushed_ + within_;
    if (changed_.wait_until(lock, stop, due, [this] { return !firstUnflushed_; })) {
      continue;  // a Sync or the limit flushed them meanwhile
    }
    if (stop.stop_requested()) {
      return;
    }
    if (Status flushed = FlushLocked(); !flushed) {
      Log("flush: " + flushed.error().Message() + "; trying again");
      firstUnflushed_ = std::chrono::steady_clock::now();
    }
  }
}

void SyncAtSessionEnd(GroupCommit* commits) {
  if (commits == nullptr) {
    return;
  }
  if (Status flushed = commits->Sync(); !flushed) {
    Log("session end: " + flushed.error().Message());
  }
}

}  // namespace mfs
