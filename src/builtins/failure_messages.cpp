#include "builtins/failure_messages.h"

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "builtins/command_io.h"
#include "filestore/filestore.h"
#include "filetree/links.h"
#include "filetree/named_pipe.h"
#include "filetree/names.h"
#include "filetree/size_bounds.h"

namespace mfs {

std::string_view ReasonFor(const Error& error) {
  static const std::pair<const Error*, std::string_view> kReasons[] = {
      {&ErrNoSuchFile(), "No such file or directory"},
      {&ErrFileExists(), "File exists"},
      {&ErrNotAFolder(), "Not a directory"},
      {&ErrIsAFolder(), "Is a directory"},
      {&ErrFolderNotEmpty(), "Directory not empty"},
      {&ErrPermissionDenied(), "Permission denied"},
      {&ErrNotSupported(), "Operation not supported"},
      {&ErrLinkLoop(), "Too many levels of symbolic links"},
      {&ErrInvalidName(), "Invalid argument"},
      {&ErrNotPermitted(), "Operation not permitted"},
      {&ErrReadOnly(), "Read-only file system"},
      {&ErrBrokenPipe(), "Broken pipe"},
      {&ErrPipeWaitStopped(), "Interrupted system call"},
      {&ErrFileTooLarge(), "File too large"},
      {&ErrNoSpace(), "No space left on device"},
      {&ErrNameTooLong(), "File name too long"},
  };
  for (const auto& [kind, reason] : kReasons) {
    if (error.Is(*kind)) {
      return reason;
    }
  }
  return "Input/output error";
}

int ReportFailure(BuiltinContext& context, std::string_view name, std::string_view action,
                  std::string_view file, const Error& error, int status) {
  std::string reason(ReasonFor(error));
  if (reason == "Input/output error") {
    LogParts({name, Quote(file), error.Message()});
    // Without its daemon nothing works: the person at the terminal learns which one, and where.
    if (const std::optional<Error> daemon = UnreachableDaemon(error)) {
      reason = daemon->Message();
    }
  }
  std::string message =
      action.empty() ? std::string(file) : std::string(action) + " '" + std::string(file) + "'";
  return Complain(context, name, message + ": " + reason, status);
}

}  // namespace mfs
