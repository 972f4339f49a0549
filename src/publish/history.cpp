/*
 * Turns whole UTC seconds into version names and back, and picks the times that a retention rule
 * gives up. Formatting settles what counts as a name: parsing checks shape and ranges, then
 * formats its result again and compares. The thinning works on times alone and keeps no state
 * between calls.
 */
#include "publish/history.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace mfs::publish {

std::string VersionName(Time time) {
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char name[32];
  const size_t size = std::strftime(name, sizeof name, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(name, size);
}

std::optional<Time> ParseVersionName(std::string_view name) {
  // YYYY-MM-DDTHH:MM:SSZ, digits where the pattern has 9.
  constexpr std::string_view kPattern = "9999-99-99T99:99:99Z";
  if (name.size() != kPattern.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    // Once this loop has passed, each 9 of the pattern is known to be a digit, so number() needs
    // no checks.
    if (kPattern[i] == '9' ? !digit : name[i] != kPattern[i]) {
      return std::nullopt;
    }
  }
  const auto number = [&](size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) {
      value = value * 10 + (name[i] - '0');
    }
    return value;
  };
  const std::chrono::year_month_day day{std::chrono::year{number(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                        std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  const int hours = number(11, 2);
  const int minutes = number(14, 2);
  const int seconds = number(17, 2);
  // ok() knows month lengths and leap years, so 2027-02-29 fails here; a leap second written as
  // :60 is refused too.
  if (!day.ok() || hours > 23 || minutes > 59 || seconds > 59) {
    return std::nullopt;
  }
  const Time time = std::chrono::sys_days{day} + std::chrono::hours{hours} +
                    std::chrono::minutes{minutes} + std::chrono::seconds{seconds};
  // Only the one spelling of each time names a version.
  return VersionName(time) == name ? std::optional(time) : std::nullopt;
}

namespace {

std::chrono::sys_days DayOf(Time time) {
  return std::chrono::floor<std::chrono::days>(time);
}

// Months since year 0, to count whole calendar months between two times.
int MonthNumber(Time time) {
  // December 2026 gives 2026 * 12 + 12 = 24324 and January 2027 gives 24325, so neighbouring
  // months differ by one across the year's end.
  const std::chrono::year_month_day day{DayOf(time)};
  return static_cast<int>(day.year()) * 12 + static_cast<int>(static_cast<unsigned>(day.month()));
}

}  // namespace

std::vector<Time> ThinnedOut(std::vector<Time> times, Time now, const Retention& rule) {
  std::ranges::sort(times, std::greater<>());
  std::vector<Time> dropped;
  std::set<std::chrono::sys_days> daysKept;
  std::set<int> monthsKept;
  const auto allSince = now - std::chrono::hours{rule.allHours};
  // Both limits below are exclusive. On 2027-01-31 with 30 days this one is January 1, so January
  // 2 to 31 can each keep a daily version; with 12 months the other is 24325 - 12 = 24313, January
  // 2026, so February 2026 is the oldest month.
  const auto dailySince = DayOf(now) - std::chrono::days{rule.dailyDays};
  const int monthlySince = MonthNumber(now) - static_cast<int>(rule.monthlyMonths);
  // Newest first: the first version met in a day or a month is that day's or month's newest.
  for (size_t i = 0; i < times.size(); ++i) {
    const Time time = times[i];
    const std::chrono::sys_days day = DayOf(time);
    const int month = MonthNumber(time);
    const bool kept = i == 0 || time >= allSince || (day > dailySince && !daysKept.contains(day)) ||
                      (month > monthlySince && !monthsKept.contains(month));
    if (kept) {
      // A version kept for any reason takes its day and month, so an older one of that day does
      // not stay as a second daily.
      daysKept.insert(day);
      monthsKept.insert(month);
    } else {
      dropped.push_back(time);
    }
  }
  std::ranges::reverse(dropped);
  return dropped;
}

}  // namespace mfs::publish
