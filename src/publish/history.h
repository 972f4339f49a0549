// The site's history: the names of its versions (the UTC time each state settled), and the rule
// that thins them as they age.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mfs::publish {

using Clock = std::chrono::system_clock;
using Time = std::chrono::sys_seconds;

// "2027-01-05T10:42:07Z": the name of the version that settled at `time`.
std::string VersionName(Time time);
// The time a version's name stands for; none for a name that no version has.
std::optional<Time> ParseVersionName(std::string_view name);

// Which versions stay as they age: every one of the last `allHours`, then the newest of each UTC
// day for `dailyDays` days, then the newest of each UTC month for `monthlyMonths` months. The
// newest version always stays, however old.
struct Retention {
  size_t allHours = 24;
  size_t dailyDays = 30;
  size_t monthlyMonths = 12;
};

// The versions of `times` (in any order) that the rule drops at `now`, oldest first.
std::vector<Time> ThinnedOut(std::vector<Time> times, Time now, const Retention& rule);

}  // namespace mfs::publish
