// The commands that change a file's attributes: chmod (octal and symbolic modes) and touch (the
// times of -t and -d). Imitated system names are never changed; temporary files are accepted and
// forgotten.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "builtins/system_names.h"

namespace mfs {
namespace {

// `current` changed by a symbolic mode such as "u+x,go-w" or "a=r"; nullopt when malformed.
std::optional<uint32_t> SymbolicMode(std::string_view text, uint32_t current, bool folder) {
  // Applies the comma-separated clauses from left to right, each to the result of the one before.
  // "u+x,go-w" on 0666 first adds 0100, giving 0766, then takes away 0022, giving 0744.
  uint32_t mode = current;
  size_t at = 0;
  // The comparison includes the end so that empty text and a trailing comma enter the loop once
  // more, find no operator and are refused. After a last clause without a comma, the final ++at
  // steps beyond the end and stops the loop.
  while (at <= text.size()) {
    uint32_t who = 0;
    for (; at < text.size() && std::string_view("ugoa").contains(text[at]); ++at) {
      // Each class also owns a special bit: setuid for u, setgid for g and sticky for o. Masking
      // with `who` below therefore lets "u+s" set 04000 alone, though 's' stands for both set-id
      // bits.
      static constexpr std::pair<char, uint32_t> kWho[] = {
          {'u', 04700}, {'g', 02070}, {'o', 01007}, {'a', 07777}};
      who |= std::ranges::find(kWho, text[at], &std::pair<char, uint32_t>::first)->second;
    }
    // A clause that names no class applies to all of them; no umask is consulted.
    if (who == 0) {
      who = 07777;
    }
    if (at == text.size() || !std::string_view("+-=").contains(text[at])) {
      return std::nullopt;
    }
    const char op = text[at++];
    uint32_t bits = 0;
    for (; at < text.size() && text[at] != ','; ++at) {
      static constexpr std::pair<char, uint32_t> kBits[] = {
          {'r', 0444}, {'w', 0222}, {'x', 0111}, {'s', 06000}, {'t', 01000}};
      // X gives execute permission only to a folder or to something that had an execute bit before
      // the first clause.
      if (text[at] == 'X') {
        bits |= (folder || (current & 0111) != 0) ? 0111 : 0;
        continue;
      }
      const auto* bit = std::ranges::find(kBits, text[at], &std::pair<char, uint32_t>::first);
      // A second operator in the same clause ends up here too, so "u+r-w" is malformed while
      // "u+r,u-w" is accepted.
      if (bit == std::end(kBits)) {
        return std::nullopt;
      }
      bits |= bit->second;
    }
    bits &= who;
    // '=' first clears everything the named classes own, so "a=r" turns 0755 into 0444 and "go="
    // leaves group and others nothing.
    mode = op == '+' ? mode | bits : op == '-' ? mode & ~bits : (mode & ~who) | bits;
    ++at;
  }
  return mode;
}

}  // namespace

int Chmod(BuiltinContext& context, Args argv) {
  std::vector<std::string> words;
  for (const std::string& word : argv.subspan(1)) {
    // Only these exact words are dropped, so a mode that starts with a minus, such as "-w", is
    // kept. The first word left is the mode and the others are files.
    if (word != "-R" && word != "-h" && word != "-f" && word != "--") {
      words.push_back(word);
    }
  }
  if (words.size() < 2) {
    return Complain(context, "chmod", "missing operand");
  }
  int status = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string path = Resolve(context, words[i]);
    // Looked up before the mode is parsed, because a symbolic mode is relative to the file's
    // present one and so has to be worked out anew for each file.
    const Result<FileInfo> info = LookUp(context.tree, path);
    if (!info) {
      status = ReportFailure(context, "chmod", "cannot access", words[i], info.error());
      continue;
    }
    std::optional<uint32_t> mode = OctalMode(words[0]);
    if (!mode) {
      mode = SymbolicMode(words[0], info->mode, info->IsFolder());
    }
    if (!mode) {
      // A malformed mode ends the command, whereas a failure of one file only sets the status and
      // lets the next file have its turn.
      return Complain(context, "chmod", "invalid mode: '" + words[0] + "'");
    }
    if (IsSystemName(path)) {
      status = ReportFailure(context, "chmod", "changing permissions of", words[i],
                             ErrPermissionDenied());
      continue;
    }
    if (Status changed = context.tree.Chmod(path, *mode); !changed) {
      status =
          ReportFailure(context, "chmod", "changing permissions of", words[i], changed.error());
    }
  }
  return status;
}

namespace {

// The time of touch -t [[CC]YY]MMDDhhmm[.ss], read as UTC.
std::optional<int64_t> StampTime(std::string_view stamp) {
  std::string_view seconds = "00";
  if (const size_t dot = stamp.find('.'); dot != std::string_view::npos) {
    seconds = stamp.substr(dot + 1);
    stamp = stamp.substr(0, dot);
  }
  // These checks make the fixed substr offsets below valid and keep std::stoi from throwing, since
  // it is given only two or four digits.
  if (seconds.size() != 2 || (stamp.size() != 8 && stamp.size() != 10 && stamp.size() != 12) ||
      !std::ranges::all_of(stamp, [](char c) { return c >= '0' && c <= '9'; }) ||
      !std::ranges::all_of(seconds, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto number = [](std::string_view digits) { return std::stoi(std::string(digits)); };
  std::tm parts{};
  // What precedes the eight digits MMDDhhmm is the year, in 0, 2 or 4 digits. "202401021530.05"
  // has four, leaving "01021530": 2 January 2024, 15:30:05. Without year digits the current UTC
  // year is used.
  const size_t yearDigits = stamp.size() - 8;
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_r(&now, &today);
  int year = today.tm_year + 1900;
  if (yearDigits == 4) {
    year = number(stamp.substr(0, 4));
  } else if (yearDigits == 2) {
    const int yy = number(stamp.substr(0, 2));
    // Two-digit years turn at 69: 68 is 2068 and 69 is 1969.
    year = yy < 69 ? 2000 + yy : 1900 + yy;
  }
  const std::string_view rest = stamp.substr(yearDigits);
  // std::tm counts years from 1900 and months from 0.
  parts.tm_year = year - 1900;
  parts.tm_mon = number(rest.substr(0, 2)) - 1;
  parts.tm_mday = number(rest.substr(2, 2));
  parts.tm_hour = number(rest.substr(4, 2));
  parts.tm_min = number(rest.substr(6, 2));
  parts.tm_sec = number(seconds);
  return static_cast<int64_t>(timegm(&parts));
}

// The time of touch -d: "@SECONDS" or "YYYY-MM-DD[ HH:MM[:SS]]" in UTC.
std::optional<int64_t> DateTime(std::string_view date) {
  if (date.starts_with('@')) {
    int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(date.data() + 1, date.data() + date.size(), seconds);
    // A fraction is accepted and ignored: "@1700000000.5" gives 1700000000. The end is compared
    // first, so *end is read only inside the text.
    return ec == std::errc() && (end == date.data() + date.size() || *end == '.')
               ? std::optional(seconds)
               : std::nullopt;
  }
  std::tm parts{};
  const std::string text(date);
  int consumed = 0;
  // %n stores where the date ended and is not counted in the result, hence the comparison with 3.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &consumed) != 3) {
    return std::nullopt;
  }
  // The result is not checked because the time of day is optional: fields that are not read stay
  // zero, so a date alone means midnight.
  std::sscanf(text.c_str() + consumed, " %2d:%2d:%2d", &parts.tm_hour, &parts.tm_min,
              &parts.tm_sec);
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&parts));
}

}  // namespace

// touch [-c] [-h] [-a|-m] [-t STAMP | -d DATE] FILE...: a missing file is made empty.
int Touch(BuiltinContext& context, Args argv) {
  std::optional<int64_t> time;
  bool create = true;
  std::vector<std::string> names;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if ((word == "-t" || word == "-d") && i + 1 < argv.size()) {
      const std::string& value = argv[++i];
      // When several times are given the last one counts, but a malformed one fails at once,
      // before a file is touched.
      time = word == "-t" ? StampTime(value) : DateTime(value);
      if (!time) {
        return Complain(context, "touch", "invalid date format '" + value + "'");
      }
    } else if (word == "-c" || word == "--no-create") {
      create = false;
    } else if (word == "-h" || word == "-a" || word == "-m" || word == "--no-dereference") {
      continue;
    } else {
      names.push_back(word);
    }
  }
  if (names.empty()) {
    return Complain(context, "touch", "missing file operand");
  }
  // Taken once, so that all the files named get the same time.
  const int64_t mtime = time.value_or(static_cast<int64_t>(std::time(nullptr)));
  int status = 0;
  for (const std::string& name : names) {
    const std::string path = Resolve(context, name);
    // Tested before the system names, so that a name belonging to both groups succeeds without a
    // change instead of being denied.
    if (DiscardsWrites(path)) {
      continue;
    }
    if (IsSystemName(path)) {
      status = ReportFailure(context, "touch", "cannot touch", name, ErrPermissionDenied());
      continue;
    }
    // With -c a file that cannot be looked up is passed over silently and leaves the status as it
    // is.
    if (!create && !LookUp(context.tree, path)) {
      continue;
    }
    // The tree makes a missing file itself, as touch(1) does.
    const Status touched = context.tree.Touch(path, mtime);
    if (!touched) {
      status = ReportFailure(context, "touch", "cannot touch", name, touched.error());
    }
  }
  return status;
}

}  // namespace mfs
