// Owners of descriptors and libssh handles: each closes or frees what it holds when it goes.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace mfs {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SshBindFree {
  void operator()(ssh_bind bind) const { ssh_bind_free(bind); }
};
struct SshSessionFree {
  void operator()(ssh_session session) const {
    ssh_disconnect(session);
    ssh_free(session);
  }
};
struct SshEventFree {
  void operator()(ssh_event event) const { ssh_event_free(event); }
};
struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct SshCharFree {
  void operator()(char* text) const { ssh_string_free_char(text); }
};
using SshBind = std::unique_ptr<ssh_bind_struct, SshBindFree>;
using SshSessionOwner = std::unique_ptr<ssh_session_struct, SshSessionFree>;
using SshEvent = std::unique_ptr<ssh_event_struct, SshEventFree>;
using SshKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

}  // namespace mfs
