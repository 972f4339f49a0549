// The log lines one client causes once logged in, held to a rate as the lines before login are:
// a connection's threads (its own, its sessions', their pipeline stages') log through the
// connection's rate, and what is left out is counted in the next line let through.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace mfs {

// Lines a second, and how many may come at once after a quiet spell.
inline constexpr double kClientLogLinesPerSecond = 50;
inline constexpr double kClientLogBurst = 500;

// A token bucket; thread-safe.
class LogRate {
 public:
  explicit LogRate(double linesPerSecond = kClientLogLinesPerSecond, double burst = kClientLogBurst)
      : linesPerSecond_(linesPerSecond), burst_(burst), tokens_(burst) {}

  // Whether a line may be written now; `leftOut` is set to the lines refused since the last one
  // let through.
  bool Take(uint64_t& leftOut);

 private:
  const double linesPerSecond_;
  const double burst_;
  std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  uint64_t leftOut_ = 0;
};

// Makes `rate` the calling thread's for the object's life (nullptr: lines without a bound, as
// the call timing's, which the benchmark counts).
class LogRateScope {
 public:
  explicit LogRateScope(std::shared_ptr<LogRate> rate);
  ~LogRateScope();
  LogRateScope(const LogRateScope&) = delete;
  LogRateScope& operator=(const LogRateScope&) = delete;

  // The calling thread's rate; nullptr for none.
  static std::shared_ptr<LogRate> Current();

 private:
  std::shared_ptr<LogRate> outer_;
};

}  // namespace mfs
