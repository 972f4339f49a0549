// A command line given to the file mode's shell instead of a person's input (an exec request's):
// run as `sh -c` runs it, command by command, in a shell that ends at its end, at `exit`, at a
// syntax error or at a signal that ends it.
#pragma once

#include <functional>
#include <string_view>

#include "base/bounds.h"
#include "base/error.h"
#include "filestore/filestore.h"
#include "filetree/filetree.h"
#include "shell/shell.h"

namespace mfs {

// How the shell ended: its exit status, or the signal that ended it (0 for none).
struct CommandEnd {
  int status = 0;
  int signal = 0;
};

struct CommandStreams {
  Reader& in;
  std::function<Status(std::string_view)> out;
  std::function<Status(std::string_view)> err;
  // The client is gone: evaluation ends.
  std::function<bool()> stopped;
  // Once with the function that wakes the shell's waits (from any thread), with nullptr at the
  // end (script/session.h).
  std::function<void(std::function<void()>)> wakeWith;
  // With every such wake-up, on the waking thread: wakes a read of `in` that waits.
  std::function<void()> woken;
};

// Without a terminal: the commands read `in` and write `out` and `err`.
CommandEnd RunCommandLine(std::string_view command, FileTree& tree, const CommandStreams& streams,
                          SessionBounds bounds = {});
// On the Shell's terminal (an exec request after a pty-req): the commands read and write it;
// then closes the Shell.
CommandEnd RunCommandOnTerminal(std::string_view command, Shell& shell, FileTree& tree,
                                SessionBounds bounds = {});

}  // namespace mfs
