#include "script_session.h"

#include "log.h"

namespace mfs {

void RunFileModeLoop(Shell& shell) {
  for (;;) {
    auto command = shell.ReadCommand();
    if (!command) {
      const Error& error = command.error();
      if (error.Is(ErrEOF())) {
        Log("Received EOF, closing TTY");
      } else {
        LogParts({"Error reading command: ", error.Message()});
      }
      if (!error.Is(ErrEmptyCommand())) {
        break;
      }
    } else {
      Log("command: \"" + command->Name + "\" " + FormatList(command->Arguments));
      (void)shell.WriteOutput("sh: 1: " + command->Name + ": not found\n");
    }
    if (auto prompted = shell.WritePrompt(); !prompted) {
      Log(prompted.error().Message());
    }
  }
  (void)shell.Close();
}

}  // namespace mfs
