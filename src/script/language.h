// What the shell language keeps beside the variables: its options (set -e, -u, -C, -f, -x, -v),
// the read-only names, the traps, the aliases, the mask of new files' modes and getopts' place.
// A subshell gets a copy, so that nothing it changes comes back.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace mfs::script {

struct ShellOptions {
  bool errexit = false;    // -e
  bool nounset = false;    // -u
  bool noclobber = false;  // -C
  bool noglob = false;     // -f
  bool xtrace = false;     // -x
  bool verbose = false;    // -v
  // The options accepted with no effect here (vi, emacs, monitor, ...), by name.
  std::map<std::string, bool, std::less<>> others;

  // The option of a letter (e u C f x v) or long name, or nullptr.
  bool* Letter(char letter);
  bool* Named(std::string_view name);
  // The letters of the options now on, as $- shows them.
  std::string Flags(bool interactive) const;
};

// The long names of the options, in `set -o`'s order, with their letters ('\0': none, or one
// without effect here).
struct OptionName {
  std::string_view name;
  char letter;
};
inline constexpr OptionName kOptionNames[] = {
    {"errexit", 'e'},    {"noglob", 'f'},  {"ignoreeof", '\0'}, {"interactive", '\0'},
    {"monitor", '\0'},   {"noexec", '\0'}, {"stdin", '\0'},     {"xtrace", 'x'},
    {"verbose", 'v'},    {"vi", '\0'},     {"emacs", '\0'},     {"noclobber", 'C'},
    {"allexport", '\0'}, {"notify", '\0'}, {"nounset", 'u'},    {"privileged", '\0'},
    {"nolog", '\0'},     {"debug", '\0'},
};

struct Language {
  ShellOptions options;
  std::set<std::string> readonly;
  std::map<std::string, std::string> traps;  // condition (EXIT, INT, ...) to its action
  std::map<std::string, std::string> aliases;
  unsigned umask = 022;
  size_t getoptsLetter = 0;  // the next letter inside the word at OPTIND - 1 (0: a new word)
  size_t getoptsIndex = 0;   // the OPTIND that getopts last left
};

// The value in single quotes, as set, readonly -p, alias and trap print it.
std::string ShellQuoted(std::string_view value);
// "NAME=VALUE" split at its first "=", or nullopt.
std::optional<std::pair<std::string, std::string>> SplitAssignment(const std::string& word);

// The conditions that trap knows, by name or number.
std::optional<std::string> TrapCondition(std::string_view name);

}  // namespace mfs::script
