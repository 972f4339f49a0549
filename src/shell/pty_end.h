// One end of a session's pseudo-terminal pair, and the opening of a new pair.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "shell/shell.h"

namespace mfs {

// The error of an end that was never opened.
Error InvalidArgument();

// An end of the pseudo-terminal pair: absent, open on its descriptor, or closed for good. A closed
// end never touches a descriptor again, since its number may belong to something else by then.
class PtyEnd {
 public:
  PtyEnd() = default;
  PtyEnd(std::string name, int fd) : name_(std::move(name)), fd_(fd), state_(State::kOpen) {}
  ~PtyEnd() { CloseQuietly(); }
  PtyEnd(PtyEnd&& other) noexcept
      : name_(std::move(other.name_)),
        fd_(std::exchange(other.fd_, -1)),
        state_(std::exchange(other.state_, State::kAbsent)) {}
  PtyEnd& operator=(PtyEnd&& other) noexcept {
    if (this != &other) {
      CloseQuietly();
      name_ = std::move(other.name_);
      fd_ = std::exchange(other.fd_, -1);
      state_ = std::exchange(other.state_, State::kAbsent);
    }
    return *this;
  }
  PtyEnd(const PtyEnd&) = delete;
  PtyEnd& operator=(const PtyEnd&) = delete;

  bool IsAbsent() const { return state_ == State::kAbsent; }
  bool IsOpen() const { return state_ == State::kOpen; }
  int Descriptor() const { return IsOpen() ? fd_ : -1; }

  // No error while the end is open; otherwise the error that `op` on it reports.
  Status CheckOpen(std::string_view op) const {
    switch (state_) {
      case State::kOpen:
        return {};
      case State::kAbsent:
        return Fail(InvalidArgument());
      case State::kClosed:
        return Fail(Error::Wrap(Context(op), ErrFileClosed()));
    }
    return {};
  }

  Status Close() {
    if (auto open = CheckOpen("close"); !open) {
      return open;
    }
    state_ = State::kClosed;
    // On Linux the descriptor is released even when close reports EINTR.
    if (::close(std::exchange(fd_, -1)) < 0 && errno != EINTR) {
      return Fail(Error::FromErrno(Context("close"), errno));
    }
    return {};
  }

  // One read: the count, 0 when a non-blocking end has nothing now, ErrEOF at the end of input.
  Result<size_t> Read(std::span<char> buffer) {
    if (auto open = CheckOpen("read"); !open) {
      return Fail(open.error());
    }
    if (buffer.empty()) {
      return 0;
    }
    const ssize_t n = Retrying([&] { return ::read(fd_, buffer.data(), buffer.size()); });
    if (n == 0) {
      return Fail(ErrEOF());
    }
    return Counted(n, "read");
  }

  // One write: how many bytes the terminal took, 0 when a non-blocking end takes none now.
  Result<size_t> Write(std::span<const char> bytes) {
    if (auto open = CheckOpen("write"); !open) {
      return Fail(open.error());
    }
    if (bytes.empty()) {
      return 0;
    }
    return Counted(Retrying([&] { return ::write(fd_, bytes.data(), bytes.size()); }), "write");
  }

  // Writes every byte, waiting for the terminal as long as it takes.
  Result<size_t> WriteAll(std::string_view bytes) {
    if (auto open = CheckOpen("write"); !open) {
      return Fail(open.error());
    }
    size_t written = 0;
    while (written < bytes.size()) {
      const Result<size_t> n = Write(std::span(bytes.data() + written, bytes.size() - written));
      if (!n) {
        return Fail(n.error());
      }
      written += *n;
    }
    return written;
  }

  // A terminal request; on an end that is not open, EBADF without touching any descriptor.
  Status Request(unsigned long request, void* argument) {
    if (!IsOpen()) {
      return Fail(Error::FromErrno("", EBADF));
    }
    if (::ioctl(fd_, request, argument) < 0) {
      return Fail(Error::FromErrno("", errno));
    }
    return {};
  }

  Status SetNonBlocking() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
      return Fail(Error::FromErrno(Context("fcntl"), errno));
    }
    return {};
  }

 private:
  enum class State { kAbsent, kOpen, kClosed };

  std::string Context(std::string_view op) const {
    std::string context(op);
    context += ' ';
    context += name_;
    return context;
  }

  template <class Call>
  static ssize_t Retrying(Call call) {
    ssize_t n = 0;
    do {
      n = call();
    } while (n < 0 && errno == EINTR);
    return n;
  }

  Result<size_t> Counted(ssize_t n, std::string_view op) const {
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    return Fail(Error::FromErrno(Context(op), errno));
  }

  void CloseQuietly() {
    if (IsOpen()) {
      ::close(fd_);
    }
    fd_ = -1;
    state_ = State::kClosed;
  }

  std::string name_;
  int fd_ = -1;
  State state_ = State::kAbsent;
};

struct Pair {
  PtyEnd master;
  PtyEnd slave;
};

// Opens a new pair: the master from /dev/ptmx, then the slave it names, unlocked. The master is
// made non-blocking for the event loop that polls it; the slave blocks.
Result<Pair> OpenPair();

}  // namespace mfs
