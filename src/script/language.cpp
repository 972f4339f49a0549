// The shell language's own built-ins: set, local, readonly, export and unset (which must know
// what is read-only), trap, getopts, umask, wait and jobs, type and command, alias, hash, ulimit.
#include "script/language.h"

#include <algorithm>
#include <charconv>

#include "builtins/system_names.h"
#include "builtins/table.h"
#include "script/eval.h"
#include "script/lexer.h"

namespace mfs::script {
namespace {

// The built-ins of the table that the shell itself provides as well (the rest are programs).
constexpr std::string_view kShellsOwn[] = {"[",      "cd",  "echo", "false", "kill",
                                           "printf", "pwd", "read", "test",  "true"};

constexpr std::string_view kSignalNames[] = {"HUP", "INT", "QUIT", "TERM"};
constexpr int kSignalNumbers[] = {1, 2, 3, 15};

// The value in single quotes, as set, export -p, alias and trap print it.
std::string Quoted(std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

std::optional<std::pair<std::string, std::string>> SplitAssignment(const std::string& word) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) {
    return std::nullopt;
  }
  return std::pair{word.substr(0, equals), word.substr(equals + 1)};
}

}  // namespace

bool* ShellOptions::Letter(char letter) {
  switch (letter) {
    case 'e':
      return &errexit;
    case 'u':
      return &nounset;
    case 'C':
      return &noclobber;
    case 'f':
      return &noglob;
    case 'x':
      return &xtrace;
    case 'v':
      return &verbose;
    default:
      return nullptr;
  }
}

bool* ShellOptions::Named(std::string_view name) {
  for (const OptionName& option : kOptionNames) {
    if (option.name == name) {
      bool* own = Letter(option.letter);
      return own != nullptr ? own : &others[std::string(name)];
    }
  }
  return nullptr;
}

std::string ShellOptions::Flags(bool interactive) const {
  std::string flags;
  // dash's order, in which an interactive shell's i comes between x and f.
  for (const char letter : std::string_view("uCvxife")) {
    if (letter == 'i' ? interactive : *const_cast<ShellOptions*>(this)->Letter(letter)) {
      flags += letter;
    }
  }
  return flags;
}

std::optional<std::string> TrapCondition(std::string_view name) {
  if (name == "EXIT" || name == "0") {
    return "EXIT";
  }
  if (name.starts_with("SIG")) {
    name.remove_prefix(3);
  }
  for (size_t i = 0; i < std::size(kSignalNames); ++i) {
    if (name == kSignalNames[i] || name == std::to_string(kSignalNumbers[i])) {
      return std::string(kSignalNames[i]);
    }
  }
  return std::nullopt;
}

Status Evaluator::Assign(const std::string& name, std::string value) {
  if (language_.readonly.contains(name)) {
    return Fail(Error(name + ": is read only"));
  }
  state_.variables[name] = std::move(value);
  return {};
}

int Evaluator::RunExitTrap(int status, const Streams& io) {
  const auto trap = language_.traps.find("EXIT");
  if (exitTrapRan_ || trap == language_.traps.end() || trap->second.empty()) {
    return status;
  }
  exitTrapRan_ = true;
  const std::string action = trap->second;
  const bool exiting = std::exchange(exit_, false);
  state_.lastStatus = status;
  (void)RunText(action, "trap", io);
  exit_ = exiting || exit_;
  return status;
}

// set [-+euCfxv] [-+o NAME] [--] [WORD...]: the options, and the words as $1...
int Evaluator::SetCommand(const Argv& argv, const Streams& io) {
  if (argv.size() == 1) {
    return RunBuiltin(findBuiltin_("set"), argv, io);
  }
  size_t i = 1;
  bool setsWords = false;
  for (; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--") {
      ++i;
      setsWords = true;
      break;
    }
    if (word == "-") {
      language_.options.xtrace = language_.options.verbose = false;
      ++i;
      setsWords = true;
      break;
    }
    if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) {
      break;
    }
    const bool on = word[0] == '-';
    for (size_t k = 1; k < word.size(); ++k) {
      if (word[k] == 'o') {
        if (i + 1 >= argv.size()) {
          std::string listing = on ? "Current option settings\n" : "";
          for (const OptionName& option : kOptionNames) {
            const bool value = *language_.options.Named(option.name);
            listing += on ? std::string(option.name) + std::string(16 - option.name.size(), ' ') +
                                (value ? "on" : "off") + "\n"
                          : std::string("set ") + (value ? "-o " : "+o ") +
                                std::string(option.name) + "\n";
          }
          (void)io.out->Write(listing);
          return 0;
        }
        bool* option = language_.options.Named(argv[++i]);
        if (option == nullptr) {
          return SpecialError(io, "set: Illegal option -o " + argv[i]);
        }
        *option = on;
        break;
      }
      bool* option = language_.options.Letter(word[k]);
      if (option == nullptr && std::string_view("abmnhE").find(word[k]) == std::string_view::npos) {
        return SpecialError(io, std::string("set: Illegal option ") + word[0] + word[k]);
      }
      if (option != nullptr) {
        *option = on;
      }
    }
  }
  if (setsWords || i < argv.size()) {
    positional_ = std::make_shared<const Words>(argv.begin() + i, argv.end());
  }
  return 0;
}

// local NAME[=VALUE]...: the names keep their outside values for when the function returns.
int Evaluator::Local(const Argv& argv, const Streams& io) {
  if (locals_.empty()) {
    return SpecialError(io, "local: not in a function");
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    auto assignment = SplitAssignment(argv[i]);
    const std::string name = assignment ? assignment->first : argv[i];
    if (!IsName(name)) {
      return Complain(io, "local: " + name + ": bad variable name", 2);
    }
    auto& saved = locals_.back();
    if (!saved.contains(name)) {
      const auto found = state_.variables.find(name);
      saved[name] =
          found == state_.variables.end() ? std::nullopt : std::optional<SharedText>(found->second);
    }
    if (assignment) {
      if (auto assigned = Assign(name, assignment->second); !assigned) {
        return Complain(io, assigned.error().Message(), 2);
      }
    }
  }
  return 0;
}

int Evaluator::Readonly(const Argv& argv, const Streams& io) {
  if (argv.size() == 1 || argv[1] == "-p") {
    std::string listing;
    for (const std::string& name : language_.readonly) {
      const auto found = state_.variables.find(name);
      listing += "readonly " + name +
                 (found == state_.variables.end() ? "" : "=" + Quoted(found->second.str())) + "\n";
    }
    (void)io.out->Write(listing);
    return 0;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    auto assignment = SplitAssignment(argv[i]);
    const std::string name = assignment ? assignment->first : argv[i];
    if (!IsName(name)) {
      return SpecialError(io, "readonly: " + name + ": bad variable name");
    }
    if (assignment) {
      if (auto assigned = Assign(name, assignment->second); !assigned) {
        return SpecialError(io, "readonly: " + assigned.error().Message());
      }
    }
    language_.readonly.insert(name);
  }
  return 0;
}

int Evaluator::ExportCommand(const Argv& argv, const Streams& io) {
  for (size_t i = 1; i < argv.size(); ++i) {
    auto assignment = SplitAssignment(argv[i]);
    if (assignment && language_.readonly.contains(assignment->first)) {
      return SpecialError(io, "export: " + assignment->first + ": is read only");
    }
  }
  return RunBuiltin(findBuiltin_("export"), argv, io);
}

int Evaluator::UnsetCommand(const Argv& argv, const Streams& io) {
  bool functions = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-f" || argv[i] == "-v") {
      functions = argv[i] == "-f";
      continue;
    }
    if (functions) {
      functions_.erase(argv[i]);
      continue;
    }
    if (language_.readonly.contains(argv[i])) {
      return SpecialError(io, "unset: " + argv[i] + ": is read only");
    }
    state_.variables.erase(argv[i]);
    state_.exported.erase(argv[i]);
  }
  return 0;
}

// trap [ACTION CONDITION...]: the actions kept; EXIT's runs as the shell ends, the signals'
// are remembered and listed (the session's signals reach the shells as script/signals.cpp says).
int Evaluator::Trap(const Argv& argv, const Streams& io) {
  if (argv.size() == 1) {
    std::string listing;
    for (const auto& [condition, action] : language_.traps) {
      listing += "trap -- " + Quoted(action) + " " + condition + "\n";
    }
    (void)io.out->Write(listing);
    return 0;
  }
  size_t first = 1;
  if (argv[1] == "--") {
    first = 2;
  }
  if (first >= argv.size()) {
    return 0;
  }
  // A first word that is a condition alone resets it: `trap INT`, `trap - INT`.
  const bool reset = argv[first] == "-" || (TrapCondition(argv[first]) && argv.size() == first + 1);
  const std::string action = argv[first];
  int status = 0;
  for (size_t i = argv.size() == first + 1 ? first : first + 1; i < argv.size(); ++i) {
    const auto condition = TrapCondition(argv[i]);
    if (!condition) {
      status = Complain(io, "trap: " + argv[i] + ": bad trap", 1);
      continue;
    }
    if (reset) {
      language_.traps.erase(*condition);
    } else {
      language_.traps[*condition] = action;
    }
  }
  return status;
}

// getopts OPTSTRING NAME [WORD...]: the next option of the words (or of $1...), as OPTIND says.
int Evaluator::Getopts(const Argv& argv, const Streams& io) {
  if (argv.size() < 3) {
    return Complain(io, "getopts: usage: getopts optstring var [arg]", 2);
  }
  const std::string& spec = argv[1];
  const std::string& name = argv[2];
  const Words words = argv.size() > 3 ? Words(argv.begin() + 3, argv.end()) : *positional_;
  const bool silent = spec.starts_with(":");
  size_t index = 1;
  if (const auto found = state_.variables.find("OPTIND"); found != state_.variables.end()) {
    index = std::max<size_t>(1, std::strtoul(found->second.str().c_str(), nullptr, 10));
  }
  size_t& letter = language_.getoptsLetter;
  const auto finish = [&](int status) {
    (void)Assign("OPTIND", std::to_string(index));
    return status;
  };
  if (letter == 0) {
    if (index > words.size() || words[index - 1].size() < 2 || words[index - 1][0] != '-') {
      (void)Assign(name, "?");
      return finish(1);
    }
    if (words[index - 1] == "--") {
      ++index;
      (void)Assign(name, "?");
      return finish(1);
    }
    letter = 1;
  }
  const std::string& word = words[index - 1];
  const char option = word[letter++];
  if (letter >= word.size()) {
    letter = 0;
    ++index;
  }
  const size_t at = spec.find(option);
  if (option == ':' || at == std::string::npos) {
    if (silent) {
      (void)Assign("OPTARG", std::string(1, option));
    } else {
      state_.variables.erase("OPTARG");
      (void)io.err->Write("Illegal option -" + std::string(1, option) + "\n");
    }
    (void)Assign(name, "?");
    return finish(0);
  }
  if (at + 1 < spec.size() && spec[at + 1] == ':') {
    if (letter != 0) {
      (void)Assign("OPTARG", word.substr(letter));
      letter = 0;
      ++index;
    } else if (index <= words.size()) {
      (void)Assign("OPTARG", words[index - 1]);
      ++index;
    } else {
      if (silent) {
        (void)Assign("OPTARG", std::string(1, option));
        (void)Assign(name, ":");
      } else {
        state_.variables.erase("OPTARG");
        (void)io.err->Write("No arg for -" + std::string(1, option) + " option\n");
        (void)Assign(name, "?");
      }
      return finish(0);
    }
  } else {
    state_.variables.erase("OPTARG");
  }
  (void)Assign(name, std::string(1, option));
  return finish(0);
}

int Evaluator::Umask(const Argv& argv, const Streams& io) {
  const bool symbolic = argv.size() > 1 && argv[1] == "-S";
  const size_t first = symbolic ? 2 : 1;
  if (first >= argv.size()) {
    const unsigned mask = language_.umask;
    if (!symbolic) {
      char text[8];
      std::snprintf(text, sizeof text, "%04o\n", mask);
      (void)io.out->Write(text);
      return 0;
    }
    std::string shown;
    const char* who[] = {"u", "g", "o"};
    for (int k = 0; k < 3; ++k) {
      const unsigned allowed = ~mask >> (6 - 3 * k) & 7;
      shown += std::string(k > 0 ? "," : "") + who[k] + "=" + ((allowed & 4) ? "r" : "") +
               ((allowed & 2) ? "w" : "") + ((allowed & 1) ? "x" : "");
    }
    (void)io.out->Write(shown + "\n");
    return 0;
  }
  unsigned mask = 0;
  const std::string& text = argv[first];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mask, 8);
  if (ec != std::errc() || end != text.data() + text.size() || mask > 0777) {
    return Complain(io, "umask: Illegal number: " + text, 2);
  }
  language_.umask = mask;
  return 0;
}

// wait [JOB...]: a job's status (127 for one this shell never started); without one, 0 once
// every job has ended. Jobs have ended by the time `&` returns (script/eval.cpp).
int Evaluator::Wait(const Argv& argv, const Streams& io) {
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    int pid = 0;
    const std::string& text = argv[i];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Complain(io, "wait: Illegal number: " + text, 2);
    }
    const auto job = std::ranges::find(jobs_, pid, &std::pair<int, int>::first);
    status = job == jobs_.end() ? 127 : job->second;
  }
  return status;
}

int Evaluator::Jobs(const Argv&, const Streams&) {
  // Every job has ended and been told of before the next command: none is left to list.
  return 0;
}

std::string Evaluator::Describe(const std::string& name, bool verbose) const {
  if (language_.aliases.contains(name)) {
    return verbose ? name + " is an alias for " + language_.aliases.at(name)
                   : "alias " + name + "=" + Quoted(language_.aliases.at(name));
  }
  if (IsOwnCommand(name) && name != "command") {
    if (!verbose) {
      return name;
    }
    return name + (IsSpecialBuiltin(name) ? " is a special shell builtin" : " is a shell builtin");
  }
  if (functions_.contains(name)) {
    return verbose ? name + " is a shell function" : name;
  }
  if (std::ranges::find(kShellsOwn, name) != std::end(kShellsOwn)) {
    return verbose ? name + " is a shell builtin" : name;
  }
  if (const std::string program = ProgramName(name); !program.empty()) {
    const std::string path =
        name.contains('/') ? name : std::string(kProgramFolder) + "/" + program;
    return verbose ? name + " is " + path : path;
  }
  if (!name.contains('/') && FindBuiltin(name) != nullptr) {
    return verbose ? name + " is a shell builtin" : name;
  }
  return "";
}

int Evaluator::Type(const Argv& argv, const Streams& io) {
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string told = Describe(argv[i], true);
    if (told.empty()) {
      (void)io.out->Write(argv[i] + ": not found\n");
      status = 127;
    } else {
      (void)io.out->Write(told + "\n");
    }
  }
  return status;
}

// command [-v|-V] NAME [WORD...]: a name told about, or run without functions and without a
// special built-in's error ending the shell.
int Evaluator::Command(const Argv& argv, const Streams& io) {
  size_t i = 1;
  bool verbose = false;
  bool describe = false;
  for (; i < argv.size() && argv[i].starts_with("-") && argv[i] != "-"; ++i) {
    if (argv[i] == "--") {
      ++i;
      break;
    }
    describe = describe || argv[i].contains('v') || argv[i].contains('V');
    verbose = verbose || argv[i].contains('V');
  }
  if (i >= argv.size()) {
    return 0;
  }
  if (describe) {
    int status = 0;
    for (; i < argv.size(); ++i) {
      const std::string told = Describe(argv[i], verbose);
      if (told.empty()) {
        if (verbose) {
          (void)io.out->Write(argv[i] + ": not found\n");
        }
        status = 127;
      } else {
        (void)io.out->Write(told + "\n");
      }
    }
    return status;
  }
  const Argv rest(argv.begin() + i, argv.end());
  if (IsOwnCommand(rest[0])) {
    ++underCommand_;
    const int status = RunCommand(rest, io);
    --underCommand_;
    return status;
  }
  if (const Builtin builtin = findBuiltin_(rest[0])) {
    return RunBuiltin(builtin, rest, io);
  }
  return Complain(io, rest[0] + ": not found", 127);
}

int Evaluator::Alias(const Argv& argv, const Streams& io) {
  if (argv.size() == 1) {
    std::string listing;
    for (const auto& [name, value] : language_.aliases) {
      listing += name + "=" + Quoted(value) + "\n";
    }
    (void)io.out->Write(listing);
    return 0;
  }
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (auto assignment = SplitAssignment(argv[i])) {
      language_.aliases[assignment->first] = assignment->second;
    } else if (const auto found = language_.aliases.find(argv[i]);
               found != language_.aliases.end()) {
      (void)io.out->Write(found->first + "=" + Quoted(found->second) + "\n");
    } else {
      status = Complain(io, "alias: " + argv[i] + " not found", 1);
    }
  }
  return status;
}

int Evaluator::Unalias(const Argv& argv, const Streams& io) {
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-a") {
      language_.aliases.clear();
    } else if (language_.aliases.erase(argv[i]) == 0) {
      status = Complain(io, "unalias: " + argv[i] + " not found", 1);
    }
  }
  return status;
}

// hash: the built-ins are found without a search, so there is nothing to remember.
int Evaluator::Hash(const Argv& argv, const Streams& io) {
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] != "-r" && Describe(argv[i], false).empty()) {
      status = Complain(io, "hash: " + argv[i] + ": not found", 1);
    }
  }
  return status;
}

// ulimit [-a|-LETTER]: the session has no limits of the system's kind; its own budget is not one
// of them, so every limit reads as unlimited, and a new one is accepted.
int Evaluator::Ulimit(const Argv& argv, const Streams& io) {
  if (argv.size() > 1 && argv[1] == "-a") {
    (void)io.out->Write(
        "time(seconds)        unlimited\nfile(blocks)         unlimited\n"
        "data(kbytes)         unlimited\nstack(kbytes)        unlimited\n"
        "coredump(blocks)     unlimited\nmemory(kbytes)       unlimited\n"
        "nofiles(descriptors) unlimited\nprocesses            unlimited\n");
    return 0;
  }
  if (argv.size() <= 2) {
    (void)io.out->Write("unlimited\n");
  }
  return 0;
}

}  // namespace mfs::script
