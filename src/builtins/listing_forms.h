// What ls and stat write alike: times in UTC, names in the shell-escape quoting styles, the
// blocks a file takes, and the null device's numbers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "builtins/file_info.h"

namespace mfs {

// The null device's numbers.
inline constexpr int kNullMajor = 1;
inline constexpr int kNullMinor = 3;

std::tm UtcTime(int64_t seconds);

// The name in single quotes as the shell-escape styles write it; `always` quotes a plain name
// too.
std::string ShellEscaped(std::string_view name, bool always);

// The blocks of 1 KiB that ls's "total" counts for a file.
// A link's target lies inside its inode, as a file system keeps a short one: no blocks.
uint64_t KibBlocks(const FileInfo& info);

}  // namespace mfs
