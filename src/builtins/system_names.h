// The names that the file mode answers itself because they are not the site's own: the null
// device, the folders where clients look for programs and the programs found there, the
// folder of temporary files and the session user's home. Requests for them never reach the store;
// the evaluator (for redirections) and the built-ins ask here first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mfs {

// The folder of temporary files.
inline constexpr std::string_view kTempFolderName = "/tmp";

enum class SystemName {
  kNone,            // the site's own: the tree answers
  kNullDevice,      // /dev/null: empty to read, writes discarded
  kStandardStream,  // /dev/stdin, /dev/stdout, /dev/stderr, /dev/tty: the command's own streams
  kProgramFolder,   // /bin, /usr/bin, ...: folders that exist and hold the programs
  kProgram,         // /bin/ls etc.: a built-in offered as a program
  kTempFolder,      // /tmp itself; the names below it are the session's (kNone): the session's
                    // tree holds them in memory (filetree/memory_folder.h), never in the store
  kSystemFolder,    // /dev, /usr, /usr/local: parents of the names above; /home and the
                    // session user's home, empty and not writable (base/fixed.h)
  kAbsent,          // any other name in those folders: missing, and not to be made
};

// What the absolute, normalised path stands for.
SystemName ClassifySystemName(std::string_view path);

// True for every name the imitation answers itself (any kind but kNone).
inline bool IsSystemName(std::string_view path) {
  return ClassifySystemName(path) != SystemName::kNone;
}

// The last names of the imitated folders right inside `folder` ("bin", "local", "sbin" in /usr).
std::vector<std::string> ImitatedFoldersIn(std::string_view folder);

// The descriptor (0, 1 or 2) that a kStandardStream name stands for; /dev/tty is the output.
int StandardStreamOf(std::string_view path);

// True when writes to the path are discarded instead of stored (the null device).
bool DiscardsWrites(std::string_view path);

// The folder in which `which` and `command -v` report a program, such as "/bin".
inline constexpr std::string_view kProgramFolder = "/bin";

// The offered program of that name (a built-in that is more than a shell keyword), given either
// plainly or by its path in a program folder; "" when there is none.
std::string ProgramName(std::string_view nameOrPath);

}  // namespace mfs
