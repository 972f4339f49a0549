// The shell's own commands that read or change the session's state: cd, pwd, export, unset,
// set, read, env, command and which.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "builtins/system_names.h"
#include "builtins/table.h"
#include "filetree/permissions.h"

namespace mfs {
namespace {

void SetVariable(ShellState& state, const std::string& name, std::string value) {
  state.variables[name] = std::move(value);
}

// "NAME=VALUE" split at its first "="; nullopt for a word that is no assignment.
std::optional<std::pair<std::string, std::string>> Assignment(std::string_view word) {
  const size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return std::nullopt;
  }
  const std::string_view name = word.substr(0, equals);
  const auto isNameChar = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!std::ranges::all_of(name, isNameChar) || (name[0] >= '0' && name[0] <= '9')) {
    return std::nullopt;
  }
  return std::pair{std::string(name), std::string(word.substr(equals + 1))};
}

// The value in single quotes as `export -p` and `set` print it.
std::string ShellQuoted(std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

bool IsShell(std::string_view name) {
  return name == "sh" || name == "/bin/sh" || name == "/usr/bin/sh";
}

}  // namespace

int Cd(BuiltinContext& context, Args argv) {
  std::string target = argv.size() > 1 ? argv[1] : Variable(context, "HOME");
  if (target.empty()) {
    target.push_back('/');
  }
  if (target == "-") {
    target = Variable(context, "OLDPWD");
  }
  const std::string path = Resolve(context, target);
  // A link to a folder is gone into by its own name, as a shell's logical cd does.
  const Result<FileInfo> info = LookUpFollowing(context.tree, path);
  if (!info || !info->IsFolder() || !tree::OwnerMay(info->mode, tree::Access::kSearch)) {
    return Complain(context, "sh: 1: cd", "can't cd to " + target, 2);
  }
  SetVariable(context.state, "OLDPWD", context.state.cwd);
  context.state.cwd = path;
  SetVariable(context.state, "PWD", path);
  return 0;
}

int Pwd(BuiltinContext& context, Args) {
  return PrintOut(context, context.state.cwd + "\n") ? 0 : 1;
}

int Export(BuiltinContext& context, Args argv) {
  if (argv.size() == 1 || argv[1] == "-p") {
    std::string listing;
    for (const std::string& name : context.state.exported) {
      const auto value = context.state.variables.find(name);
      listing += "export " + name;
      if (value != context.state.variables.end()) {
        listing += '=';
        listing += ShellQuoted(value->second.str());
      }
      listing += "\n";
    }
    return PrintOut(context, listing) ? 0 : 1;
  }
  for (const std::string& word : argv.subspan(1)) {
    if (const auto assignment = Assignment(word)) {
      SetVariable(context.state, assignment->first, assignment->second);
      context.state.exported.insert(assignment->first);
    } else {
      context.state.exported.insert(word);
    }
  }
  return 0;
}

int Unset(BuiltinContext& context, Args argv) {
  for (const std::string& name : argv.subspan(1)) {
    if (name == "-v" || name == "-f") {
      continue;
    }
    context.state.variables.erase(name);
    context.state.exported.erase(name);
  }
  return 0;
}

// Options of the shell are accepted and have no effect; without words, the variables.
int Set(BuiltinContext& context, Args argv) {
  if (argv.size() > 1) {
    return 0;
  }
  std::string listing;
  for (const auto& [name, value] : context.state.variables) {
    listing += name + "=" + ShellQuoted(value.str()) + "\n";
  }
  return PrintOut(context, listing) ? 0 : 1;
}

namespace {

// One line of the input, without its line feed; with `raw` false a backslash escapes the next
// character and a backslash before the line feed joins the next line. nullopt at the end of the
// input before any character, and when the line is longer than `limit` (`tooLong` says so);
// `complete` tells whether a line feed ended the line.
std::optional<std::string> ReadLine(Reader& in, bool raw, size_t limit, bool& complete,
                                    bool& tooLong) {
  std::string line;
  bool any = false;
  bool escaped = false;
  char c = 0;
  complete = false;
  while (true) {
    Result<size_t> got = in.Read(std::span(&c, 1));
    if (!got) {
      break;
    }
    any = true;
    if (escaped) {
      escaped = false;
      if (c != '\n') {
        line += c;
      }
      continue;
    }
    if (c == '\\' && !raw) {
      escaped = true;
      continue;
    }
    if (c == '\n') {
      complete = true;
      break;
    }
    if (line.size() >= limit) {
      tooLong = true;
      return std::nullopt;
    }
    line += c;
  }
  if (!any) {
    return std::nullopt;
  }
  return line;
}

// Splits `line` into at most `count` fields at the characters of `ifs`; the last field keeps the
// rest of the line with the separators inside it, trailing IFS white space stripped.
std::vector<std::string> SplitFields(std::string_view line, std::string_view ifs, size_t count) {
  const auto isWhite = [&](char c) {
    return (c == ' ' || c == '\t' || c == '\n') && ifs.find(c) != std::string_view::npos;
  };
  const auto isSeparator = [&](char c) { return ifs.find(c) != std::string_view::npos; };
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < line.size() && isWhite(line[at])) {
    ++at;
  }
  while (at < line.size() && fields.size() + 1 < count) {
    size_t end = at;
    while (end < line.size() && !isSeparator(line[end])) {
      ++end;
    }
    fields.emplace_back(line.substr(at, end - at));
    at = end;
    while (at < line.size() && isWhite(line[at])) {
      ++at;
    }
    if (at < line.size() && isSeparator(line[at])) {
      ++at;
      while (at < line.size() && isWhite(line[at])) {
        ++at;
      }
    }
  }
  std::string_view rest = line.substr(std::min(at, line.size()));
  while (!rest.empty() && isWhite(rest.back())) {
    rest.remove_suffix(1);
  }
  if (!rest.empty() || fields.size() < count) {
    fields.emplace_back(rest);
  }
  return fields;
}

}  // namespace

int Read(BuiltinContext& context, Args argv) {
  bool raw = false;
  size_t first = 1;
  for (; first < argv.size() && argv[first].starts_with('-') && argv[first] != "-"; ++first) {
    if (argv[first] == "-r") {
      raw = true;
    } else {
      return Complain(context, "sh: 1: read", "Illegal option " + argv[first], 2);
    }
  }
  std::vector<std::string> names(argv.begin() + static_cast<ptrdiff_t>(first), argv.end());
  if (names.empty()) {
    names.emplace_back("REPLY");
  }
  bool complete = false;
  bool tooLong = false;
  const std::optional<std::string> line =
      ReadLine(context.io.in, raw, context.state.maxLineBytes, complete, tooLong);
  if (tooLong) {
    return Complain(context, "sh: 1: read",
                    "line longer than " + std::to_string(context.state.maxLineBytes) + " bytes", 2);
  }
  const auto ifs = context.state.variables.find("IFS");
  const std::string separators = ifs == context.state.variables.end() ? " \t\n" : ifs->second;
  const std::vector<std::string> fields = SplitFields(line.value_or(""), separators, names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SetVariable(context.state, names[i], i < fields.size() ? fields[i] : "");
  }
  return complete ? 0 : 1;
}

// Runs the command with the assignments in place, then puts the variables back as they were;
// the shell itself (`exec env ... /bin/sh -i`) keeps them, as a new shell would have them.
int Env(BuiltinContext& context, Args argv) {
  size_t at = 1;
  std::map<std::string, std::optional<SharedText>> saved;
  for (; at < argv.size(); ++at) {
    const auto assignment = Assignment(argv[at]);
    if (!assignment) {
      break;
    }
    auto& variables = context.state.variables;
    if (!saved.contains(assignment->first)) {
      const auto old = variables.find(assignment->first);
      saved[assignment->first] =
          old == variables.end() ? std::nullopt : std::optional<SharedText>(old->second);
    }
    variables[assignment->first] = assignment->second;
  }
  if (at == argv.size()) {
    std::string listing;
    for (const std::string& name : context.state.exported) {
      listing += name + "=" + Variable(context, name) + "\n";
    }
    for (const auto& [name, value] : saved) {
      if (!context.state.exported.contains(name)) {
        listing += name + "=" + Variable(context, name) + "\n";
      }
    }
    PrintOut(context, listing);
  }
  int status = 0;
  if (at < argv.size()) {
    const Builtin builtin = FindBuiltin(argv[at]);
    if (builtin == nullptr) {
      status = Complain(context, "env", "'" + argv[at] + "': No such file or directory", 127);
    } else {
      // The command sees the assignments in its environment (printenv lists them).
      std::vector<std::string> added;
      for (const auto& [name, value] : saved) {
        if (context.state.exported.insert(name).second) {
          added.push_back(name);
        }
      }
      status = builtin(context, argv.subspan(at));
      if (!IsShell(argv[at])) {
        for (const std::string& name : added) {
          context.state.exported.erase(name);
        }
      }
    }
    if (IsShell(argv[at])) {
      return status;
    }
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      context.state.variables[name] = *value;
    } else {
      context.state.variables.erase(name);
    }
  }
  return status;
}

// `command -v NAME...` tells where each command is; `command NAME ARGS` runs the built-in.
int CommandBuiltin(BuiltinContext& context, Args argv) {
  if (argv.size() < 2) {
    return 0;
  }
  if (argv[1] != "-v" && argv[1] != "-V") {
    const Builtin builtin = FindBuiltin(argv[1]);
    if (builtin == nullptr) {
      return Complain(context, "sh: 1", argv[1] + ": not found", 127);
    }
    return builtin(context, argv.subspan(1));
  }
  int status = 0;
  for (const std::string& name : argv.subspan(2)) {
    if (const std::string program = ProgramName(name); !program.empty()) {
      PrintOut(context, name.contains('/') ? name + "\n"
                                           : std::string(kProgramFolder) + "/" + program + "\n");
    } else if (!name.contains('/') && FindBuiltin(name) != nullptr) {
      PrintOut(context, name + "\n");
    } else {
      status = 127;
    }
  }
  return status;
}

int Which(BuiltinContext& context, Args argv) {
  int status = 0;
  for (const std::string& name : argv.subspan(1)) {
    if (name.starts_with('-')) {
      continue;
    }
    const std::string program = ProgramName(name);
    if (program.empty()) {
      status = 1;
      continue;
    }
    PrintOut(context,
             name.contains('/') ? name + "\n" : std::string(kProgramFolder) + "/" + program + "\n");
  }
  return status;
}

}  // namespace mfs
