// The one table of the file mode's built-ins: a name not in it is not a command.
#include "builtins/table.h"

#include <algorithm>

#include "builtins/builtins.h"
#include "builtins/commands.h"
#include "builtins/system_names.h"

namespace mfs {
namespace {

// kProgram: a real system has it in /bin, so `which` finds it there and it answers to /bin/NAME;
// kShell: only the shell's own command.
enum class Kind { kProgram, kShell };

// Ties a command's name to its function and kind. Several names may share one function, as chown
// and chgrp share Accept.
struct Row {
  std::string_view name;
  Builtin entry;
  Kind kind;
};

// In byte order of the names.
constexpr Row kBuiltins[] = {
    {"[", Bracket, Kind::kProgram},
    {"base64", Base64, Kind::kProgram},
    {"basename", Basename, Kind::kProgram},
    {"bash", Sh, Kind::kProgram},
    {"biff", Accept, Kind::kProgram},
    {"cat", Cat, Kind::kProgram},
    {"cd", Cd, Kind::kShell},
    {"chgrp", Accept, Kind::kProgram},
    {"chmod", Chmod, Kind::kProgram},
    {"chown", Accept, Kind::kProgram},
    {"clear", Clear, Kind::kProgram},
    {"command", CommandBuiltin, Kind::kShell},
    {"cp", Cp, Kind::kProgram},
    {"cut", Cut, Kind::kProgram},
    {"dash", Sh, Kind::kProgram},
    {"date", Date, Kind::kProgram},
    {"dd", Dd, Kind::kProgram},
    {"df", Df, Kind::kProgram},
    {"dirname", Dirname, Kind::kProgram},
    {"du", Du, Kind::kProgram},
    {"echo", Echo, Kind::kProgram},
    {"egrep", Egrep, Kind::kProgram},
    {"env", Env, Kind::kProgram},
    {"export", Export, Kind::kShell},
    {"expr", Expr, Kind::kProgram},
    {"false", False, Kind::kProgram},
    {"fgrep", Fgrep, Kind::kProgram},
    {"find", FindCommand, Kind::kProgram},
    {"getconf", Getconf, Kind::kProgram},
    {"grep", Grep, Kind::kProgram},
    {"gunzip", Gunzip, Kind::kProgram},
    {"gzip", Gzip, Kind::kProgram},
    {"head", Head, Kind::kProgram},
    {"id", Id, Kind::kProgram},
    {"kill", Kill, Kind::kProgram},
    {"ln", Ln, Kind::kProgram},
    {"locale", Locale, Kind::kProgram},
    {"ls", Ls, Kind::kProgram},
    {"md5sum", Md5sum, Kind::kProgram},
    {"mesg", Accept, Kind::kProgram},
    {"mkdir", Mkdir, Kind::kProgram},
    {"mkfifo", Mkfifo, Kind::kProgram},
    {"mknod", Mknod, Kind::kProgram},
    {"mktemp", Mktemp, Kind::kProgram},
    {"mv", Mv, Kind::kProgram},
    {"od", Od, Kind::kProgram},
    {"printenv", Printenv, Kind::kProgram},
    {"printf", Printf, Kind::kProgram},
    {"pwd", Pwd, Kind::kProgram},
    {"read", Read, Kind::kShell},
    {"readlink", Readlink, Kind::kProgram},
    {"rm", Rm, Kind::kProgram},
    {"rmdir", Rmdir, Kind::kProgram},
    {"sed", Sed, Kind::kProgram},
    {"seq", Seq, Kind::kProgram},
    {"set", Set, Kind::kShell},
    {"sh", Sh, Kind::kProgram},
    {"sha1sum", Sha1sum, Kind::kProgram},
    {"sha224sum", Sha224sum, Kind::kProgram},
    {"sha256sum", Sha256sum, Kind::kProgram},
    {"sha384sum", Sha384sum, Kind::kProgram},
    {"sha512sum", Sha512sum, Kind::kProgram},
    {"site", Site, Kind::kShell},
    {"sleep", Sleep, Kind::kProgram},
    {"sort", Sort, Kind::kProgram},
    {"stat", Stat, Kind::kProgram},
    {"stty", Stty, Kind::kProgram},
    {"tac", Tac, Kind::kProgram},
    {"tail", Tail, Kind::kProgram},
    {"tee", Tee, Kind::kProgram},
    {"test", Test, Kind::kProgram},
    {"touch", Touch, Kind::kProgram},
    {"tr", Tr, Kind::kProgram},
    {"true", True, Kind::kProgram},
    {"tty", Tty, Kind::kProgram},
    {"uname", Uname, Kind::kProgram},
    {"uniq", Uniq, Kind::kProgram},
    {"unset", Unset, Kind::kShell},
    {"wc", Wc, Kind::kProgram},
    {"which", Which, Kind::kProgram},
    {"whoami", Whoami, Kind::kProgram},
    {"xargs", Xargs, Kind::kProgram},
    {"xxd", Xxd, Kind::kProgram},
    {"zcat", Zcat, Kind::kProgram},
};

// Searches from the start, so lookups do not depend on the order of the rows. The pointer refers
// to the constant table and stays valid for the whole run; it is null for an unknown name.
const Row* FindRow(std::string_view name) {
  const auto* found = std::ranges::find(kBuiltins, name, &Row::name);
  return found == std::end(kBuiltins) ? nullptr : found;
}

}  // namespace

// An unknown name and a shell-only command both give false; a caller that must tell them apart
// needs FindBuiltin.
bool IsOfferedProgram(std::string_view name) {
  const Row* row = FindRow(name);
  return row != nullptr && row->kind == Kind::kProgram;
}

// Nothing is sorted here: the promised byte order is that of the rows, so a new row must be put in
// its place ("[" sorts before the small letters). The views point at string literals and do not
// expire.
std::vector<std::string_view> BuiltinNames() {
  std::vector<std::string_view> names;
  for (const Row& row : kBuiltins) {
    names.push_back(row.name);
  }
  return names;
}

// A name with a slash is looked up as a program path, so "/bin/cat" finds Cat but "/bin/cd" finds
// nothing. The result is null for a name that is no command, and callers must check it before the
// call.
Builtin FindBuiltin(std::string_view name) {
  if (name.contains('/')) {
    const std::string program = ProgramName(name);
    // FindRow cannot return null here, because ProgramName gives a non-empty name only after
    // IsOfferedProgram has found its row.
    return program.empty() ? nullptr : FindRow(program)->entry;
  }
  // The kind is not looked at for a plain name, so cd and export are found as well.
  const Row* row = FindRow(name);
  return row == nullptr ? nullptr : row->entry;
}

}  // namespace mfs
