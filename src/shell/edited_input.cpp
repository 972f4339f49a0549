#include "shell/edited_input.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace mfs {
namespace {

constexpr size_t kReadChunk = 4096;

}  // namespace

EditedInput::EditedInput(Shell& shell, Completer completer)
    : shell_(shell), editor_(std::move(completer)) {}

EditedInput::~EditedInput() {
  EndEditing();
}

// Who is at the terminal. A person is, while the terminal echoes what is typed and collects it in
// lines (ECHO and ICANON, as the session's own `stty` last left them). A program that drives the
// shell, as Emacs TRAMP does, turns echo off with its first commands (`stty -echo`), and from then
// on its bytes reach the interpreter untouched, the terminal's own settings in force. The few
// lines such a program sends before that, while echo is on, each come in one write: the editor
// takes a read holding a line end and anything else as text, echoed byte for byte as the terminal
// would echo it (so a multi-line paste is text too), and the bytes that reached the terminal
// before the editor took it over had been echoed by the terminal already, so they are taken
// without being shown again. Either way the program sees what it would see without the editor.
// The terminal is in the editor's settings only while it waits for a line: a command runs with
// the terminal's own settings, so that `stty` sees and changes those.
bool EditedInput::PersonAtTerminal(const termios& settings) const {
  return (settings.c_lflag & ECHO) != 0 && (settings.c_lflag & ICANON) != 0;
}

void EditedInput::BeforePrompt() {
  if (shell_.Interrupts().Disarm()) {
    interrupted_ = true;
    (void)Show("^C\n");
  }
  (void)BeginEditing();
}

bool EditedInput::TakeInterrupted() {
  return std::exchange(interrupted_, false);
}

// The editor's settings: every key as it comes (Ctrl-C too), nothing echoed by the terminal.
bool EditedInput::BeginEditing() {
  if (editing_) {
    return true;
  }
  termios settings{};
  if (!shell_.PtyRequest(TCGETS, &settings) || !PersonAtTerminal(settings)) {
    return false;
  }
  // A line, or Ctrl-D, that the terminal collected (and echoed) itself is read as it is: its
  // settings would drop an end of input they hold.
  if (shell_.InputReady()) {
    return false;
  }
  cooked_ = settings;
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (!shell_.PtyRequest(TCSETS, &settings)) {
    return false;
  }
  editing_ = true;
  // Keys that came while the terminal still echoed: on the screen already.
  if (auto waiting = shell_.InputWaiting(); waiting && *waiting > 0) {
    (void)Feed(*waiting, /*shown=*/true);
  }
  return true;
}

// Back to the terminal's own settings, first taking (and showing) the keys typed so far.
void EditedInput::EndEditing() {
  if (!editing_) {
    return;
  }
  if (auto waiting = shell_.InputWaiting(); waiting && *waiting > 0) {
    (void)Feed(*waiting, /*shown=*/false);
  }
  (void)shell_.PtyRequest(TCSETS, &cooked_);
  editing_ = false;
}

// Reads `bytes` of the input into the editor (in one go, as they are waiting); `shown`: the
// terminal echoed them already.
Status EditedInput::Feed(size_t bytes, bool shown) {
  std::string chunk(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    auto n = shell_.ReadInput(std::span<char>(chunk.data() + got, bytes - got));
    if (!n) {
      return Fail(n.error());
    }
    got += *n;
  }
  const std::string screen = editor_.Feed(chunk);
  return shown ? Status() : Show(screen);
}

Result<size_t> EditedInput::Read(std::span<char> buffer) {
  if (handed_ < line_.size()) {
    return Deliver(buffer);
  }
  if (shell_.Interrupts().Disarm()) {
    interrupted_ = true;
  }
  LineEditor::Finished finished;
  if (!editor_.Take(finished)) {
    if (!BeginEditing()) {
      return shell_.ReadInput(buffer);
    }
    (void)Show(editor_.Start(shell_.Prompt()));
    std::array<char, kReadChunk> chunk;
    while (!editor_.Take(finished)) {
      auto n = shell_.ReadInput(chunk);
      if (!n) {
        EndEditing();
        return Fail(n.error());
      }
      const std::string screen = editor_.Feed(std::string_view(chunk.data(), *n));
      // Ctrl-C stops the command from the moment its line's end is on the screen: a key sent
      // once the echo is seen is never taken for input.
      if (editor_.LineWaiting()) {
        shell_.Interrupts().Arm();
      }
      (void)Show(screen);
    }
  }
  EndEditing();
  switch (finished.outcome) {
    case LineEditor::Outcome::kEnd:
      return Fail(ErrEOF());
    case LineEditor::Outcome::kInterrupt:
      interrupted_ = true;
      line_.assign(1, '\n');
      break;
    case LineEditor::Outcome::kLine:
      line_ = std::move(finished.line);
      line_ += '\n';
      shell_.Interrupts().Arm();
      break;
  }
  handed_ = 0;
  return Deliver(buffer);
}

Result<size_t> EditedInput::ReadForCommand(std::span<char> buffer) {
  if (handed_ < line_.size()) {
    return Deliver(buffer);
  }
  LineEditor::Finished finished;
  if (!editor_.Take(finished)) {
    return shell_.ReadInput(buffer);
  }
  if (finished.outcome != LineEditor::Outcome::kLine) {
    return Fail(ErrEOF());
  }
  line_ = std::move(finished.line);
  line_ += '\n';
  handed_ = 0;
  return Deliver(buffer);
}

Result<size_t> EditedInput::Deliver(std::span<char> buffer) {
  const size_t n = std::min(buffer.size(), line_.size() - handed_);
  std::memcpy(buffer.data(), line_.data() + handed_, n);
  handed_ += n;
  return n;
}

Status EditedInput::Show(std::string_view screen) {
  if (screen.empty()) {
    return {};
  }
  if (auto written = shell_.WriteOutput(screen); !written) {
    return Fail(written.error());
  }
  return {};
}

}  // namespace mfs
