// The terminal kind of session: a Shell on a pseudo-terminal pair, its master polled on the
// connection's event loop, and the command loop on a thread of its own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "filestore/filestore.h"
#include "shell/shell.h"
#include "sshd/channel.h"
#include "sshd/master_poller.h"
#include "sshd/sshd.h"

namespace mfs {

// A joinable thread with a small stack; joined when the owner goes.
class SessionThread {
 public:
  SessionThread() = default;
  ~SessionThread() { Join(); }
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;

  Status Start(std::function<void()> body, size_t stackBytes);
  bool Started() const { return thread_.has_value(); }
  void Join();

 private:
  static void* Run(void* self);

  std::function<void()> body_;
  std::optional<pthread_t> thread_;
};

// The libssh side (the channel, the master end in the poll set) lives on the connection's event
// loop; the command loop runs on a thread of its own and touches only the Shell and the store.
class PtySession : public SessionKind {
 public:
  PtySession(MasterPoller& masters, SessionServices services, int wakeFd);

  bool AcceptPty(std::string_view term, uint32_t width, uint32_t height) override;
  bool AcceptShell() override;
  // The file mode runs an exec request's command on the terminal in place of the command loop.
  bool AcceptExec(std::string_view command) override;
  bool Start(SessionChannel& channel) override;
  size_t TakeInput(std::span<const char> data) override;
  bool Done() const override;
  void Settle() override;
  void Stop() override;
  bool Finished() const override { return !thread_.Started() || loopDone_.load(); }
  // The file mode's shell tells its exit status once it has ended, as a shell's session does.
  std::optional<int> ExitStatus() const override {
    return services_.FileMode() && loopDone_.load() ? std::optional(exitStatus_.load())
                                                    : std::nullopt;
  }
  std::optional<std::string> ExitSignal() const override;
  bool SendsEof() const override { return command_.has_value(); }

  // What the master was found ready for (poll's bits): the copy directions that can move now.
  void OnMasterReady(short revents);

 private:
  static constexpr size_t kChunk = 16 * 1024;

  void CommandLoopThread();
  bool InputPending() const;
  void UpdatePollInterest();
  void Unregister();
  void PumpInput();
  void PumpOutput();

  SessionServices services_;
  Shell shell_;
  MasterPoller& masters_;
  const int wakeFd_;
  SessionChannel* channel_ = nullptr;

  bool attached_ = false;
  bool stopped_ = false;
  bool masterEnded_ = false;
  bool hangupSeen_ = false;
  // Client bytes pulled out of the channel's buffer but not yet taken by the terminal.
  std::string backlog_;
  size_t backlogOffset_ = 0;
  short registered_ = 0;
  int registeredFd_ = -1;

  std::optional<std::string> command_;  // an exec request's, run in place of the command loop
  std::atomic<bool> loopDone_{false};
  std::atomic<int> exitStatus_{0};
  std::atomic<int> exitSignal_{0};
  // Last, so that it is joined before the Shell and the store go.
  SessionThread thread_;
};

}  // namespace mfs
