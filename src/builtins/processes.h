// The file mode's processes: every shell that a session runs (the session's own, each sh -c) has
// a number of its own while it lives, so that $$ names it and kill reaches it, from its own
// session or from another one of the server (TRAMP interrupts a process over its main
// connection).
#pragma once

#include <atomic>
#include <functional>

namespace mfs {

// A shell's row in the server's table of processes, for as long as the object lives.
class ShellProcess {
 public:
  ShellProcess();
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  int Pid() const { return pid_; }
  // The signal sent to it and not yet taken (the last one when several came), 0 for none.
  int TakeSignal() { return pending_.exchange(0); }
  bool Signalled() const { return pending_.load() != 0; }
  // `wake` runs on the sender's thread with every signal that arrives after this call (under the
  // table's lock, so never after the row is gone): it wakes a wait of the shell's own thread.
  void WakeWith(std::function<void()> wake);

 private:
  friend bool SendSignal(int pid, int signal);
  const int pid_;
  std::atomic<int> pending_{0};
  std::function<void()> wake_;
};

// Sends `signal` to the shell numbered `pid` (-pid, its process group, names the same shell);
// signal 0 only asks whether it exists. False when no living shell has that number.
bool SendSignal(int pid, int signal);

}  // namespace mfs
