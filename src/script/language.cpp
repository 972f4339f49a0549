// The shell language's own built-ins that keep its state: set, local, readonly, export and unset
// (which must know what is read-only), and trap; the options and the traps' conditions.
#include "script/language.h"

#include <algorithm>

#include "script/eval.h"
#include "script/lexer.h"

namespace mfs::script {
namespace {

constexpr std::string_view kSignalNames[] = {"HUP", "INT", "QUIT", "TERM"};
constexpr int kSignalNumbers[] = {1, 2, 3, 15};

}  // namespace

std::string ShellQuoted(std::string_view value) {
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
                 (found == state_.variables.end() ? "" : "=" + ShellQuoted(found->second.str())) +
                 "\n";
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
    if (!IsName(argv[i])) {
      return SpecialError(io, "unset: " + argv[i] + ": bad variable name");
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
      listing += "trap -- " + ShellQuoted(action) + " " + condition + "\n";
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

}  // namespace mfs::script
