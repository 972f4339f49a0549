#include "script/session_command.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "script/session.h"

namespace mfs {
namespace {

// The command line as the shell's only input.
script::LineReader TextLines(std::string_view text) {
  return script::LineReader([text](std::span<char> buffer) mutable -> Result<size_t> {
    if (text.empty()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), text.size());
    std::memcpy(buffer.data(), text.data(), n);
    text.remove_prefix(n);
    return n;
  });
}

CommandEnd RunGiven(std::string_view command, FileTree& tree, ShellState& state, Shell* terminal,
                    const script::SessionIo& io, SessionBounds bounds) {
  script::LineReader lines = TextLines(command);
  CommandEnd end;
  try {
    end.signal = script::RunScriptSession(lines, tree, state, terminal, io, FindBuiltin, bounds,
                                          script::ServerTemp());
  } catch (const std::bad_alloc&) {
    Log("session ended: out of memory");
    (void)io.writeErrors("sh: 1: out of memory: the session ends\n");
    state.lastStatus = 1;
  }
  end.status = state.lastStatus;
  return end;
}

}  // namespace

CommandEnd RunCommandLine(std::string_view command, FileTree& tree, const CommandStreams& streams,
                          SessionBounds bounds) {
  ShellState state;
  const script::SessionIo io{
      .write = streams.out,
      .setPrompt = [](const std::string&) {},
      .writePrompt = [] {},
      .stopped = streams.stopped,
      .given = true,
      .input = &streams.in,
      .writeErrors = streams.err,
      .wakeWith = streams.wakeWith,
      .woken = streams.woken,
  };
  return RunGiven(command, tree, state, nullptr, io, bounds);
}

CommandEnd RunCommandOnTerminal(std::string_view command, Shell& shell, FileTree& tree,
                                SessionBounds bounds) {
  ShellState state;
  // Ctrl-C at the terminal stops the command, as it stops a person's.
  state.interruption = &shell.Interrupts();
  shell.Interrupts().Arm();
  const auto write = [&shell](std::string_view bytes) -> Status {
    if (auto written = shell.WriteOutput(bytes); !written) {
      return Fail(written.error());
    }
    return {};
  };
  const script::SessionIo io{
      .write = write,
      .setPrompt = [](const std::string&) {},
      .writePrompt = [] {},
      .stopped = [&shell] { return shell.PtyDescriptor() < 0; },
      .given = true,
      .writeErrors = write,
  };
  CommandEnd end = RunGiven(command, tree, state, &shell, io, bounds);
  if (shell.Interrupts().Disarm() && end.signal == 0) {
    end.status = kInterruptedStatus;
  }
  (void)shell.Close();
  return end;
}

}  // namespace mfs
