// The session's terminal as a command's input: what `exec cat` and `( ... ) </dev/tty` read
// (TRAMP talks to its asynchronous processes so). It reads as the terminal delivers (a line at a
// time in canonical mode, at once otherwise), and a signal sent to one of the session's shells
// wakes a read that waits, so that kill from another session stops the command at once.
#pragma once

#include <chrono>
#include <functional>
#include <span>

#include "base/error.h"
#include "base/input_order.h"
#include "filestore/filestore.h"
#include "script/session.h"

namespace mfs::script {

// Whether the descriptor has input to read now (or hung up): a read would not wait.
bool InputReady(int descriptor);

class TerminalInput : public Reader {
 public:
  // `lines` is the session's reader of command lines, whose unread bytes come first;
  // `descriptor` what its source reads, polled (-1: a source that never waits, as in tests).
  TerminalInput(LineReader& lines, int descriptor);
  // The same, where `direct` reads the terminal as it delivers once `lines` holds nothing
  // more: a person's session, whose line reader edits lines for the shell, not for commands.
  TerminalInput(LineReader& lines, int descriptor,
                std::function<Result<size_t>(std::span<char>)> direct);
  // A session without a terminal whose waits still take their time (a command's session, as an
  // exec request has it): reading it fails, as /dev/tty fails a process that has none.
  struct NoTerminal {};
  explicit TerminalInput(NoTerminal);
  ~TerminalInput() override;
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // ErrEOF() at an end of file typed at the terminal and once woken: the command ends, and the
  // signal that woke it acts.
  Result<size_t> Read(std::span<char> buffer) override;
  // False for a session without a terminal, which cannot open it.
  bool HasTerminal() const { return lines_ != nullptr; }
  // Safe from any thread while the object lives.
  void Wake();
  // `woken` runs with every Wake, on the waking thread: it wakes waits of the session's own (a
  // read of its channel) that the terminal's wake-up does not reach.
  void AlsoWake(std::function<void()> woken) { woken_ = std::move(woken); }
  // Waits `duration` unless woken (or a signal waits already) or the terminal hangs up first;
  // false then. Without a descriptor it returns at once.
  bool Wait(std::chrono::nanoseconds duration);
  // Asked before every wait: true while a signal waits to be acted on, which ends the read.
  void InterruptWhen(std::function<bool()> signalled) { signalled_ = std::move(signalled); }

 private:
  LineReader* const lines_;  // none without a terminal
  const int descriptor_;
  int wake_ = -1;  // an eventfd
  std::function<bool()> signalled_;
  std::function<void()> woken_;
  std::function<Result<size_t>(std::span<char>)> direct_;
  InputTurn* const turn_;  // the session's, which waits while this does
};

}  // namespace mfs::script
