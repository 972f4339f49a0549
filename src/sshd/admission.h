// Who gets served: connections that have not logged in yet are bounded (random early drop past a
// first number, refusal past a second, and a bound per source address), and logged-in clients
// hold one of the login places while later ones wait for a free one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace mfs {

struct StartupBounds {
  size_t begin = 0;      // connections not logged in from which on new ones may be dropped
  unsigned rate = 0;     // the chance (percent) of a drop at `begin`, rising to 100 at `full`
  size_t full = 0;       // from here on every new connection is refused
  size_t perSource = 0;  // connections not logged in from one address
};

// Counts the connections that have not logged in yet, in total and per source address. Every
// call may come from any thread.
class StartupLimiter {
 public:
  explicit StartupLimiter(StartupBounds bounds);

  // A place for a new connection from `source`, or the reason there is none.
  struct Decision {
    bool admitted = false;
    std::string reason;  // why not
  };
  Decision Admit(const std::string& source);
  // The connection from `source` logged in or ended.
  void Leave(const std::string& source);

 private:
  const StartupBounds bounds_;
  std::mutex mutex_;
  size_t total_ = 0;
  std::map<std::string, size_t> bySource_;
  std::minstd_rand random_;
};

// The places of logged-in clients: `capacity` of them (one in the default mode). Take waits until
// a place is free; TakeWithin gives up after `wait`; TryTake does not wait.
class LoginSlot {
 public:
  explicit LoginSlot(size_t capacity = 1) : capacity_(capacity) {}

  bool TryTake();
  void Take();
  bool TakeWithin(std::chrono::milliseconds wait);
  void Release();
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t taken_ = 0;
};

}  // namespace mfs
