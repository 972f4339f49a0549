// date: the time now, at -d @SECONDS (or an ISO date), or a file's (-r), in UTC, as +FORMAT or
// GNU date's default, -R and -I forms say.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"
#include "builtins/options.h"

namespace mfs {
namespace {

// Turns a point in time, counted from the Unix epoch, into text in UTC. Date reads the clock into
// one of these values, lets -d (through ParseDate) or -r replace it, settles on a single format
// from the options or the +FORMAT operand, and hands both to Format. Format fills in the sequences
// it handles itself and leaves the rest to strftime. The format is settled only after all options
// are read, because -I and the operand depend on what came before.
struct Moment {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// "@N", "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (a T for the blank, a Z after), "now"; in UTC.
std::optional<Moment> ParseDate(std::string_view text, const Moment& now) {
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  if (text.empty() || text == "now" || text == "today") {
    // Blank text means midnight of the current day: 1700000000 leaves 80000 when divided by 86400,
    // so the result is 1699920000. "now" and "today" both keep the time of day and the
    // nanoseconds.
    return text.empty() ? Moment{now.seconds - now.seconds % 86400, 0} : now;
  }
  if (text[0] == '@') {
    const std::string number(text.substr(1));
    char* end = nullptr;
    const long double value = std::strtold(number.c_str(), &end);
    // strtold stops at the first character it cannot use, so the end pointer must have reached the
    // end of the text. "@12x" and a bare "@" are refused here.
    if (number.empty() || end != number.c_str() + number.size()) {
      return std::nullopt;
    }
    const auto whole = static_cast<int64_t>(value);
    // The fraction becomes nanoseconds: "@1.5" gives 1 second and 500000000 nanoseconds.
    return Moment{whole, static_cast<int64_t>((value - static_cast<long double>(whole)) * 1e9L)};
  }
  std::tm parts{};
  int consumed = 0;
  const std::string copy(text);
  // %n stores how many characters were read and does not add to sscanf's count, so 3 means year,
  // month and day were all found. For "2024-01-15T10:30" it stores 10, and the rest starts at the
  // T.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &consumed) != 3) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(static_cast<size_t>(consumed));
  if (!rest.empty() && (rest[0] == ' ' || rest[0] == 'T')) {
    int more = 0;
    const std::string time(rest.substr(1));
    // The seconds are optional, so %n appears twice and the later one wins: "10:30" leaves more =
    // 5 with two fields, "10:30:45" leaves 8 with three. For "10:30:" it stays 5, and the leftover
    // colon is refused below.
    const int fields = std::sscanf(time.c_str(), "%2d:%2d%n:%2d%n", &parts.tm_hour, &parts.tm_min,
                                   &more, &parts.tm_sec, &more);
    if (fields < 2) {
      return std::nullopt;
    }
    // The extra 1 is the blank or T that was cut off before scanning.
    rest = rest.substr(1 + static_cast<size_t>(more));
  }
  if (rest == "Z" || rest == " UTC") {
    rest = "";
  }
  // Anything left unread makes the whole date invalid. A seconds value of 60 is let through, and
  // timegm carries it into the next minute.
  if (!rest.empty() || parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 ||
      parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0. The range
  // check above works on the numbers as typed and must stay before this step.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the process's own time zone.
  return Moment{static_cast<int64_t>(timegm(&parts)), 0};
}

// strftime in UTC, with what it cannot know here: %Z (UTC), %z, %:z, %s, %N and %q (the quarter).
std::string Format(const std::string& format, const Moment& moment) {
  const auto seconds = static_cast<time_t>(moment.seconds);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::string expanded;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      expanded += format[i];
      continue;
    }
    const char next = format[i + 1];
    if (next == 'Z') {
      expanded += "UTC";
    } else if (next == 'z') {
      // The offset is written out as plain text, so strftime never consults a time zone for it.
      expanded += "+0000";
    } else if (next == ':' && i + 2 < format.size() && format[i + 2] == 'z') {
      expanded += "+00:00";
      // This sequence has three characters, so it needs one step more than the shared one at the
      // end of the loop.
      ++i;
    } else if (next == 's') {
      expanded += std::to_string(moment.seconds);
    } else if (next == 'N') {
      char digits[16];
      // Padded to nine digits so that it reads as a decimal fraction: 5000000 nanoseconds print as
      // 005000000.
      std::snprintf(digits, sizeof(digits), "%09lld", static_cast<long long>(moment.nanoseconds));
      expanded += digits;
    } else if (next == 'q') {
      // tm_mon runs from 0 to 11, so May (4) gives 4 / 3 + 1 = 2.
      expanded += std::to_string(parts.tm_mon / 3 + 1);
    } else if (next == '%') {
      // Kept doubled because strftime makes the second pass. "%%s" thus ends as the text "%s" and
      // not as a number of seconds.
      expanded += "%%";
    } else {
      expanded += format.substr(i, 2);
    }
    ++i;
  }
  // strftime needs its buffer up front, so the size is estimated from the format's length. It
  // returns 0 for an empty result and for one that does not fit, and either way the text ends up
  // empty.
  std::string text(expanded.size() * 8 + 256, '\0');
  const size_t n = std::strftime(text.data(), text.size(), expanded.c_str(), &parts);
  text.resize(n);
  return text;
}

enum DateOption { kRfc = 'R', kIso = 'I', kRfc3339 = 256 };

// Both spellings of UTC share one id, which the switch in Date leaves to its default: the output
// is in UTC with or without them.
constexpr OptionRow kDateOptions[] = {
    {'u', "utc", Value::kNone, 'u'},
    {0, "universal", Value::kNone, 'u'},
    {'d', "date", Value::kRequired, 'd'},
    {'r', "reference", Value::kRequired, 'r'},
    {'R', "rfc-email", Value::kNone, kRfc},
    {'I', "iso-8601", Value::kOptional, kIso},
    {0, "rfc-3339", Value::kRequired, kRfc3339},
};

}  // namespace

int Date(BuiltinContext& context, Args argv) {
  // -I's precision is only ever attached (-Iseconds); the parser would take the next word.
  std::vector<std::string> words;
  std::optional<std::string> iso;
  for (const std::string& word : argv.subspan(1)) {
    if (word.starts_with("-I")) {
      // "-Iseconds" stores "seconds" and a bare "-I" stores an empty precision, which the table
      // below maps to the date alone. The long form --iso-8601 still goes through the parser and
      // ends up in the same variable.
      iso = word.substr(2);
    } else {
      words.push_back(word);
    }
  }
  Result<ParsedWords> parsed = ParseOptions(words, kDateOptions);
  if (!parsed) {
    return UsageError(context, "date", parsed.error().Message());
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Both parts come from the same clock reading, so the nanoseconds belong to the second they are
  // printed with.
  Moment moment{std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000};
  std::optional<std::string> format;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'd': {
        // An option replaces `moment` at once, so when -d and -r are both given the later one
        // decides.
        const std::optional<Moment> at = ParseDate(*given.value, moment);
        if (!at) {
          return Complain(context, "date", "invalid date '" + *given.value + "'");
        }
        moment = *at;
        break;
      }
      case 'r': {
        Result<FileInfo> info = LookUpFollowing(context.tree, Resolve(context, *given.value));
        if (!info) {
          return Complain(context, "date",
                          *given.value + ": " + std::string(ReasonFor(info.error())));
        }
        moment = Moment{info->mtime, 0};
        break;
      }
      case kRfc:
        format = "%a, %d %b %Y %H:%M:%S %z";
        break;
      case kIso:
        iso = given.value.value_or("");
        break;
      case kRfc3339:
        format = *given.value == "date"      ? "%Y-%m-%d"
                 : *given.value == "seconds" ? "%Y-%m-%d %H:%M:%S%:z"
                                             : "%Y-%m-%d %H:%M:%S.%N%:z";
        break;
      default:
        break;
    }
  }
  if (iso) {
    static constexpr std::pair<std::string_view, std::string_view> kIsoForms[] = {
        {"", "%Y-%m-%d"},
        {"date", "%Y-%m-%d"},
        {"hours", "%Y-%m-%dT%H%:z"},
        {"minutes", "%Y-%m-%dT%H:%M%:z"},
        {"seconds", "%Y-%m-%dT%H:%M:%S%:z"},
        {"ns", "%Y-%m-%dT%H:%M:%S,%N%:z"},
    };
    // Searches the pairs by their first member only; reaching the end of the table means the
    // precision is unknown.
    const auto* form = std::ranges::find(kIsoForms, std::string_view(*iso),
                                         &std::pair<std::string_view, std::string_view>::first);
    if (form == std::end(kIsoForms)) {
      return UsageError(context, "date", "invalid argument '" + *iso + "' for '--iso-8601'");
    }
    format = std::string(form->second);
  }
  for (const std::string& operand : parsed->operands) {
    if (!operand.starts_with('+')) {
      return Complain(context, "date", "invalid date '" + operand + "'");
    }
    // `format` may already be set by -R, -I, --rfc-3339 or an earlier operand, and a second one is
    // an error instead of an override.
    if (format) {
      return Complain(context, "date", "multiple output formats specified");
    }
    format = operand.substr(1);
  }
  // A lone "+" leaves an empty format that still counts as given, so it prints a blank line and
  // not the default form.
  return PrintOut(context, Format(format.value_or("%a %b %e %H:%M:%S %Z %Y"), moment) + "\n") ? 0
                                                                                              : 1;
}

}  // namespace mfs
