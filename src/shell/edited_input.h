// The terminal's input as the file mode's session loop reads it: through the line editor while a
// person types at the terminal, untouched otherwise (edited_input.cpp holds the rule).
#pragma once

#include <termios.h>

#include <span>
#include <string>

#include "base/error.h"
#include "shell/line_editor.h"
#include "shell/shell.h"

namespace mfs {

class EditedInput {
 public:
  EditedInput(Shell& shell, Completer completer);
  ~EditedInput();
  EditedInput(const EditedInput&) = delete;
  EditedInput& operator=(const EditedInput&) = delete;

  // Before a prompt is written: the command that ran is over, and the editor takes the terminal
  // when a person is at it, so that the keys answering the prompt reach it.
  void BeforePrompt();
  // Bytes of input: while the editor is on, one finished line and its line feed (a line dropped
  // with Ctrl-C is an empty one); otherwise what the terminal gives. ErrEOF() at the end of
  // input, Ctrl-D on an empty line included.
  Result<size_t> Read(std::span<char> buffer);
  // Bytes for a command that reads the terminal while it runs: first the lines the editor took
  // ahead of it (a paste, keys typed as the command began), then the terminal as it delivers, in
  // its own line mode. ErrEOF() at an end of input typed there.
  Result<size_t> ReadForCommand(std::span<char> buffer);
  // Ctrl-C dropped a line or stopped a command since the last prompt; Take forgets it.
  bool Interrupted() const { return interrupted_; }
  bool TakeInterrupted();

 private:
  bool PersonAtTerminal(const termios& settings) const;
  bool BeginEditing();
  void EndEditing();
  Status Feed(size_t bytes, bool shown);
  Result<size_t> Deliver(std::span<char> buffer);
  Status Show(std::string_view screen);

  Shell& shell_;
  LineEditor editor_;
  bool editing_ = false;  // the terminal is in the editor's settings; `cooked_` are its own
  termios cooked_{};
  bool interrupted_ = false;
  std::string line_;  // a finished line being handed out
  size_t handed_ = 0;
};

}  // namespace mfs
