// The entry points of the file mode's built-ins, one declaration per command; builtin_table.cpp
// names them. Each writes only to its context's outputs and returns its exit status.
#pragma once

#include "builtin_support.h"

namespace mfs {

// Text tools (builtins_text.cpp).
int True(BuiltinContext& context, Args argv);
int False(BuiltinContext& context, Args argv);
int Echo(BuiltinContext& context, Args argv);

}  // namespace mfs
