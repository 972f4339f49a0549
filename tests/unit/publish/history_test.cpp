#include "publish/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "publish/site.h"

namespace mfs::publish {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

Time At(int year, unsigned month, unsigned day, int hour = 0) {
  return std::chrono::sys_days{std::chrono::year{year} / month / day} + hours{hour};
}

TEST(VersionNameTest, NamesRoundTripAndOnlyTheirOwnSpellingParses) {
  const Time time = At(2027, 1, 5, 10) + minutes{42} + std::chrono::seconds{7};
  EXPECT_EQ(VersionName(time), "2027-01-05T10:42:07Z");
  EXPECT_EQ(ParseVersionName("2027-01-05T10:42:07Z"), time);
  for (const char* name :
       {"2027-01-05T10:42:07", "2027-1-05T10:42:07Z", "2027-02-30T10:42:07Z",
        "2027-01-05T24:00:00Z", "2027-01-05 10:42:07Z", "x027-01-05T10:42:07Z", "", "blog"}) {
    EXPECT_EQ(ParseVersionName(name), std::nullopt) << name;
  }
}

// A version every hour for 400 days, thinned once at the end.
std::vector<Time> HourlyHistory(Time from, Time to) {
  std::vector<Time> times;
  for (Time time = from; time <= to; time += hours{1}) {
    times.push_back(time);
  }
  return times;
}

std::set<Time> Kept(const std::vector<Time>& times, Time now, const Retention& rule) {
  std::set<Time> kept(times.begin(), times.end());
  for (const Time dropped : ThinnedOut(times, now, rule)) {
    EXPECT_EQ(kept.erase(dropped), 1u);
  }
  return kept;
}

TEST(RetentionTest, KeepsAllOfTheLastDayThenOneADayThenOneAMonth) {
  const Time now = At(2027, 1, 5, 10);
  const std::vector<Time> history = HourlyHistory(now - days{400}, now);
  const std::set<Time> kept = Kept(history, now, Retention{});

  std::vector<Time> lastDay;
  std::map<std::chrono::sys_days, std::vector<Time>> daily;
  std::map<std::pair<int, unsigned>, std::vector<Time>> monthly;
  for (const Time time : kept) {
    const auto day = std::chrono::floor<days>(time);
    const std::chrono::year_month_day date{day};
    if (time >= now - hours{24}) {
      lastDay.push_back(time);
    } else if (day > std::chrono::floor<days>(now) - days{30}) {
      daily[day].push_back(time);
    } else {
      monthly[{static_cast<int>(date.year()), static_cast<unsigned>(date.month())}].push_back(time);
    }
  }
  EXPECT_EQ(lastDay.size(), 25u) << "every hour of the last 24, both ends";
  // The last 30 days are 2026-12-07 to 2027-01-05; the last two lie in the last 24 hours. The
  // others keep their newest, 23:00.
  EXPECT_EQ(daily.size(), 28u);
  for (const auto& [day, times] : daily) {
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times.front(), day + hours{23});
  }
  // The last 12 months are 2026-02 to 2027-01; the last two have days kept. The others keep
  // their newest, the month's last hour.
  EXPECT_EQ(monthly.size(), 10u);
  for (const auto& [month, times] : monthly) {
    ASSERT_EQ(times.size(), 1u) << month.first << "-" << month.second;
    const Time next = times.front() + hours{1};
    EXPECT_EQ(std::chrono::year_month_day{std::chrono::floor<days>(next)}.day(),
              std::chrono::day{1})
        << "the month's last hour";
    EXPECT_EQ(next, std::chrono::floor<days>(next));
  }
  EXPECT_EQ(kept.size(), 25u + 28u + 10u);
}

// A fake clock that moves three hours at a time, a version made and the history thinned at each
// step, ends with the versions that thinning the whole history once keeps.
TEST(RetentionTest, ThinningAsTheClockRunsKeepsWhatThinningOnceKeeps) {
  const Time start = At(2026, 3, 1);
  const Time end = start + days{120};
  const Retention rule{.allHours = 6, .dailyDays = 10, .monthlyMonths = 2};
  std::vector<Time> stepwise;
  std::vector<Time> whole;
  for (Time now = start; now <= end; now += hours{3}) {
    stepwise.push_back(now);
    whole.push_back(now);
    for (const Time dropped : ThinnedOut(stepwise, now, rule)) {
      std::erase(stepwise, dropped);
    }
  }
  EXPECT_EQ(std::set<Time>(stepwise.begin(), stepwise.end()), Kept(whole, end, rule));
  EXPECT_EQ(stepwise.size(), 3u + 8u + 1u) << "6 h, then 10 days and 2 months, less those covered";
}

TEST(RetentionTest, TheNewestVersionStaysHoweverOldAndNothingIsKeptWithZeroes) {
  const Time now = At(2027, 1, 5);
  const std::vector<Time> old = {At(2020, 1, 1), At(2020, 6, 1), At(2021, 1, 1)};
  EXPECT_EQ(ThinnedOut(old, now, Retention{}), (std::vector<Time>{At(2020, 1, 1), At(2020, 6, 1)}));
  const std::vector<Time> recent = {now - hours{3}, now - hours{2}, now - hours{1}};
  EXPECT_EQ(ThinnedOut(recent, now, Retention{0, 0, 0}),
            (std::vector<Time>{now - hours{3}, now - hours{2}}));
  EXPECT_TRUE(ThinnedOut({}, now, Retention{}).empty());
}

TEST(RetryPauseTest, GrowsFromASecondToFiveMinutes) {
  const std::vector<std::pair<size_t, long>> cases = {{1, 1000},    {2, 2000},     {3, 4000},
                                                      {9, 256'000}, {10, 300'000}, {60, 300'000}};
  for (const auto& [failures, pause] : cases) {
    EXPECT_EQ(RetryPause(failures).count(), pause) << failures;
  }
}

}  // namespace
}  // namespace mfs::publish
