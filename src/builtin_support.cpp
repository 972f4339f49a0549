/*
 * Gives the built-ins their output, complaint and variable helpers, all working on the context
 * passed in.
 */
#include "builtin_support.h"

namespace mfs {

bool PrintOut(BuiltinContext& context, std::string_view text) {
  // Empty text counts as written without touching the output, even if that is gone.
  return text.empty() || context.io.out.Write(text).has_value();
}

bool PrintErr(BuiltinContext& context, std::string_view text) {
  return text.empty() || context.io.err.Write(text).has_value();
}

int Complain(BuiltinContext& context, std::string_view name, std::string_view message, int status) {
  // A failed write is ignored, so the caller's status stands.
  PrintErr(context, std::string(name) + ": " + std::string(message) + "\n");
  return status;
}

std::string Variable(const BuiltinContext& context, const std::string& name) {
  const auto found = context.state.variables.find(name);
  return found == context.state.variables.end() ? "" : found->second;
}

}  // namespace mfs
