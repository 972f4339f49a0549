// The process's descriptors: how many are still free under the soft limit, and the reserve that
// no single session may take, so that the listener and the operator's next login always find
// the few descriptors they need however much one client holds open.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace mfs {

// What a login needs on its way in: the accepted socket, the terminal pair, the daemon's calls
// of its first commands and the threads' wake descriptors, with room to spare.
inline constexpr size_t kDescriptorReserve = 64;
// The part of it that the daemon's calls may still use: the listener's and a login's own.
inline constexpr size_t kDaemonCallReserve = 16;

// Turns the reserve on for the whole process (the file mode does, at start); until then
// KeepDescriptorReserve refuses nothing, so that the default mode answers as it always has.
void KeepDescriptorsForLogins();

// The soft limit minus the descriptors open now (read from /proc/self/fd); 0 when unknown.
size_t FreeDescriptors();

// Fails, saying so, once fewer than `reserve` descriptors are free (while the reserve is on).
Status KeepDescriptorReserve(size_t reserve = kDescriptorReserve);

// The type of KeepDescriptorReserve's error (Error::IsType).
inline constexpr std::string_view kDescriptorReserveType = "ErrDescriptorReserve";

}  // namespace mfs
