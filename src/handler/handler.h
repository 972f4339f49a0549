// The answers to a session's command lines: dispatch on the first word to a fixed answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filestore/filestore.h"
#include "shell/shell.h"

namespace mfs {

class CommandHandler {
 public:
  // NewCommandHandler: keeps the two references; the session owns both.
  CommandHandler(Shell& shell, Filestore& filestore);
  Status Handle(const Command& comm);

 private:
  Shell& shell_;
  Filestore& filestore_;
};

// Applies a PS1 assignment found among all words of the command line to the Shell's prompt.
void ApplyEnvIfPresent(Shell& shell, const Command& comm);
// Name → value for every word holding "=", later words winning.
std::map<std::string, std::string> AssignmentsToMap(std::span<const std::string> args);

// The uname, tty and root-home probes; anything else is echoed back.
struct EchoCommand {
  Status Execute(Shell& shell, std::span<const std::string> args);
};

// "test 0", "test -r NAME", and "test -d NAME", which asks the store.
struct TestCommand {
  Filestore& filestore;
  Status Execute(Shell& shell, std::span<const std::string> args);
};

// "getconf PATH" and "getconf PIPE_BUF"; a failed write is not reported.
struct GetConfCommand {
  Status Execute(Shell& shell, std::span<const std::string> args);
};

// Applies the option words to the terminal settings of the Shell's pseudo-terminal pair.
struct SttyCommand {
  Status Execute(Shell& shell, std::span<const std::string> args);
};

// The terminal-settings record laid out as Linux's TCGETS and TCSETS exchange it. The kernel
// reads and writes only the fields up to Cc; the speeds stay as they were initialised.
struct Termios {
  uint32_t Iflag = 0;
  uint32_t Oflag = 0;
  uint32_t Cflag = 0;
  uint32_t Lflag = 0;
  uint8_t Line = 0;
  uint8_t Cc[19] = {};
  uint32_t Ispeed = 0;
  uint32_t Ospeed = 0;
};
static_assert(offsetof(Termios, Line) == 16 && offsetof(Termios, Cc) == 17);
static_assert(offsetof(Termios, Ispeed) == 36 && sizeof(Termios) == 44);

// Edits `state` as the stty option words ask, first to last; unknown words and unusable
// character descriptions are logged and skipped.
void ApplySttyOptions(Termios& state, std::span<const std::string> args);

// The character that an stty description names: "^X" is the control character of X ("^?" is
// DEL), any other one- or two-byte text its first byte.
Result<unsigned char> sttyCharFromDesc(std::string_view desc);
// The control character of `c`: its low five bits.
unsigned char Control(char c);

}  // namespace mfs
