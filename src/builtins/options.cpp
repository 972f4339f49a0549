/*
 * Turns a command's words into options and operands by matching them against a table of rows, and
 * reads counts with unit suffixes. ParseOptions walks the words once, sending long names through
 * ByName and bundled letters through ByLetter, and records the id of the row found, so callers
 * compare ids and not spellings. A bad word stops the walk with a message, which a caller can hand
 * to UsageError to print and turn into an exit status. CountWithSuffix stands apart and shares no
 * state with the parser.
 */
#include "builtins/options.h"

#include <algorithm>

namespace mfs {
namespace {

const OptionRow* ByLetter(std::span<const OptionRow> rows, char letter) {
  const auto found = std::ranges::find(rows, letter, &OptionRow::letter);
  // Letter 0 marks a row with no short form, so a NUL character in a word must not match such a
  // row.
  return found == rows.end() || letter == 0 ? nullptr : &*found;
}

// The exact long name, else the one that begins with `name`; nullptr when none or several do
// (`ambiguous` then says so).
const OptionRow* ByName(std::span<const OptionRow> rows, std::string_view name, bool& ambiguous) {
  const OptionRow* prefixed = nullptr;
  for (const OptionRow& row : rows) {
    // A row without a long name would otherwise equal the empty name that "--=x" yields.
    if (row.name.empty()) {
      continue;
    }
    // An exact name wins at once, even when `ambiguous` was set by earlier rows, so callers must
    // test the returned row before the flag.
    if (row.name == name) {
      return &row;
    }
    if (row.name.starts_with(name)) {
      ambiguous = prefixed != nullptr && prefixed->id != row.id;
      prefixed = &row;
    }
  }
  return ambiguous ? nullptr : prefixed;
}

}  // namespace

Result<ParsedWords> ParseOptions(Args words, std::span<const OptionRow> rows, bool permute) {
  ParsedWords parsed;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      parsed.operands.insert(parsed.operands.end(), words.begin() + static_cast<ptrdiff_t>(i) + 1,
                             words.end());
      break;
    }
    // A lone "-" counts as an operand, since it is shorter than two characters.
    if (word.size() < 2 || word[0] != '-') {
      if (!permute) {
        parsed.operands.insert(parsed.operands.end(), words.begin() + static_cast<ptrdiff_t>(i),
                               words.end());
        break;
      }
      parsed.operands.push_back(word);
      continue;
    }
    if (word.starts_with("--")) {
      const size_t equals = word.find('=');
      // Without '=', `equals` is npos and the count is huge, so substr simply takes the rest of
      // the word.
      const std::string_view name = std::string_view(word).substr(2, equals - 2);
      bool ambiguous = false;
      const OptionRow* row = ByName(rows, name, ambiguous);
      if (row == nullptr) {
        return Fail(Error(ambiguous ? "option '" + word.substr(0, equals) + "' is ambiguous"
                                    : "unrecognized option '" + word + "'"));
      }
      GivenOption given{row->id, std::nullopt};
      if (equals != std::string::npos) {
        if (row->value == Value::kNone) {
          return Fail(Error("option '--" + std::string(row->name) + "' doesn't allow an argument"));
        }
        given.value = word.substr(equals + 1);
      } else if (row->value == Value::kRequired) {
        if (i + 1 == words.size()) {
          return Fail(Error("option '--" + std::string(row->name) + "' requires an argument"));
        }
        // The next word is consumed whatever it looks like, even "--" or one that starts with '-'.
        given.value = words[++i];
      }
      parsed.options.push_back(std::move(given));
      continue;
    }
    for (size_t at = 1; at < word.size(); ++at) {
      const OptionRow* row = ByLetter(rows, word[at]);
      if (row == nullptr) {
        return Fail(Error(std::string("invalid option -- '") + word[at] + "'"));
      }
      GivenOption given{row->id, std::nullopt};
      if (row->value == Value::kRequired) {
        // The rest of the bundle is the value if there is any: when n requires one, "-n5" gives
        // "5" and "-n 5" takes the next word.
        if (at + 1 < word.size()) {
          given.value = word.substr(at + 1);
        } else if (i + 1 < words.size()) {
          given.value = words[++i];
        } else {
          return Fail(Error(std::string("option requires an argument -- '") + word[at] + "'"));
        }
        parsed.options.push_back(std::move(given));
        break;
      }
      parsed.options.push_back(std::move(given));
    }
  }
  return parsed;
}

int UsageError(BuiltinContext& context, std::string_view name, std::string_view message,
               int status) {
  Complain(context, name, message);
  PrintErr(context, "Try '" + std::string(name) + " --help' for more information.\n");
  return status;
}

}  // namespace mfs

namespace mfs {

std::optional<uint64_t> CountWithSuffix(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  // Eighteen digits always fit in 64 bits, so stoull below cannot throw out_of_range.
  if (digits == 0 || digits > 18) {
    return std::nullopt;
  }
  const uint64_t value = std::stoull(std::string(text.substr(0, digits)));
  const std::string_view suffix = text.substr(digits);
  if (suffix.empty()) {
    return value;
  }
  if (suffix == "b") {
    return value * 512;
  }
  static constexpr std::string_view kPowers = "KMGTPE";
  const size_t power = kPowers.find(static_cast<char>(std::toupper(suffix[0])));
  if (power == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = suffix.substr(1);
  uint64_t base = 0;
  if (rest.empty() || rest == "iB") {
    base = 1024;
  } else if (rest == "B") {
    base = 1000;
  } else {
    return std::nullopt;
  }
  uint64_t result = value;
  // K is at index 0, hence one multiplication for it and two for M: "2MB" goes 2, 2000, 2000000.
  // The division test catches overflow before it happens, so "16E" gives nullopt.
  for (size_t i = 0; i <= power; ++i) {
    if (result > UINT64_MAX / base) {
      return std::nullopt;
    }
    result *= base;
  }
  return result;
}

}  // namespace mfs
