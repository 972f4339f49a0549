#include "base/log_rate.h"

#include <algorithm>
#include <utility>

namespace mfs {
namespace {

thread_local std::shared_ptr<LogRate> tRate;

}  // namespace

bool LogRate::Take(uint64_t& leftOut) {
  const std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> passed = now - last_;
  last_ = now;
  tokens_ = std::min(burst_, tokens_ + passed.count() * linesPerSecond_);
  if (tokens_ < 1) {
    ++leftOut_;
    return false;
  }
  tokens_ -= 1;
  leftOut = std::exchange(leftOut_, 0);
  return true;
}

LogRateScope::LogRateScope(std::shared_ptr<LogRate> rate)
    : outer_(std::exchange(tRate, std::move(rate))) {}

LogRateScope::~LogRateScope() {
  tRate = std::move(outer_);
}

std::shared_ptr<LogRate> LogRateScope::Current() {
  return tRate;
}

}  // namespace mfs
