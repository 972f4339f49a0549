// Ctrl-C from a person at the terminal while one of their commands runs. The terminal's input
// side (the connection's event loop) reports the key; the command loop arms and disarms it around
// each command; the interpreter and the built-ins ask whether they should stop. One atomic state,
// so that a key pressed just as the command ends is never lost or taken for the next one.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace mfs {

// The byte a terminal sends for Ctrl-C.
inline constexpr char kInterruptKey = '\x03';
// The exit status of a command that Ctrl-C stopped, as a shell gives it (128 + SIGINT).
inline constexpr int kInterruptedStatus = 130;

// What a read or write of a command stopped by Ctrl-C fails with.
inline const Error& ErrInterrupted() {
  static const Error interrupted("interrupted");
  return interrupted;
}

class Interruption {
 public:
  // A command typed by a person starts: Ctrl-C from now on stops it.
  void Arm() { state_.store(kRunning); }
  // The command is over (or none runs); true when Ctrl-C stopped it.
  bool Disarm() { return state_.exchange(kIdle) == kInterrupted; }
  // Ctrl-C came in: true when it stopped a running command (the key is then used up), false
  // when none runs (the key is input like any other).
  bool Interrupt() {
    int running = kRunning;
    if (state_.compare_exchange_strong(running, kInterrupted)) {
      std::lock_guard lock(wakeMutex_);
      if (wake_) {
        wake_();  // a command that waits (sleep, a read of the terminal) stops at once
      }
      return true;
    }
    return state_.load() == kInterrupted;
  }
  // `wake` runs on the thread that reports Ctrl-C, each time it stops a command: it wakes the
  // command's waits. Set before the commands run and cleared (nullptr) before what it wakes goes.
  void WakeWith(std::function<void()> wake) {
    std::lock_guard lock(wakeMutex_);
    wake_ = std::move(wake);
  }
  bool Armed() const { return state_.load() != kIdle; }
  // The running command should stop.
  bool Requested() const { return state_.load() == kInterrupted; }

 private:
  enum : int { kIdle, kRunning, kInterrupted };
  std::atomic<int> state_{kIdle};
  std::mutex wakeMutex_;
  std::function<void()> wake_;
};

}  // namespace mfs
