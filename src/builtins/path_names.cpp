// basename and dirname: the last part of a name and the folder part, as text only.
#include <algorithm>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/options.h"

namespace mfs {
namespace {

// Trailing slashes go first, but one character is always left, so "//" becomes "/" and is returned
// whole. "a/b//" gives "b", and an empty name stays empty.
std::string LastPart(std::string name) {
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  if (name == "/") {
    return name;
  }
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Drops trailing slashes, then the last part, then the slashes before it: "a//b/" becomes "a//b",
// "a/" and finally "a". A name without a slash gives ".", and "/a" is cut to nothing, which stands
// for the root.
std::string FolderPart(std::string name) {
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  name.erase(slash);
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  return name.empty() ? "/" : name;
}

constexpr OptionRow kBasenameOptions[] = {
    {'a', "multiple", Value::kNone, 'a'},
    {'s', "suffix", Value::kRequired, 's'},
    {'z', "zero", Value::kNone, 'z'},
};

constexpr OptionRow kDirnameOptions[] = {{'z', "zero", Value::kNone, 'z'}};

}  // namespace

int Basename(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kBasenameOptions);
  if (!parsed) {
    return UsageError(context, "basename", parsed.error().Message());
  }
  bool multiple = false;
  std::string suffix;
  char end = '\n';
  for (const GivenOption& given : parsed->options) {
    if (given.id == 'a') {
      multiple = true;
    } else if (given.id == 's') {
      // The value is present because the row is kRequired. A suffix given this way also makes
      // every operand a name, so the second is no longer read as a suffix.
      suffix = *given.value;
      multiple = true;
    } else {
      end = '\0';
    }
  }
  std::vector<std::string>& names = parsed->operands;
  if (names.empty()) {
    return UsageError(context, "basename", "missing operand");
  }
  if (!multiple) {
    if (names.size() > 2) {
      return UsageError(context, "basename", "extra operand '" + names[2] + "'");
    }
    // In the form NAME SUFFIX the second operand must leave the list, or the loop below would
    // print it as a name.
    if (names.size() == 2) {
      suffix = names[1];
      names.pop_back();
    }
  }
  std::string out;
  for (const std::string& name : names) {
    std::string last = LastPart(name);
    // The suffix must be strictly shorter than the name, so ".txt" with suffix ".txt" stays whole
    // instead of becoming empty.
    if (!suffix.empty() && last.size() > suffix.size() && last.ends_with(suffix)) {
      last.resize(last.size() - suffix.size());
    }
    out += last + end;
  }
  return PrintOut(context, out) ? 0 : 1;
}

int Dirname(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kDirnameOptions);
  if (!parsed) {
    return UsageError(context, "dirname", parsed.error().Message());
  }
  if (parsed->operands.empty()) {
    return UsageError(context, "dirname", "missing operand");
  }
  // The table has the single option -z, so any parsed option means NUL endings; a new row would
  // break this shortcut.
  const char end = parsed->options.empty() ? '\n' : '\0';
  std::string out;
  for (const std::string& name : parsed->operands) {
    out += FolderPart(name) + end;
  }
  return PrintOut(context, out) ? 0 : 1;
}

}  // namespace mfs
