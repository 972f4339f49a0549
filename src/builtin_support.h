// What the built-ins share: writing to their outputs, resolving the names they are given, and
// the messages and statuses that GNU coreutils gives when an operation on a file fails.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "builtins.h"
#include "error.h"

namespace mfs {

using Args = std::span<const std::string>;

// Writes to the command's standard output or error; false once that output is gone.
bool PrintOut(BuiltinContext& context, std::string_view text);
bool PrintErr(BuiltinContext& context, std::string_view text);

// "NAME: MESSAGE\n" on the standard error, and `status` back.
int Complain(BuiltinContext& context, std::string_view name, std::string_view message,
             int status = 1);

// The system's reason for a failed tree operation ("No such file or directory"), as strerror
// words it for the error kind the failure is or wraps; "Input/output error" for a failure of the
// store itself.
std::string_view ReasonFor(const Error& error);

// "NAME: cannot ACTION 'FILE': REASON\n" on the standard error, and `status` back; an empty
// action gives coreutils' short form "NAME: FILE: REASON".
int ReportFailure(BuiltinContext& context, std::string_view name, std::string_view action,
                  std::string_view file, const Error& error, int status = 1);

// The value of a variable of the session, "" when it is unset.
std::string Variable(const BuiltinContext& context, const std::string& name);

}  // namespace mfs
