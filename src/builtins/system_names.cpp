/*
 * Sorts paths into the kinds of SystemName by comparing text alone, against fixed lists of folders
 * and streams and the table of built-ins. ClassifySystemName makes the decision, and
 * DiscardsWrites and ProgramName build on it. The table in turn calls ProgramName to resolve a
 * command given by its path. Paths must already be absolute and normalised, since "/bin/" or
 * "/usr/../bin" would not match "/bin".
 */
#include "builtins/system_names.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/fixed.h"
#include "builtins/table.h"

namespace mfs {
namespace {

// Where programs are looked for, as a Debian machine with a merged /usr has them.
constexpr std::array<std::string_view, 6> kProgramFolders = {
    "/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
};
// The session user's home (base/fixed.h) and its parent are here too: the home is empty, and
// nothing is made in it.
constexpr std::array<std::string_view, 5> kSystemFolders = {"/dev", "/usr", "/usr/local", "/home",
                                                            fixed::kHomeFolder};
constexpr std::pair<std::string_view, int> kStandardStreams[] = {
    {"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}, {"/dev/tty", 1}};

bool IsOneOf(std::string_view path, std::span<const std::string_view> names) {
  return std::ranges::find(names, path) != names.end();
}

// The folder part of a path with at least one slash after the first character, and the last part.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view path) {
  // "/usr/bin" gives "/usr" and "bin"; "/bin" gives "/" and "bin", as the root would otherwise
  // come out as an empty folder.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) {
    return {"/", path.substr(slash == 0 ? 1 : 0)};
  }
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Exact names are tested before the prefixes at the end: "/usr/bin" also lies below "/usr" and
// would come out as kAbsent if the order were changed.
SystemName ClassifySystemName(std::string_view path) {
  if (path == "/dev/null") {
    return SystemName::kNullDevice;
  }
  if (StandardStreamOf(path) >= 0) {
    return SystemName::kStandardStream;
  }
  if (IsOneOf(path, kProgramFolders)) {
    return SystemName::kProgramFolder;
  }
  if (IsOneOf(path, kSystemFolders)) {
    return SystemName::kSystemFolder;
  }
  if (path == kTempFolderName) {
    return SystemName::kTempFolder;
  }
  const auto [folder, last] = SplitLast(path);
  // Shell-only commands fail this test, so "/bin/cd" goes on to the loop and ends as kAbsent,
  // while "/bin/ls" is a program.
  if (IsOneOf(folder, kProgramFolders) && IsOfferedProgram(last)) {
    return SystemName::kProgram;
  }
  for (const std::span<const std::string_view> folders :
       {std::span<const std::string_view>(kProgramFolders),
        std::span<const std::string_view>(kSystemFolders)}) {
    for (const std::string_view system : folders) {
      // The slash must follow directly, so "/usr/nosuch" is absent but "/usrdata" is the site's
      // own.
      if (path.starts_with(system) && path.size() > system.size() && path[system.size()] == '/') {
        return SystemName::kAbsent;
      }
    }
  }
  return SystemName::kNone;
}

// Program folders come first, then system folders, each in list order and not sorted: "/usr"
// yields bin, sbin, local.
std::vector<std::string> ImitatedFoldersIn(std::string_view folder) {
  std::vector<std::string> names;
  for (const auto& folders : {std::span<const std::string_view>(kProgramFolders),
                              std::span<const std::string_view>(kSystemFolders)}) {
    for (const std::string_view inner : folders) {
      if (const auto [parent, last] = SplitLast(inner); parent == folder) {
        names.emplace_back(last);
      }
    }
  }
  return names;
}

int StandardStreamOf(std::string_view path) {
  for (const auto& [name, fd] : kStandardStreams) {
    if (name == path) {
      return fd;
    }
  }
  // 0 is a valid descriptor, so a miss is -1 and callers must test for >= 0.
  return -1;
}

bool DiscardsWrites(std::string_view path) {
  const SystemName name = ClassifySystemName(path);
  return name == SystemName::kNullDevice;
}

// "ls" and "/usr/bin/ls" both give "ls"; "cd" and "/bin/cd" give "", being the shell's own.
std::string ProgramName(std::string_view nameOrPath) {
  if (!nameOrPath.contains('/')) {
    return IsOfferedProgram(nameOrPath) ? std::string(nameOrPath) : "";
  }
  if (ClassifySystemName(nameOrPath) != SystemName::kProgram) {
    return "";
  }
  return std::string(SplitLast(nameOrPath).second);
}

}  // namespace mfs
