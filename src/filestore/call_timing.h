// Where the time of the daemon's RPC calls goes: when the environment variable
// MFS_SSHD_CALL_TIMES is set (to anything but "" or "0"), every finished call writes one log line
// with curl's split of it (connect, first byte, total) and the whole call with its set-up, all
// from the same start. The benchmark reads these lines; nothing else depends on them.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string_view>

namespace mfs {

// Whether the lines are wanted; the environment is read once.
bool CallTimesWanted();

// "ipfs rpc timing: <command>: connect A ms, first byte B ms, total C ms, call D ms" for the
// finished transfer `easy` of `url` (its command is the path after /api/v0/), begun at `began`.
void LogCallTimes(std::string_view url, CURL* easy, std::chrono::steady_clock::time_point began);

}  // namespace mfs
