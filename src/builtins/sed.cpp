// The line tools that match patterns: sed with its s command and grep, over POSIX regular
// expressions (basic ones unless told otherwise).
#include <regex.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "builtins/lines.h"

namespace mfs {
namespace {

// One `s/regex/replacement/flags` command.
struct Substitution {
  Pattern pattern;
  std::string replacement;
  bool global = false;

  std::string Apply(const std::string& line) const {
    std::string out;
    size_t at = 0;
    std::vector<regmatch_t> groups;
    while (at <= line.size() && pattern.Match(line, at, groups, at > 0)) {
      const size_t start = at + static_cast<size_t>(groups[0].rm_so);
      const size_t end = at + static_cast<size_t>(groups[0].rm_eo);
      out.append(line, at, start - at);
      AppendReplacement(line, at, groups, out);
      if (end == start) {
        if (start < line.size()) {
          out += line[start];
        }
        at = start + 1;
      } else {
        at = end;
      }
      if (!global) {
        break;
      }
    }
    if (at < line.size()) {
      out.append(line, at);
    }
    return out;
  }

  void AppendReplacement(const std::string& line, size_t at, const std::vector<regmatch_t>& groups,
                         std::string& out) const {
    const auto group = [&](size_t n) {
      if (groups[n].rm_so >= 0) {
        out.append(line, at + static_cast<size_t>(groups[n].rm_so),
                   static_cast<size_t>(groups[n].rm_eo - groups[n].rm_so));
      }
    };
    for (size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      if (c == '&') {
        group(0);
      } else if (c == '\\' && i + 1 < replacement.size()) {
        const char next = replacement[++i];
        if (next >= '1' && next <= '9') {
          group(static_cast<size_t>(next - '0'));
        } else {
          out += next == 'n' ? '\n' : next;
        }
      } else {
        out += c;
      }
    }
  }
};

// The part of `script` from `at` up to the next unescaped `delimiter`; an escaped delimiter
// loses its backslash, other escapes stay for the expression or replacement to read.
std::optional<std::string> Field(std::string_view script, size_t& at, char delimiter) {
  std::string field;
  for (; at < script.size(); ++at) {
    const char c = script[at];
    if (c == '\\' && at + 1 < script.size()) {
      const char next = script[++at];
      if (next != delimiter) {
        field += '\\';
      }
      field += next;
    } else if (c == delimiter) {
      ++at;
      return field;
    } else {
      field += c;
    }
  }
  return std::nullopt;
}

std::optional<Substitution> ParseSubstitution(std::string_view script, bool extended) {
  if (script.size() < 2 || script[0] != 's') {
    return std::nullopt;
  }
  const char delimiter = script[1];
  size_t at = 2;
  const std::optional<std::string> expression = Field(script, at, delimiter);
  const std::optional<std::string> replacement =
      expression ? Field(script, at, delimiter) : std::nullopt;
  if (!replacement) {
    return std::nullopt;
  }
  Substitution substitution;
  substitution.replacement = *replacement;
  int flags = extended ? REG_EXTENDED : 0;
  for (const char flag : script.substr(at)) {
    if (flag == 'g') {
      substitution.global = true;
    } else if (flag == 'I' || flag == 'i') {
      flags |= REG_ICASE;
    } else {
      return std::nullopt;
    }
  }
  Result<Pattern> pattern = Pattern::Compile(*expression, flags);
  if (!pattern) {
    return std::nullopt;
  }
  substitution.pattern = std::move(*pattern);
  return substitution;
}

}  // namespace

int Sed(BuiltinContext& context, Args argv) {
  std::vector<std::string> scripts;
  std::vector<std::string> files;
  bool extended = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    if ((argv[i] == "-e" || argv[i] == "--expression") && i + 1 < argv.size()) {
      scripts.push_back(argv[++i]);
    } else if (argv[i] == "-E" || argv[i] == "-r") {
      extended = true;
    } else if (scripts.empty() && !argv[i].starts_with('-')) {
      scripts.push_back(argv[i]);
    } else {
      files.push_back(argv[i]);
    }
  }
  std::vector<Substitution> substitutions;
  for (const std::string& script : scripts) {
    std::optional<Substitution> substitution = ParseSubstitution(script, extended);
    if (!substitution) {
      return Complain(context, "sed",
                      "-e expression #1, char 1: unknown command: `" + script + "'");
    }
    substitutions.push_back(std::move(*substitution));
  }
  const int status =
      ForEachInputLine(context, "sed", files, [&](const std::string& line, bool newline) {
        std::string edited = line;
        for (const Substitution& substitution : substitutions) {
          edited = substitution.Apply(edited);
        }
        return PrintOut(context, newline ? edited + "\n" : edited);
      });
  return status == 0 ? 0 : 2;
}

}  // namespace mfs
