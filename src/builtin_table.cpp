// The one table of the file mode's built-ins: a name not in it is not a command.
#include <algorithm>
#include <array>
#include <utility>

#include "builtin_commands.h"
#include "builtins.h"

namespace mfs {
namespace {

constexpr std::pair<std::string_view, Builtin> kBuiltins[] = {
    {"echo", Echo},
    {"false", False},
    {"true", True},
};

}  // namespace

Builtin FindBuiltin(std::string_view name) {
  const auto* found =
      std::ranges::find(kBuiltins, name, &std::pair<std::string_view, Builtin>::first);
  return found == std::end(kBuiltins) ? nullptr : found->second;
}

}  // namespace mfs
