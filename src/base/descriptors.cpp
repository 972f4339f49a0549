#include "base/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace mfs {

size_t FreeDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 0;  // the last descriptor is taken (or /proc is missing): nothing to spare
  }
  size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    open += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(dir);
  open -= open > 0 ? 1 : 0;  // the folder's own descriptor, gone again
  const auto soft = static_cast<size_t>(limit.rlim_cur);
  return open < soft ? soft - open : 0;
}

namespace {

// Counting costs about 0.2 us a descriptor (0.2 ms with a thousand open), too much for every
// daemon call: while plenty are free, a count serves the calls of the next few milliseconds,
// which cannot open more than a fraction of the margin meanwhile.
constexpr size_t kPlentyMargin = 512;
constexpr auto kCountServes = std::chrono::milliseconds(20);

std::atomic<bool> reserveOn{false};
std::atomic<size_t> lastFree{0};
std::atomic<int64_t> lastCountAt{0};  // steady clock, nanoseconds; 0: never counted

size_t RecentFreeDescriptors(size_t reserve) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t at = lastCountAt.load(std::memory_order_relaxed);
  const size_t free = lastFree.load(std::memory_order_relaxed);
  if (at != 0 && free >= reserve + kPlentyMargin &&
      now - at < std::chrono::nanoseconds(kCountServes).count()) {
    return free;
  }
  const size_t counted = FreeDescriptors();
  lastFree.store(counted, std::memory_order_relaxed);
  lastCountAt.store(now, std::memory_order_relaxed);
  return counted;
}

}  // namespace

void KeepDescriptorsForLogins() {
  reserveOn.store(true, std::memory_order_relaxed);
}

Status KeepDescriptorReserve(size_t reserve) {
  if (!reserveOn.load(std::memory_order_relaxed)) {
    return {};
  }
  const size_t free = RecentFreeDescriptors(reserve);
  if (free >= reserve) {
    return {};
  }
  return Fail(Error::Typed(kDescriptorReserveType,
                           "too few free descriptors: the server keeps its last " +
                               std::to_string(reserve) + " for new logins (" +
                               std::to_string(free) + " free); close some files first",
                           std::nullopt));
}

}  // namespace mfs
