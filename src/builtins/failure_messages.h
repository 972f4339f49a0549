// The one place where a failed operation on the tree becomes the message and status that GNU
// coreutils would give for it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "builtins/builtins.h"

namespace mfs {

// The system's reason for a failed tree operation ("No such file or directory"), as strerror
// words it for the error kind the failure is or wraps; "Input/output error" for a failure of the
// store itself.
std::string_view ReasonFor(const Error& error);

// "NAME: ACTION 'FILE': REASON\n" on the standard error (the action as coreutils words it, such
// as "cannot access"), and `status` back; an empty action gives the short form "NAME: FILE:
// REASON".
int ReportFailure(BuiltinContext& context, std::string_view name, std::string_view action,
                  std::string_view file, const Error& error, int status = 1);

}  // namespace mfs
