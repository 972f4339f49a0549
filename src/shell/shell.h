// A session's terminal: the pseudo-terminal pair between the SSH channel and the command loop,
// and the reader that turns the terminal's input into commands.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mfs {

struct Command {
  std::string Name;
  std::vector<std::string> Arguments;
};

// Laid out as TIOCSWINSZ takes it.
struct Winsize {
  uint16_t Height = 0;
  uint16_t Width = 0;
  uint16_t x = 0;
  uint16_t y = 0;
};

// "Empty command line": the one value ReadCommand returns for a line without words.
const Error& ErrEmptyCommand();
// The longest command text ReadCommand collects, here-documents included; past it the command
// fails with ErrCommandTooLong.
inline constexpr size_t kMaxCommandBytes = 1024 * 1024;
const Error& ErrCommandTooLong();
// How many lines of one here-document the collector logs.
inline constexpr size_t kMaxLoggedHeredocLines = 100;
// "file already closed": the cause of every close, read or write on an end that was closed.
const Error& ErrFileClosed();

// Splits a collected command text into words with shell-like quoting.
Result<std::vector<std::string>> SplitWords(std::string_view text);
// The words of a collected command text as a Command; ErrEmptyCommand when there are none.
Result<Command> CommandFromText(std::string_view text);

// Collects the text of one command from the terminal's input, keeping track of quotes,
// backslashes and here-documents just far enough to know which line feed ends the command.
// It logs the here-document lines as it goes.
class CommandCollector {
 public:
  // Takes characters decoded as UTF-8 from the start of `bytes` until the command is complete and
  // returns how many bytes it used. An undecodable byte counts as one U+FFFD. A valid but
  // incomplete sequence at the end is left unused, to be fed again with the bytes that follow.
  size_t Feed(std::string_view bytes);
  bool Complete() const { return complete_; }
  // The command's text: the line feed that ended it is left out, a here-document kept whole.
  const std::string& Text() const { return currentLine_; }

 private:
  void Add(std::string_view character);
  void AddInsideHeredoc(std::string_view character);
  void AddEscaped(std::string_view character);
  void AddPlain(std::string_view character);

  std::string currentLine_;
  bool complete_ = false;
  bool backslash_ = false;
  bool insideDoubleQuote_ = false;
  bool insideSingleQuote_ = false;
  bool maybeHeredoc_ = false;
  bool insideHeredoc_ = false;
  bool heredocMarkerComplete_ = false;
  size_t heredocLinesLogged_ = 0;
  std::string heredocMarker_;
  std::string heredocCurrentWord_;
};

class Shell {
 public:
  // NewShell: a Shell holding `prompt`, with no terminal and no window size yet.
  explicit Shell(std::string prompt);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens the pair, applies a recorded window size and writes the prompt to the slave.
  Status Attach();
  // Records the size (low 16 bits of each) and applies it once the master exists.
  void SetWinsize(uint32_t width, uint32_t height);
  // Closes the slave and gives up the Shell's claim on the master, which the event loop closes
  // with ClosePty once its reads fail. Results: master (no error while it is open, the
  // already-closed error after ClosePty), slave (its close).
  std::pair<Status, Status> Close();

  Result<size_t> WriteOutput(std::string_view output);
  Result<size_t> WriteOutputString(const std::string& output);
  Status WritePrompt();
  void SetPrompt(std::string prompt);
  const std::string& Prompt() const;

  // One command from the slave end. The end of input is ErrEOF() unchanged; bytes read past the
  // command's end stay buffered for the next call.
  Result<Command> ReadCommand();

  // Bytes of the terminal's input as they come (first any that ReadCommand read past a
  // command's end), for a reader that finds command ends itself; ErrEOF() at the end of input.
  Result<size_t> ReadInput(std::span<char> buffer);
  // The slave end's descriptor, for the reader of ReadInput to poll beside a wake-up of its own
  // (it stays open until Close); -1 before Attach and after Close.
  int InputDescriptor() const;

  // The master end, used by the session's event loop (one thread) to carry bytes between the
  // channel and the terminal; the master is non-blocking.
  // The master's descriptor to poll, or -1 while it is absent or closed.
  int PtyDescriptor() const;
  // Bytes read from the master; 0 when nothing is there now. Once the slave is closed and the
  // terminal drained, or the pair hung up, an error ("read ptm: input/output error").
  Result<size_t> ReadPty(std::span<char> buffer);
  // How many of the bytes the terminal took; 0 when it takes none now (wait for POLLOUT).
  Result<size_t> WritePty(std::span<const char> bytes);
  // Closes the master, which hangs up the pair: a reader of the slave wakes, a writer fails.
  void ClosePty();

  // A terminal request on the master, safe against the master being closed at the same time;
  // on a closed or absent master an EBADF error ("bad file descriptor").
  Status PtyRequest(unsigned long request, void* argument);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Logs "window resize WxH" and hands the size to the terminal on `fd`.
void SetWinsize(int fd, const Winsize& winsize);

}  // namespace mfs
