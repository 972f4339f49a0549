// The order in which the terminal sessions took in their input. A session is busy from the input
// it takes until it waits again with nothing left to read (or only for time to pass); a look-up
// of the file tree in one session first waits until every session that took input before it is
// waiting again. So a change that one session's input asks for is seen by a look-up that
// another session's later input asks for, as on a local shell, which is done with a line long
// before the next one arrives: TRAMP writes a line to an asynchronous process, which makes or
// removes a file with it, and at once asks its main connection about that file.
// Only what a session sets going as it takes input is waited for: once it has been busy for
// kInputOrderBound, it runs a command (a loop, a long cat) and holds nobody up.
#pragma once

#include <chrono>
#include <cstdint>

namespace mfs {

// One terminal session's place in the order, for as long as the object lives; the thread that
// makes it is the session's.
class InputTurn {
 public:
  InputTurn();
  ~InputTurn();
  InputTurn(const InputTurn&) = delete;
  InputTurn& operator=(const InputTurn&) = delete;

  // The session is about to wait for input, or only for time.
  void Waiting();
  // Input came (or the wait ended): busy from now on, unless it is busy already with input
  // taken earlier.
  void Took();

  // The turn of the calling thread's session; nullptr on a thread of none.
  static InputTurn* Current();

 private:
  friend void AwaitEarlierInput();
  uint64_t busySince_ = 0;  // 0 while waiting
  std::chrono::steady_clock::time_point busyAt_;
  InputTurn* outer_;
};

// Makes a session's turn the calling thread's for the object's life: a thread that works for a
// session (a pipeline stage) asks in the session's place.
class LentInputTurn {
 public:
  explicit LentInputTurn(InputTurn* turn);
  ~LentInputTurn();
  LentInputTurn(const LentInputTurn&) = delete;
  LentInputTurn& operator=(const LentInputTurn&) = delete;

 private:
  InputTurn* outer_;
};

// How long after taking input a session is waited for: one busy for longer runs a long command,
// and holds the others up no more.
inline constexpr std::chrono::milliseconds kInputOrderBound{500};

// Waits until every other session that took input before the calling thread's session did is
// waiting again, or has been busy for kInputOrderBound. A thread of no session does not wait.
void AwaitEarlierInput();

}  // namespace mfs
