// Files that the built-ins write themselves (tee, sort -o, uniq's output, sed -i, gzip): saved
// as a shell's redirection saves them, through an upload that replaces the file only once every
// byte is in the store, so that a failure leaves the old file whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "builtins/command_io.h"
#include "filetree/filetree.h"

namespace mfs {

// A writer of the file at `name` (seen from the session's folder): an upload that replaces the
// file at Finish, or appends to it; /dev/null takes the bytes and keeps none, /dev/stdout and
// /dev/stderr pass them on. Fails as open(2) would: the owner's write bit, a missing folder.
Result<std::unique_ptr<Upload>> OpenOutputFile(BuiltinContext& context, const std::string& name,
                                               bool append);

// The whole of `text` saved as the file at `name`; false after "NAME: FILE: REASON" on the
// standard error.
bool SaveFile(BuiltinContext& context, std::string_view tool, const std::string& name,
              std::string_view text);

}  // namespace mfs
