// Lookups in the table of built-ins beyond FindBuiltin (builtins/builtins.h).
#pragma once

#include <string_view>
#include <vector>

namespace mfs {

// True for a built-in that a real system has as a program in /bin (ls, stat, ...), false for
// the shell's own commands (cd, export, ...) and for names that are not built-ins.
bool IsOfferedProgram(std::string_view name);

// The names of the table, in byte order.
std::vector<std::string_view> BuiltinNames();

}  // namespace mfs
