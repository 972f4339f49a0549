/*
 * Keeps two mutex-guarded counts: connections that have not logged in, and login places in use. An
 * admission must be matched by one Leave with the same source, and a successful take by one
 * Release, since the unsigned counts would wrap below zero. Refused and timed-out calls change no
 * count.
 */
#include "sshd/admission.h"

namespace mfs {

StartupLimiter::StartupLimiter(StartupBounds bounds)
    : bounds_(bounds), random_(std::random_device{}()) {}

StartupLimiter::Decision StartupLimiter::Admit(const std::string& source) {
  const std::lock_guard lock(mutex_);
  const size_t waiting = total_;
  const auto found = bySource_.find(source);
  const size_t fromSource = found == bySource_.end() ? 0 : found->second;
  if (waiting >= bounds_.full) {
    return {false, std::to_string(waiting) + " connections have not logged in yet"};
  }
  if (fromSource >= bounds_.perSource) {
    return {false,
            std::to_string(fromSource) + " connections from " + source + " have not logged in yet"};
  }
  // Random early drop: from `begin` on, the chance grows in a straight line from `rate` percent
  // to 100 at `full`.
  if (waiting > bounds_.begin) {
    // Here begin < waiting < full, so span is not zero. With begin 10, rate 30, full 100 and 55
    // waiting, chance is 30 + 70 * 45 / 90 = 65, and draws 0 to 64 refuse.
    const size_t over = waiting - bounds_.begin;
    const size_t span = bounds_.full - bounds_.begin;
    const size_t chance = bounds_.rate + (100 - bounds_.rate) * over / span;
    if (std::uniform_int_distribution<size_t>(0, 99)(random_) < chance) {
      return {false, std::to_string(waiting) + " connections have not logged in yet"};
    }
  }
  ++total_;
  ++bySource_[source];
  return {true, {}};
}

void StartupLimiter::Leave(const std::string& source) {
  const std::lock_guard lock(mutex_);
  --total_;
  // Erasing at zero keeps the map from growing with every address seen.
  if (--bySource_[source] == 0) {
    bySource_.erase(source);
  }
}

bool LoginSlot::TryTake() {
  const std::lock_guard lock(mutex_);
  if (taken_ >= capacity_) {
    return false;
  }
  ++taken_;
  return true;
}

void LoginSlot::Take() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a place another caller took first.
  freed_.wait(lock, [this] { return taken_ < capacity_; });
  ++taken_;
}

bool LoginSlot::TakeWithin(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, wait, [this] { return taken_ < capacity_; })) {
    return false;
  }
  ++taken_;
  return true;
}

void LoginSlot::Release() {
  {
    const std::lock_guard lock(mutex_);
    --taken_;
  }
  freed_.notify_one();
}

}  // namespace mfs
