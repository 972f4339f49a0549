/*
 * Stateless helpers that turn file metadata and names into the values and text a listing shows.
 */
#include "builtins/listing_forms.h"

#include <algorithm>

namespace mfs {
namespace {

bool IsShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/+,:@%^-=").contains(c);
}

}  // namespace

std::tm UtcTime(int64_t seconds) {
  std::tm parts{};
  const auto t = static_cast<std::time_t>(seconds);
  gmtime_r(&t, &parts);
  return parts;
}

std::string ShellEscaped(std::string_view name, bool always) {
  if (!always && !name.empty() && std::ranges::all_of(name, IsShellSafe)) {
    return std::string(name);
  }
  std::string quoted = "'";
  for (const char c : name) {
    // A single quote cannot stand inside single quotes, so the text closes them, adds an escaped
    // quote and reopens them.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

uint64_t KibBlocks(const FileInfo& info) {
  if (info.type == FileType::kCharDevice || info.IsLink()) {
    return 0;
  }
  // Rounds up to 4096-byte units of 4 blocks: size 1 gives 4, 4097 gives 8.
  return (info.size + 4095) / 4096 * 4;
}

}  // namespace mfs
