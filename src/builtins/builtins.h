// The file mode's commands: built-ins over the file tree, each one entry point with its argument
// words, found by name in one table. They write to the output objects they are given, never to
// the terminal itself, so that redirections, pipes and `...` can take what they print.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/shared_text.h"
#include "filestore/filestore.h"
#include "filetree/filetree.h"
#include "filetree/named_pipe.h"
#include "shell/interruption.h"

namespace mfs {

// Where a command's output goes: the terminal, a pipe to the next command, a file, a capture.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // True for the session's terminal: ls prints columns there, and grep --color=auto colours.
  virtual bool IsTerminal() const { return false; }
};

// What the interpreter keeps between the commands of a session.
struct ShellState {
  std::map<std::string, SharedText> variables;  // copies of the state share the values
  std::set<std::string> exported;
  std::string cwd = "/";  // absolute and normalised
  int lastStatus = 0;
  // The longest line that read, grep and sed take and the most input xargs gathers; the session
  // sets it from its memory budget.
  size_t maxLineBytes = size_t{8} << 20;
  // Ctrl-C from a person at the session's terminal; none in tests and for programs.
  const Interruption* interruption = nullptr;

  // A person pressed Ctrl-C: the running command stops where it loops or streams.
  bool StopRequested() const { return interruption != nullptr && interruption->Requested(); }
  // Ctrl-C, a signal that reaches the command's shell, or the session's end (which the
  // evaluator's scope on this thread tells): a command that walks, loops or streams stops.
  bool CommandEnds() const { return StopRequested() || PipeWaitStop::Stopping(); }
};

// A command's standard streams. `in` reaches ErrEOF() at its end (at once for no input).
struct CommandIo {
  Reader& in;
  Output& out;
  Output& err;
};

class Shell;

// The session's interpreter as sh and the like reach it: shell text run in a shell of its own.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // Runs `text` as `sh -c` does, with `arguments` as $1...; the session's variables, folder
  // and functions come back as they were. The result is the shell's exit status.
  virtual int RunChildShell(std::string_view text, std::span<const std::string> arguments,
                            const CommandIo& io) = 0;
  // Waits `duration`, or less when a signal reaches one of the session's shells or its terminal
  // hangs up; false then.
  virtual bool Sleep(std::chrono::nanoseconds duration) = 0;
};

struct BuiltinContext {
  FileTree& tree;
  ShellState& state;
  CommandIo io;
  Shell* terminal = nullptr;        // the session's terminal (stty works on it); none in tests
  ScriptRunner* scripts = nullptr;  // none in the built-ins' tests
};

// argv[0] is the command's name as it was called; the result is its exit status.
using Builtin = int (*)(BuiltinContext& context, std::span<const std::string> argv);

// The built-in of that name (also when called by a path such as "/bin/ls" that the file mode
// offers), or nullptr.
Builtin FindBuiltin(std::string_view name);

}  // namespace mfs
