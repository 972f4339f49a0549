#include "sshd/prelogin_log.h"

#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/log_rate.h"

namespace mfs {
namespace {

// Shared by every connection of the process.
LogRate& Rate() {
  static LogRate rate(kPreLoginLinesPerSecond, kPreLoginBurst);
  return rate;
}

}  // namespace

void LogBeforeLogin(std::string_view message) {
  uint64_t leftOut = 0;
  if (!Rate().Take(leftOut)) {
    return;
  }
  if (leftOut > 0) {
    Log("left out " + std::to_string(leftOut) +
        " log lines of connections that had not logged in: too many at once");
  }
  Log(message);
}

}  // namespace mfs
