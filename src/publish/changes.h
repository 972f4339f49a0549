// The changes of the site's tree as the publishing sees them: when the last one ended, how many
// there were, and a way to hold them off while the daemon collects garbage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace mfs::publish {

class SiteChanges {
 public:
  // One change of the tree while it runs; its end counts as a change of the site.
  class Change {
   public:
    explicit Change(SiteChanges& changes) : changes_(changes), running_(changes.inFlight_) {}
    ~Change() {
      running_.unlock();
      changes_.Ended();
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    SiteChanges& changes_;
    std::shared_lock<std::shared_mutex> running_;
  };

  Change Begin() { return Change(*this); }
  // While the lock is held no change runs; those that start meanwhile wait.
  std::unique_lock<std::shared_mutex> HoldOff() { return std::unique_lock(inFlight_); }
  // Called, without any lock of the caller held, at the end of every change.
  void OnChange(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  void Ended() {
    if (listener_) {
      listener_();
    }
  }

  std::shared_mutex inFlight_;
  std::function<void()> listener_;
};

}  // namespace mfs::publish
