// What the daemon's answers say beyond their contents: the error of a failed call, told by its
// status and body or, once the answer had begun, by its "X-Stream-Error" trailer.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "filestore/http_call.h"

namespace mfs {

// How much of the body of a command that answers with no contents is kept for its error text:
// enough for a line naming the longest path (4096 bytes, each escaped in JSON as up to six), so
// that the kind of failure it ends with is never cut off.
constexpr size_t kKeptDetails = 64 * 1024;

// The error of an answer with status 400 or more; reads its body to the end and closes the call.
Error DecodeErrorAnswer(std::string_view command, HttpCall& call);

// Kubo reports a failure after its status line in the "X-Stream-Error" trailer, and streams the
// details before it in the body as JSON strings, one a line ("/d: path is a directory, ...").
Status StreamFailure(std::string_view command, const HttpCall& call, std::string_view body);

}  // namespace mfs
