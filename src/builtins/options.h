// Command-line options as GNU's utilities take them: short letters that bundle ("-ne X", "-eX"),
// long names with "=VALUE" or the next word, unique abbreviations of long names, "--" ending
// the options, and operands anywhere among them unless the utility stops at the first one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/command_io.h"

namespace mfs {

enum class Value { kNone, kRequired, kOptional };  // kOptional: only as --name=VALUE

// One option a utility knows: its letter (0 for none), its long name ("" for none), whether it
// takes a value, and the number it is reported under (the letter, or 256 and up for long ones).
struct OptionRow {
  char letter = 0;
  std::string_view name = "";
  Value value = Value::kNone;
  int id = 0;
};

struct GivenOption {
  int id = 0;
  std::optional<std::string> value;
};

struct ParsedWords {
  std::vector<GivenOption> options;  // in the order given
  std::vector<std::string> operands;
};

// The options and operands of `words` (argv without its name); the message getopt would print
// after "NAME: " for a word that is no option of `rows`. `permute` false: the first operand
// ends the options (as for env, xargs and the like).
Result<ParsedWords> ParseOptions(Args words, std::span<const OptionRow> rows, bool permute = true);

// The two lines GNU's utilities print after an option error: "NAME: MESSAGE" and "Try 'NAME
// --help' for more information.", and the status back.
int UsageError(BuiltinContext& context, std::string_view name, std::string_view message,
               int status = 1);

}  // namespace mfs

namespace mfs {

// A count as head, tail and the like take it: digits with an optional multiplier suffix (b 512,
// K/KiB 1024, kB 1000, M/MiB, MB, G/GiB, GB, ...); nullopt for anything else or too large.
std::optional<uint64_t> CountWithSuffix(std::string_view text);

}  // namespace mfs
