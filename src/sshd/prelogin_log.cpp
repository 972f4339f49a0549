#include "sshd/prelogin_log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.h"

namespace mfs {
namespace {

// A token bucket shared by every connection of the process.
class PreLoginRate {
 public:
  // Whether a line may be written now; `leftOut` is set to the lines refused since the last one
  // let through.
  bool Take(uint64_t& leftOut) {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> passed = now - last_;
    last_ = now;
    tokens_ = std::min(kPreLoginBurst, tokens_ + passed.count() * kPreLoginLinesPerSecond);
    if (tokens_ < 1) {
      ++leftOut_;
      return false;
    }
    tokens_ -= 1;
    leftOut = std::exchange(leftOut_, 0);
    return true;
  }

 private:
  std::mutex mutex_;
  double tokens_ = kPreLoginBurst;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  uint64_t leftOut_ = 0;
};

PreLoginRate& Rate() {
  static PreLoginRate rate;
  return rate;
}

}  // namespace

void LogBeforeLogin(std::string_view message) {
  uint64_t leftOut = 0;
  if (!Rate().Take(leftOut)) {
    return;
  }
  if (leftOut > 0) {
    Log("left out " + std::to_string(leftOut) +
        " log lines of connections that had not logged in: too many at once");
  }
  Log(message);
}

}  // namespace mfs
