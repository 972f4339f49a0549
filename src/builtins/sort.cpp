// sort and uniq: lines ordered by keys (-k, -t) as numbers or text (-n, -g, -h, -f, -b, -r), with
// -u, -s and -o; and runs of equal lines counted (-c), kept once or dropped (-d, -u, -i, -f, -s).
// Bytes compare as the C locale orders them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_output.h"
#include "builtins/lines.h"
#include "builtins/options.h"

namespace mfs {
namespace {

// Only space and tab count as blanks. Field splitting without -t, the b option, LeadingNumber and
// uniq's -f share this test, so they agree on where a field starts and stops.
bool Blank(char c) {
  return c == ' ' || c == '\t';
}

// How one key compares; the global options are the ones of a key without its own.
struct Ordering {
  bool numeric = false;          // -n
  bool general = false;          // -g
  bool human = false;            // -h
  bool fold = false;             // -f
  bool skipBlanksStart = false;  // -b, or b on the key's start
  bool skipBlanksEnd = false;    // b on the key's end
  bool reverse = false;          // -r

  // Leaves skipBlanksEnd out, so ParseSort tests that flag beside this call when it decides
  // whether a key takes over the global options.
  bool Any() const { return numeric || general || human || fold || skipBlanksStart || reverse; }
};

// Fields and characters count from 1, and the end is inclusive: -k 2.3,4.1 gives startField 2,
// startChar 3, endField 4 and endChar 1. The defaults cover the line from its first byte to its
// end.
struct Key {
  size_t startField = 1;
  size_t startChar = 1;
  size_t endField = 0;  // 0: to the line's end
  size_t endChar = 0;   // 0: to the field's end
  Ordering ordering;
};

struct SortOptions {
  Ordering global;
  // Kept in the order given, because LineOrder lets the first key that differs decide. With none,
  // the whole line is compared under the global ordering.
  std::vector<Key> keys;
  // Without a value, fields are split at blanks, and the blanks stay part of the field they lead.
  std::optional<char> separator;
  bool unique = false;
  bool stable = false;
  std::optional<std::string> output;
  std::vector<std::string> files;
};

// Reads the ordering letters at `at` of a key; false for a letter sort does not know.
bool ReadLetters(std::string_view text, size_t& at, Ordering& ordering, bool start) {
  // Stops at the first byte that is not a letter, such as the comma before the key's end, and
  // leaves `at` there for ParseKey. On an unknown letter `at` stays on that letter.
  for (; at < text.size() && std::isalpha(static_cast<unsigned char>(text[at])) != 0; ++at) {
    switch (text[at]) {
      case 'n':
        ordering.numeric = true;
        break;
      case 'g':
        ordering.general = true;
        break;
      case 'h':
        ordering.human = true;
        break;
      case 'f':
        ordering.fold = true;
        break;
      case 'r':
        ordering.reverse = true;
        break;
      // The one letter whose effect depends on the side of the comma. The others set the same flag
      // from either side, so 2n,2 and 2,2n order alike.
      case 'b':
        (start ? ordering.skipBlanksStart : ordering.skipBlanksEnd) = true;
        break;
      default:
        return false;
    }
  }
  return true;
}

// Moves `at` past the digits it finds. No digits at all gives nullopt, which the callers tell
// apart from a number that is zero.
std::optional<size_t> ReadNumber(std::string_view text, size_t& at) {
  const size_t from = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
    ++at;
  }
  // Nine digits make at most 999999999, which fits an unsigned long of 32 bits, so std::stoul
  // cannot throw out of range below.
  if (at == from || at - from > 9) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::stoul(std::string(text.substr(from, at - from))));
}

// A -k argument: F[.C][OPTS][,F[.C][OPTS]]; the message for a bad one.
Result<Key> ParseKey(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail(
        Error(std::string(why) + ": invalid field specification '" + std::string(text) + "'"));
  };
  Key key;
  size_t at = 0;
  const std::optional<size_t> field = ReadNumber(text, at);
  // Fields count from 1, and FieldBounds, which starts at field 1 and counts up, would never match
  // a field 0 while looking for it.
  if (!field || *field == 0) {
    return bad(field ? "field number is zero" : "invalid number at field start");
  }
  key.startField = *field;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::optional<size_t> character = ReadNumber(text, at);
    if (!character || *character == 0) {
      return bad("character offset is zero");
    }
    key.startChar = *character;
  }
  // `at` is on the refused letter when this fails, so the message quotes the text from there: for
  // "2x" it quotes "x".
  if (!ReadLetters(text, at, key.ordering, true)) {
    return Fail(Error("invalid number at field start: invalid count at start of '" +
                      std::string(text.substr(at)) + "'"));
  }
  if (at < text.size() && text[at] == ',') {
    ++at;
    const std::optional<size_t> end = ReadNumber(text, at);
    if (!end || *end == 0) {
      return bad("invalid number after ','");
    }
    key.endField = *end;
    if (at < text.size() && text[at] == '.') {
      ++at;
      const std::optional<size_t> character = ReadNumber(text, at);
      // Zero is allowed here, unlike in the start's offset. It leaves endChar at 0, the field's
      // end, so 2,3.0 means the same as 2,3.
      if (!character) {
        return bad("invalid number after '.'");
      }
      key.endChar = *character;
    }
    if (!ReadLetters(text, at, key.ordering, false)) {
      return bad("stray character in field spec");
    }
  }
  // Catches what neither a number nor a letter took up: "1-2" stops at the dash, with `at` 1 and a
  // size of 3.
  if (at != text.size()) {
    return bad("stray character in field spec");
  }
  return key;
}

// The start of field `field` (from 1) in `line`, and where it ends; both line.size() past the
// last field.
std::pair<size_t, size_t> FieldBounds(std::string_view line, size_t field,
                                      std::optional<char> separator) {
  size_t start = 0;
  for (size_t n = 1;; ++n) {
    size_t end = start;
    if (separator) {
      // find gives npos, the largest size_t, when no separator is left, and min turns that into
      // the line's end. Two separators in a row enclose an empty field: "a::b" split at ':' has
      // the fields "a", "" and "b".
      end = std::min(line.size(), line.find(*separator, start));
    } else {
      // Leading blanks belong to the field, so field 2 of "a  b" is "  b", from 1 to 4. Character
      // offsets count those blanks unless b is given.
      while (end < line.size() && Blank(line[end])) {
        ++end;
      }
      while (end < line.size() && !Blank(line[end])) {
        ++end;
      }
    }
    // Tested before the check for the line's end, so the last field, and field 1 of an empty line,
    // are still found.
    if (n == field) {
      return {start, end};
    }
    if (end >= line.size()) {
      return {line.size(), line.size()};
    }
    // A separator is stepped over, while blanks that end one field are the first bytes of the
    // next.
    start = separator ? end + 1 : end;
  }
}

// The result is a view into `line` and lives no longer than it. For "a bcd e" and the key 2.2,2.3,
// field 2 is " bcd" from 1 to 5; the start becomes 1 + 2 - 1 = 2, the end 1 + 3 = 4, and the key
// is "bc".
std::string_view KeyText(std::string_view line, const Key& key, std::optional<char> separator) {
  auto [fieldStart, fieldEnd] = FieldBounds(line, key.startField, separator);
  size_t start = fieldStart;
  // The skipping comes before the character offset is added, so with b an offset counts from the
  // field's first byte that is not blank.
  if (key.ordering.skipBlanksStart) {
    while (start < fieldEnd && Blank(line[start])) {
      ++start;
    }
  }
  // An offset beyond the field stops at its end instead of running into the next field. startChar
  // is at least 1, so the subtraction cannot wrap.
  start = std::min(fieldEnd, start + key.startChar - 1);
  size_t end = line.size();
  if (key.endField != 0) {
    // A field beyond the last one gives the line's size for both bounds, so such a key simply runs
    // to the line's end.
    auto [endStart, endEnd] = FieldBounds(line, key.endField, separator);
    end = endEnd;
    if (key.endChar != 0) {
      size_t from = endStart;
      if (key.ordering.skipBlanksEnd) {
        while (from < endEnd && Blank(line[from])) {
          ++from;
        }
      }
      // endChar counts from 1 and is included, so adding it to `from` gives the position just
      // after the last byte wanted.
      end = std::min(endEnd, from + key.endChar);
    }
  }
  // A key whose end lies before its start, such as 3,2, is empty rather than an error; as text it
  // comes before any key with bytes, as a number it is 0.
  return start < end ? line.substr(start, end - start) : std::string_view();
}

// The leading number of `text` after blanks, as -n reads it (no exponent, no thousands).
long double LeadingNumber(std::string_view text, bool human) {
  size_t at = 0;
  while (at < text.size() && Blank(text[at])) {
    ++at;
  }
  // Only the sign, digits and one point are copied. Given the text itself, strtold would also take
  // exponents, hexadecimal and "inf", which -n does not read: "12e3" must count as 12.
  std::string number;
  if (at < text.size() && text[at] == '-') {
    number += text[at++];
  }
  bool digits = false;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
    number += text[at++];
    digits = true;
  }
  if (at < text.size() && text[at] == '.') {
    number += text[at++];
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
      number += text[at++];
      digits = true;
    }
  }
  // Text without digits, such as "abc", "-" or an empty key, counts as 0 and so falls between the
  // negative and the positive numbers.
  if (!digits) {
    return 0;
  }
  long double value = std::strtold(number.c_str(), nullptr);
  // Only the byte right after the number is looked at, in either case. "2K" finds power 0 and
  // becomes 2 * 1024 = 2048, equal to a plain 2048; "1.5M" finds power 1 and becomes 1572864.
  if (human && at < text.size()) {
    static constexpr std::string_view kUnits = "KMGTPEZY";
    const size_t power = kUnits.find(static_cast<char>(std::toupper(text[at])));
    if (power != std::string_view::npos) {
      value *= std::pow(1024.0L, static_cast<long double>(power + 1));
    }
  }
  return value;
}

// Gives -1, 0 or 1, which CompareKey relies on when it negates the result for a reversed key. Also
// used by uniq, with its -i as `fold`.
int CompareText(std::string_view a, std::string_view b, bool fold) {
  if (!fold) {
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  }
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Folding goes to upper case, which matters for the bytes between the two cases: '_' comes
    // after every letter, as 0x5f is above 'Z'. The cast keeps bytes above 0x7f from reaching
    // toupper as negative values.
    const int x = std::toupper(static_cast<unsigned char>(a[i]));
    const int y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When one text is the start of the other, the shorter one comes first.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

int CompareKey(std::string_view a, std::string_view b, const Ordering& ordering) {
  int order = 0;
  // Numbers take precedence over text, so f has no effect beside n, h or g; and with both n and h
  // the unit letters count.
  if (ordering.numeric || ordering.human) {
    const long double x = LeadingNumber(a, ordering.human);
    const long double y = LeadingNumber(b, ordering.human);
    order = x < y ? -1 : x > y ? 1 : 0;
  } else if (ordering.general) {
    const std::string sa(a);
    const std::string sb(b);
    char* endA = nullptr;
    char* endB = nullptr;
    const long double x = std::strtold(sa.c_str(), &endA);
    const long double y = std::strtold(sb.c_str(), &endB);
    // strtold leaves the end pointer at the start when it could read no number, which tells "abc"
    // from a real "0".
    const bool numberA = endA != sa.c_str();
    const bool numberB = endB != sb.c_str();
    // Keys without a number come before all that have one and are equal among themselves.
    order = numberA != numberB ? (numberA ? 1 : -1) : !numberA ? 0 : x < y ? -1 : x > y ? 1 : 0;
  } else {
    order = CompareText(a, b, ordering.fold);
  }
  // Only the sign changes, so equal keys stay equal and ties are not turned round by r.
  return ordering.reverse ? -order : order;
}

// The comparison that Sort hands to std::stable_sort; its Keys also finds the duplicates for -u,
// so both agree on which lines are equal. It keeps a reference, so the options must outlive it.
class LineOrder {
 public:
  explicit LineOrder(const SortOptions& options) : options_(options) {}

  // The keys' order of two lines (without their line feeds); 0 when every key is equal.
  int Keys(std::string_view a, std::string_view b) const {
    if (options_.keys.empty()) {
      return CompareKey(a, b, options_.global);
    }
    // Each key brings its complete ordering, since ParseSort has already copied the global options
    // into keys that had none of their own.
    for (const Key& key : options_.keys) {
      const int order = CompareKey(KeyText(a, key, options_.separator),
                                   KeyText(b, key, options_.separator), key.ordering);
      if (order != 0) {
        return order;
      }
    }
    return 0;
  }

  // Each line must end in its line feed, which is cut off here; for an empty string size() - 1
  // would wrap. Left in, the line feed would sort "a" after "a" followed by a tab, as a tab is the
  // lower byte.
  bool operator()(const std::string& a, const std::string& b) const {
    const std::string_view x(a.data(), a.size() - 1);
    const std::string_view y(b.data(), b.size() - 1);
    if (const int order = Keys(x, y); order != 0) {
      return order < 0;
    }
    // Lines with equal keys count as equal here, so the stable sort leaves them in input order;
    // with -u the first of them in the input is therefore the one kept.
    if (options_.stable || options_.unique) {
      return false;
    }
    // The last resort: the whole lines' bytes, reversed with -r.
    const int order = x.compare(y);
    return options_.global.reverse ? order > 0 : order < 0;
  }

 private:
  const SortOptions& options_;
};

enum SortOption { kOutput = 'o', kHelp = 256 };

// The ids of the ordering options are the very letters that ReadLetters knows. -S and -T take
// their argument and then change nothing, since ParseSort has no case for them.
constexpr OptionRow kSortOptions[] = {
    {'n', "numeric-sort", Value::kNone, 'n'},
    {'g', "general-numeric-sort", Value::kNone, 'g'},
    {'h', "human-numeric-sort", Value::kNone, 'h'},
    {'f', "ignore-case", Value::kNone, 'f'},
    {'b', "ignore-leading-blanks", Value::kNone, 'b'},
    {'r', "reverse", Value::kNone, 'r'},
    {'u', "unique", Value::kNone, 'u'},
    {'s', "stable", Value::kNone, 's'},
    {'k', "key", Value::kRequired, 'k'},
    {'t', "field-separator", Value::kRequired, 't'},
    {'o', "output", Value::kRequired, kOutput},
    {'S', "buffer-size", Value::kRequired, 'S'},
    {'T', "temporary-directory", Value::kRequired, 'T'},
};

// Fills `options` and returns nullopt, or reports the problem and returns the exit status for Sort
// to pass on.
std::optional<int> ParseSort(BuiltinContext& context, Args argv, SortOptions& options) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kSortOptions);
  if (!parsed) {
    return UsageError(context, "sort", parsed.error().Message(), 2);
  }
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'n':
      case 'g':
      case 'h':
      case 'f':
      case 'b':
      case 'r': {
        // Global letters go through the same reader as a key's letters; `start` is true, so -b
        // sets skipBlanksStart.
        const std::string letter(1, static_cast<char>(given.id));
        size_t at = 0;
        ReadLetters(letter, at, options.global, true);
        break;
      }
      case 'u':
        options.unique = true;
        break;
      case 's':
        options.stable = true;
        break;
      case 'k': {
        Result<Key> key = ParseKey(*given.value);
        if (!key) {
          return Complain(context, "sort", key.error().Message(), 2);
        }
        options.keys.push_back(std::move(*key));
        break;
      }
      case 't':
        // Exactly one byte is accepted, so a character that takes several bytes in UTF-8 is
        // refused as well.
        if (given.value->size() != 1) {
          return Complain(
              context, "sort",
              given.value->empty() ? "empty tab" : "multi-character tab '" + *given.value + "'", 2);
        }
        options.separator = (*given.value)[0];
        break;
      case kOutput:
        options.output = *given.value;
        break;
      default:
        break;
    }
  }
  // Runs after all options are read, so that -k2 -n and -n -k2 mean the same. A key with a letter
  // of its own takes none of the global ones: -n -k2r compares field 2 as text, reversed.
  for (Key& key : options.keys) {
    if (!key.ordering.Any() && !key.ordering.skipBlanksEnd) {
      const bool end = key.ordering.skipBlanksEnd;
      key.ordering = options.global;
      // A global -b holds for both ends of the key, so the end's character offset also skips the
      // field's leading blanks.
      key.ordering.skipBlanksEnd = end || options.global.skipBlanksStart;
    }
  }
  options.files = InputNames(parsed->operands);
  return std::nullopt;
}

}  // namespace

int Sort(BuiltinContext& context, Args argv) {
  SortOptions options;
  if (const std::optional<int> refused = ParseSort(context, argv, options)) {
    return *refused;
  }
  // All input is read before anything is written, so -o may name one of the input files. A file
  // that cannot be read ends the command with 2 and no output.
  std::vector<std::string> lines;
  for (const std::string& file : options.files) {
    bool ended = true;
    if (Status read = ReadAllLines(context, file, lines, ended); !read) {
      const Error& error = read.error();
      const bool unopened = error.Is(ErrNoSuchFile()) || error.Is(ErrPermissionDenied());
      const std::string reason = error.Message().starts_with("more than")
                                     ? error.Message()
                                     : std::string(ReasonFor(error));
      return Complain(
          context, "sort",
          std::string(unopened ? "cannot read: " : "read failed: ") + file + ": " + reason, 2);
    }
  }
  const LineOrder order(options);
  // The sort has to be stable: LineOrder reports ties as equal under -s and -u and counts on their
  // input order being kept.
  std::stable_sort(lines.begin(), lines.end(), order);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // After sorting, lines with equal keys are neighbours, so comparing with the line before is
    // enough, even when that one was itself dropped.
    if (options.unique && i > 0 &&
        order.Keys(std::string_view(lines[i - 1]).substr(0, lines[i - 1].size() - 1),
                   std::string_view(lines[i]).substr(0, lines[i].size() - 1)) == 0) {
      continue;
    }
    out += lines[i];
  }
  if (options.output) {
    return SaveFile(context, "sort", *options.output, out) ? 0 : 2;
  }
  return PrintOut(context, out) ? 0 : 2;
}

namespace {

struct UniqOptions {
  bool count = false;
  bool repeated = false;  // -d
  bool unique = false;    // -u
  bool fold = false;      // -i
  size_t skipFields = 0;
  size_t skipChars = 0;
  std::vector<std::string> operands;
};

constexpr OptionRow kUniqOptions[] = {
    {'c', "count", Value::kNone, 'c'},           {'d', "repeated", Value::kNone, 'd'},
    {'u', "unique", Value::kNone, 'u'},          {'i', "ignore-case", Value::kNone, 'i'},
    {'f', "skip-fields", Value::kRequired, 'f'}, {'s', "skip-chars", Value::kRequired, 's'},
};

// The part of a line that uniq compares.
std::string_view Compared(std::string_view line, const UniqOptions& options) {
  // Whole fields are skipped first, each with the blanks before it, then single bytes. For "a  bc"
  // with -f 1 -s 1 the first step stops at 1, the second at 2, and " bc" is compared.
  size_t at = 0;
  for (size_t field = 0; field < options.skipFields; ++field) {
    while (at < line.size() && Blank(line[at])) {
      ++at;
    }
    while (at < line.size() && !Blank(line[at])) {
      ++at;
    }
  }
  // A line shorter than what is skipped compares as empty, so all such lines in a row form one
  // run.
  at = std::min(line.size(), at + options.skipChars);
  return line.substr(at);
}

}  // namespace

int Uniq(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kUniqOptions);
  if (!parsed) {
    return UsageError(context, "uniq", parsed.error().Message());
  }
  UniqOptions options;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'c':
        options.count = true;
        break;
      case 'd':
        options.repeated = true;
        break;
      case 'u':
        options.unique = true;
        break;
      case 'i':
        options.fold = true;
        break;
      case 'f':
      case 's': {
        const std::optional<uint64_t> number = CountWithSuffix(*given.value);
        // CountWithSuffix also takes forms such as "1K"; the second test leaves only plain digits.
        if (!number || given.value->find_first_not_of("0123456789") != std::string::npos) {
          return Complain(context, "uniq",
                          *given.value + ": invalid number of " +
                              (given.id == 'f' ? "fields" : "bytes") + " to skip");
        }
        (given.id == 'f' ? options.skipFields : options.skipChars) = static_cast<size_t>(*number);
        break;
      }
      default:
        break;
    }
  }
  if (parsed->operands.size() > 2) {
    return UsageError(context, "uniq", "extra operand '" + parsed->operands[2] + "'");
  }
  // Only the first operand is input. The second names the output and must not be read.
  const std::vector<std::string> input(
      parsed->operands.begin(), parsed->operands.begin() + static_cast<ptrdiff_t>(std::min<size_t>(
                                                               1, parsed->operands.size())));
  std::string out;
  // The first line of the current run, not its latest, so with -i, -f or -s the run is printed as
  // its first line was written.
  std::optional<std::string> previous;
  uint64_t run = 0;
  bool gone = false;
  const auto flush = [&] {
    // A run of 3 passes -d and fails -u, a run of 1 the other way round. With both options each
    // run fails one of the tests and nothing is printed.
    if (!previous || (options.repeated && run < 2) || (options.unique && run > 1)) {
      return;
    }
    std::string line;
    if (options.count) {
      const std::string figure = std::to_string(run);
      // The count is set right in seven columns: 3 gets six spaces before it and one after. The
      // size test keeps the unsigned subtraction from wrapping for longer counts.
      line = std::string(figure.size() < 7 ? 7 - figure.size() : 0, ' ') + figure + " ";
    }
    line += *previous + "\n";
    if (parsed->operands.size() == 2) {
      out += line;
    } else {
      // Once a write has failed, `gone` short-circuits further writes, and the callback below
      // returns false.
      gone = gone || !PrintOut(context, line);
    }
  };
  const int status = ForEachInputLine(
      context, "uniq", input,
      [&](const std::string& line, bool) {
        if (previous &&
            CompareText(Compared(*previous, options), Compared(line, options), options.fold) == 0) {
          ++run;
          return true;
        }
        // The finished run must be printed before `previous` and `run` are overwritten with the
        // new line.
        flush();
        previous = line;
        run = 1;
        return !gone;
      },
      1);
  // The last run has no differing line after it to set it off, so it is flushed here; on empty
  // input `previous` has no value and nothing happens.
  flush();
  // The output file is written only after all input was read without a failure, so a failed run
  // does not touch it.
  if (status == 0 && parsed->operands.size() == 2 &&
      !SaveFile(context, "uniq", parsed->operands[1], out)) {
    return 1;
  }
  return status;
}

}  // namespace mfs
