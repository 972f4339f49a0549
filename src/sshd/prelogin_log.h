// The log lines of connections that have not logged in: anyone who reaches the port can cause
// them, so together they are held to a rate; what is left out is counted in the next line let
// through.
#pragma once

#include <string_view>

namespace mfs {

// Lines a second, and how many may come at once after a quiet spell.
inline constexpr double kPreLoginLinesPerSecond = 20;
inline constexpr double kPreLoginBurst = 200;

// Logs the line unless the rate is spent; thread-safe.
void LogBeforeLogin(std::string_view message);

}  // namespace mfs
