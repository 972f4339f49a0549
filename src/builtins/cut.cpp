// cut: the bytes, characters (-b, -c) or fields (-f with -d, -s) of each line that a list such as
// "1,3-5,7-" names, or all the others with --complement.
#include <algorithm>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/lines.h"
#include "builtins/options.h"

namespace mfs {
namespace {

// The positions a list names, from 1; `open` marks a range that runs to the line's end.
struct Ranges {
  // Kept in the order the list gives them, neither sorted nor merged. Overlaps do no harm because
  // Has only asks whether some span matches.
  std::vector<std::pair<size_t, size_t>> spans;  // inclusive, the end SIZE_MAX when open

  // The caller walks the line and asks about each position in turn, so output follows the line's
  // order and not the list's: "3,1" selects the same text as "1,3", and "1-3,2" yields position 2
  // once.
  bool Has(size_t position) const {
    return std::ranges::any_of(
        spans, [&](const auto& span) { return position >= span.first && position <= span.second; });
  }
};

// Takes items off the front of `list` until no separator is left, and fails on the first bad one.
// "1,3-5,7-" gives {1,1}, {3,5} and {7,SIZE_MAX}. `fields` changes only the wording of the errors.
Result<Ranges> ParseList(std::string_view list, bool fields) {
  Ranges ranges;
  const std::string kind = fields ? "field" : "byte/character";
  // The digit check comes first because stoull would accept leading blanks and signs. The limit of
  // 18 digits keeps the value below 10^18, so stoull cannot throw for a number out of range.
  const auto number = [](std::string_view text) -> std::optional<size_t> {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return static_cast<size_t>(std::stoull(std::string(text)));
  };
  while (true) {
    const size_t comma = list.find_first_of(", ");
    const std::string_view item = list.substr(0, comma);
    const size_t dash = item.find('-');
    std::optional<size_t> from;
    std::optional<size_t> to;
    if (dash == std::string_view::npos) {
      from = to = number(item);
    } else {
      // A missing start means 1 and a missing end means SIZE_MAX: "-5" becomes {1,5} and "7-"
      // becomes {7,SIZE_MAX}. Only the first dash splits the item, so "1-2-3" leaves "2-3" as its
      // end, which is not a number and is refused.
      from = dash == 0 ? std::optional<size_t>(1) : number(item.substr(0, dash));
      to =
          dash + 1 == item.size() ? std::optional<size_t>(SIZE_MAX) : number(item.substr(dash + 1));
      // Without this test a lone "-" would take both defaults and select the whole line.
      if (dash == 0 && dash + 1 == item.size()) {
        return Fail(Error("invalid range with no endpoint: -"));
      }
    }
    if (!from || !to) {
      return Fail(Error("invalid " + kind + " value '" + std::string(item) + "'"));
    }
    // Tested before the order of the ends, so "-0", which parses as 1 to 0, gets the message about
    // numbering and not the one about a decreasing range.
    if (*from == 0 || *to == 0) {
      return Fail(Error(fields ? "fields are numbered from 1"
                               : "byte/character positions are numbered from 1"));
    }
    if (*from > *to) {
      return Fail(Error("invalid decreasing range"));
    }
    ranges.spans.emplace_back(*from, *to);
    if (comma == std::string_view::npos) {
      break;
    }
    // After a trailing comma the list is empty here, and the next round refuses the empty item.
    // "1," and "1,,3" therefore both fail.
    list.remove_prefix(comma + 1);
  }
  return ranges;
}

// These ids start at 256 to stay clear of the character codes that the short options use as ids.
enum CutOption { kComplement = 256, kOutputDelimiter };

constexpr OptionRow kCutOptions[] = {
    {'b', "bytes", Value::kRequired, 'b'},
    {'c', "characters", Value::kRequired, 'c'},
    {'f', "fields", Value::kRequired, 'f'},
    {'d', "delimiter", Value::kRequired, 'd'},
    {'s', "only-delimited", Value::kNone, 's'},
    {'n', "", Value::kNone, 'n'},
    {0, "complement", Value::kNone, kComplement},
    {0, "output-delimiter", Value::kRequired, kOutputDelimiter},
};

}  // namespace

int Cut(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kCutOptions);
  if (!parsed) {
    return UsageError(context, "cut", parsed.error().Message());
  }
  std::optional<std::string> list;
  bool fields = false;
  char delimiter = '\t';
  bool delimiterGiven = false;
  bool onlyDelimited = false;
  bool complement = false;
  std::optional<std::string> outputDelimiter;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'b':
      case 'c':
      case 'f':
        // -b, -c and -f share this one slot, so a second list is refused whether it comes from the
        // same option or another.
        if (list) {
          return UsageError(context, "cut", "only one list may be specified");
        }
        list = *given.value;
        fields = given.id == 'f';
        break;
      case 'd':
        if (given.value->size() > 1) {
          return UsageError(context, "cut", "the delimiter must be a single character");
        }
        // An empty -d argument selects the NUL byte. The size test above counts bytes, so a
        // character that takes several bytes in UTF-8 is refused.
        delimiter = given.value->empty() ? '\0' : (*given.value)[0];
        delimiterGiven = true;
        break;
      case 's':
        onlyDelimited = true;
        break;
      case kComplement:
        complement = true;
        break;
      case kOutputDelimiter:
        outputDelimiter = *given.value;
        break;
      default:
        break;
    }
  }
  if (!list) {
    return UsageError(context, "cut", "you must specify a list of bytes, characters, or fields");
  }
  // Checked after the loop so that -d may come before or after -f. delimiterGiven is kept apart
  // because an explicit tab looks just like the default value.
  if (!fields && (delimiterGiven || onlyDelimited)) {
    return UsageError(
        context, "cut",
        delimiterGiven
            ? "an input delimiter may be specified only when operating on fields"
            : "suppressing non-delimited lines makes sense\n\tonly when operating on fields");
  }
  Result<Ranges> ranges = ParseList(*list, fields);
  if (!ranges) {
    return UsageError(context, "cut", ranges.error().Message());
  }
  // Comparing with != flips the answer when --complement is set: position 2 under the list "2" is
  // selected normally and left out with it.
  const auto selected = [&](size_t position) { return ranges->Has(position) != complement; };
  const std::string joiner = outputDelimiter.value_or(std::string(1, delimiter));
  bool gone = false;
  const int status = ForEachInputLine(
      context, "cut", parsed->operands,
      [&](const std::string& line, bool) {
        std::string out;
        if (!fields) {
          bool any = false;
          size_t lastTaken = 0;
          for (size_t i = 0; i < line.size(); ++i) {
            if (selected(i + 1)) {
              // lastTaken is the position, from 1, of the last byte taken, so it equals the index
              // i exactly when the previous byte was taken too. With "abcdef", the list "1-2,5"
              // and ":" as output delimiter, byte e has i = 4 and lastTaken = 2, which gives
              // "ab:e".
              if (outputDelimiter && any && lastTaken != i) {
                out += *outputDelimiter;
              }
              out += line[i];
              any = true;
              lastTaken = i + 1;
            }
          }
        } else if (!line.contains(delimiter)) {
          // A line without the delimiter is printed whole, whatever the list says, unless -s drops
          // it. Returning true moves on to the next line without printing, not even a newline.
          if (onlyDelimited) {
            return true;
          }
          out = line;
        } else {
          size_t start = 0;
          bool first = true;
          for (size_t field = 1;; ++field) {
            // When no delimiter is left, find returns npos and min clamps it to the line's length.
            // A line ending in the delimiter still has a last, empty field: for "a:b:" the third
            // round starts at 4, which is also the end.
            const size_t end = std::min(line.size(), line.find(delimiter, start));
            if (selected(field)) {
              // `first` is tracked separately because an empty `out` does not prove that nothing
              // was selected. For ":b" with fields 1 and 2, the empty first field must still be
              // followed by the joiner, which gives ":b".
              out += (first ? "" : joiner) + line.substr(start, end - start);
              first = false;
            }
            if (end >= line.size()) {
              break;
            }
            start = end + 1;
          }
        }
        // Once the output is gone the callback returns false, so that the rest of the input is not
        // read for nothing.
        gone = !PrintOut(context, out + "\n");
        return !gone;
      },
      1);
  return status;
}

}  // namespace mfs
