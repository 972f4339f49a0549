// The file mode's session loop: command lines read from the terminal and interpreted as a small
// POSIX shell whose commands are built-ins over the file tree.
#pragma once

#include "shell.h"

namespace mfs {

// Reads and answers command lines until the input ends or fails, writing the prompt after each,
// then closes the Shell.
void RunFileModeLoop(Shell& shell);

}  // namespace mfs
