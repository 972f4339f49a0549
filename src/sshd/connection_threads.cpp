#include "sshd/connection_threads.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace mfs {

ConnectionThreads::ConnectionThreads() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionThreads::~ConnectionThreads() {
  for (Worker& worker : workers_) {
    worker.thread.join();
  }
}

Status ConnectionThreads::Start(std::function<void()> body) {
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([&worker, body = std::move(body), wake = wake_.Get()] {
      body();
      worker.done.store(true);
      const uint64_t one = 1;
      (void)::write(wake, &one, sizeof one);
    });
  } catch (const std::system_error& error) {
    workers_.pop_back();
    return Fail(Error::FromErrno("start a connection's thread", error.code().value()));
  }
  return {};
}

void ConnectionThreads::JoinFinished() {
  uint64_t count = 0;
  while (::read(wake_.Get(), &count, sizeof count) > 0) {
  }
  workers_.remove_if([](Worker& worker) {
    if (!worker.done.load()) {
      return false;
    }
    worker.thread.join();
    return true;
  });
}

}  // namespace mfs
