#include "script/terminal_input.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace mfs::script {

bool InputReady(int descriptor) {
  pollfd ready{descriptor, POLLIN, 0};
  return descriptor < 0 || ::poll(&ready, 1, 0) != 0;
}

TerminalInput::TerminalInput(LineReader& lines, int descriptor)
    : lines_(&lines),
      descriptor_(descriptor),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      turn_(InputTurn::Current()) {}

TerminalInput::TerminalInput(LineReader& lines, int descriptor,
                             std::function<Result<size_t>(std::span<char>)> direct)
    : TerminalInput(lines, descriptor) {
  direct_ = std::move(direct);
}

TerminalInput::TerminalInput(NoTerminal)
    : lines_(nullptr),
      descriptor_(-1),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      turn_(nullptr) {}

TerminalInput::~TerminalInput() {
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

void TerminalInput::Wake() {
  const uint64_t one = 1;
  if (wake_ >= 0) {
    (void)!::write(wake_, &one, sizeof one);
  }
  if (woken_) {
    woken_();
  }
}

bool TerminalInput::Wait(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  if (descriptor_ < 0 && lines_ != nullptr) {
    return true;  // a session without a source (tests, fuzzing) has no time to wait for
  }
  uint64_t count = 0;
  (void)!::read(wake_, &count, sizeof count);
  // Only time passes: the sessions behind this one need not wait for it.
  if (turn_ != nullptr) {
    turn_->Waiting();
  }
  const struct TookAfter {
    InputTurn* turn;
    ~TookAfter() {
      if (turn != nullptr) {
        turn->Took();
      }
    }
  } tookAfter{turn_};
  const Clock::time_point end = Clock::now() + duration;
  for (;;) {
    if (signalled_ && signalled_()) {
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      return true;
    }
    // The terminal's hang-up is reported whatever is asked for.
    pollfd waits[] = {{wake_, POLLIN, 0}, {descriptor_, 0, 0}};
    const int timeout = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    if (::poll(waits, descriptor_ >= 0 ? 2 : 1, timeout) > 0 && waits[1].revents != 0) {
      return false;
    }
    (void)!::read(wake_, &count, sizeof count);
  }
}

Result<size_t> TerminalInput::Read(std::span<char> buffer) {
  if (lines_ == nullptr) {
    return Fail(Error::FromErrno("read terminal", ENXIO));
  }
  if (descriptor_ >= 0 && !lines_->HasBuffered()) {
    // A wake-up from before is spent; a signal that came since is still waiting to be taken.
    uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    if (signalled_ && signalled_()) {
      return Fail(ErrEOF());
    }
    if (turn_ != nullptr && !InputReady(descriptor_)) {
      turn_->Waiting();  // LineReader's read takes the input that comes
    }
    pollfd waits[] = {{descriptor_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int ready = 0;
    do {
      ready = ::poll(waits, wake_ >= 0 ? 2 : 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      return Fail(Error::FromErrno("poll terminal", errno));
    }
    if (waits[1].revents != 0) {
      return Fail(ErrEOF());
    }
  }
  if (direct_ && !lines_->HasBuffered()) {
    Result<size_t> n = direct_(buffer);
    if (turn_ != nullptr) {
      turn_->Took();
    }
    return n;
  }
  return lines_->ReadThrough(buffer);
}

}  // namespace mfs::script
