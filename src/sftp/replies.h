// What the server's request handlers answer with: a status reply for a success or a failure, and
// the step from one result to the next.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace mfs::sftp {

// Taken off the permissions that a client asks for a new file or folder, as a umask would.
inline constexpr uint32_t kUmask = 022;

// The status reply for a failure: the one place where the tree's kinds of failure become status
// codes; every other failure of the store is kFailure with the daemon's reason.
std::string ErrorReply(uint32_t id, const Error& error);
std::string Ok(uint32_t id);

// `then` of the value, or the error.
template <class T, class F>
auto Then(const Result<T>& result, F then) -> decltype(then(*result)) {
  if (!result) {
    return Fail(result.error());
  }
  return then(*result);
}

}  // namespace mfs::sftp
