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
  // One change of the tree while it runs; its end counts as a change of the site. A change
  // never runs inside another one.
  class Change {
   public:
    explicit Change(SiteChanges& changes) : changes_(changes), running_(changes.Enter()) {}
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

  // While it is held no change runs; changes that start meanwhile wait, and so do those that
  // start while it waits for the running ones to end, so that a steady stream of changes cannot
  // keep it out.
  class Quiet {
   public:
    explicit Quiet(SiteChanges& changes) : entry_(changes.entry_), all_(changes.inFlight_) {}

   private:
    std::unique_lock<std::mutex> entry_;
    std::unique_lock<std::shared_mutex> all_;
  };

  Change Begin() { return Change(*this); }
  Quiet HoldOff() { return Quiet(*this); }
  // Called, without any lock of the caller held, at the end of every change.
  void OnChange(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  std::shared_lock<std::shared_mutex> Enter() {
    const std::lock_guard entering(entry_);
    return std::shared_lock(inFlight_);
  }
  void Ended() {
    if (listener_) {
      listener_();
    }
  }

  std::mutex entry_;  // held by a change only on its way in, and by a Quiet throughout
  std::shared_mutex inFlight_;
  std::function<void()> listener_;
};

}  // namespace mfs::publish
