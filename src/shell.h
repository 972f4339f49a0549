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

#include "error.h"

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

// Splits a collected command text into words with shell-like quoting.
Result<std::vector<std::string>> SplitWords(std::string_view text);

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
  // Closes the slave and gives up the Shell's claim on the master; results: master, slave.
  std::pair<Status, Status> Close();

  Result<size_t> WriteOutput(std::string_view output);
  Result<size_t> WriteOutputString(const std::string& output);
  Status WritePrompt();
  void SetPrompt(std::string prompt);
  const std::string& Prompt() const;

  // One command from the slave end.
  Result<Command> ReadCommand();

  // The master end, used by the session's event loop (one thread) to carry bytes between the
  // channel and the terminal; the master is non-blocking.
  int PtyDescriptor() const;
  Result<size_t> ReadPty(std::span<char> buffer);
  Result<size_t> WritePty(std::span<const char> bytes);
  void ClosePty();

  // A terminal request on the master, safe against the master being closed at the same time.
  Status PtyRequest(unsigned long request, void* argument);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Logs "window resize WxH" and hands the size to the terminal on `fd`.
void SetWinsize(int fd, const Winsize& winsize);

}  // namespace mfs
