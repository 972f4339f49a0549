// Simple commands in the file mode: assignments, the shell's own commands (exit, exec, break,
// continue, return, eval, shift, :), functions, and the built-ins of the file tree.
#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "script/eval.h"
#include "script/lexer.h"
#include "script/terminal_input.h"

namespace mfs::script {
namespace {

// NAME=VALUE as an argument of exec env.
std::optional<std::pair<std::string, std::string>> AsAssignment(std::string_view word) {
  const size_t equals = word.find('=');
  if (equals == std::string_view::npos || !IsName(word.substr(0, equals))) {
    return std::nullopt;
  }
  return std::pair{std::string(word.substr(0, equals)), std::string(word.substr(equals + 1))};
}

// The programs that `exec` replaces the session's shell with: a new shell is the same session.
constexpr std::string_view kShells[] = {"sh",        "/bin/sh", "/usr/bin/sh", "dash",
                                        "/bin/dash", "bash",    "/bin/bash"};

bool IsShell(std::string_view name) {
  return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

// Variables set for one command only, exported to it, and put back afterwards.
class ScopedVariables {
 public:
  explicit ScopedVariables(ShellState& state) : state_(state) {}
  ~ScopedVariables() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->value) {
        state_.variables[it->name] = *it->value;
      } else {
        state_.variables.erase(it->name);
      }
      if (!it->exported) {
        state_.exported.erase(it->name);
      }
    }
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

  void Set(const std::string& name, std::string value) {
    const auto old = state_.variables.find(name);
    saved_.push_back({name,
                      old == state_.variables.end() ? std::nullopt : std::optional(old->second),
                      state_.exported.contains(name)});
    state_.variables[name] = std::move(value);
    state_.exported.insert(name);
  }

 private:
  struct Saved {
    std::string name;
    std::optional<SharedText> value;
    bool exported;
  };
  ShellState& state_;
  std::vector<Saved> saved_;
};

}  // namespace

// The shell's own commands, which the shell runs before functions and built-ins; a special one's
// error ends a shell that reads no terminal.
const Evaluator::OwnCommand Evaluator::kOwnCommands[] = {
    {"exit", &Evaluator::Exit, true},          {"exec", &Evaluator::Exec, true},
    {"break", &Evaluator::LoopControl, true},  {"continue", &Evaluator::LoopControl, true},
    {"return", &Evaluator::Return, true},      {"eval", &Evaluator::EvalWords, true},
    {"shift", &Evaluator::Shift, true},        {":", &Evaluator::Colon, true},
    {".", &Evaluator::Source, true},           {"set", &Evaluator::SetCommand, true},
    {"readonly", &Evaluator::Readonly, true},  {"export", &Evaluator::ExportCommand, true},
    {"unset", &Evaluator::UnsetCommand, true}, {"trap", &Evaluator::Trap, true},
    {"local", &Evaluator::Local, false},       {"getopts", &Evaluator::Getopts, false},
    {"umask", &Evaluator::Umask, false},       {"wait", &Evaluator::Wait, false},
    {"jobs", &Evaluator::Jobs, false},         {"type", &Evaluator::Type, false},
    {"command", &Evaluator::Command, false},   {"alias", &Evaluator::Alias, false},
    {"unalias", &Evaluator::Unalias, false},   {"hash", &Evaluator::Hash, false},
    {"ulimit", &Evaluator::Ulimit, false},
};

bool Evaluator::IsSpecialBuiltin(std::string_view name) {
  return std::ranges::any_of(kOwnCommands, [&](const OwnCommand& command) {
    return command.special && command.name == name;
  });
}

bool Evaluator::IsOwnCommand(std::string_view name) {
  return std::ranges::any_of(kOwnCommands,
                             [&](const OwnCommand& command) { return command.name == name; });
}

int Evaluator::EvalSimple(const Node& node, const Streams& io) {
  Output* const outerErrors = std::exchange(errors_, io.err);
  const Streams* const outerAround = std::exchange(around_, &io);
  substitutionStatus_ = 0;
  auto argv = ExpandFields(node.words);
  errors_ = outerErrors;
  around_ = outerAround;
  if (!argv) {
    return ExpansionError(io, argv.error());
  }
  // Assignments take effect left to right (a=1 b=$a), for this command only when it has one.
  // Before a special built-in they stay, as the shell's own.
  std::optional<ScopedVariables> scoped;
  if (!argv->empty() && !IsSpecialBuiltin((*argv)[0])) {
    scoped.emplace(state_);
  }
  for (const Assignment& assignment : node.assignments) {
    errors_ = io.err;
    around_ = &io;
    auto value = ExpandText(assignment.value);
    errors_ = outerErrors;
    around_ = outerAround;
    if (!value) {
      return ExpansionError(io, value.error());
    }
    if (auto fits = WithinBudget(value->size()); !fits) {
      return Complain(io, fits.error().Message(), 1);
    }
    if (language_.readonly.contains(assignment.name)) {
      return SpecialError(io, assignment.name + ": is read only");
    }
    if (scoped) {
      scoped->Set(assignment.name, std::move(*value));
    } else {
      state_.variables[assignment.name] = std::move(*value);
    }
  }
  if (language_.options.xtrace) {
    std::string trace = "+";
    for (const Assignment& assignment : node.assignments) {
      trace += " " + assignment.name + "=" + state_.variables[assignment.name].str();
    }
    for (const std::string& word : *argv) {
      trace += " " + word;
    }
    (void)io.err->Write(trace + "\n");
  }
  auto redirected = Redirect(node.redirections, io);
  if (!redirected) {
    const int status = Complain(io, redirected.error().Message(), 2);
    // A redirection's failure ends a shell without a terminal only for a special built-in.
    if (!argv->empty() && IsSpecialBuiltin((*argv)[0]) && !Interactive()) {
      exit_ = true;
    }
    return status;
  }
  if (argv->empty()) {
    return Finish(**redirected, substitutionStatus_, io);
  }
  if (argv->size() == 1 && (*argv)[0] == "exec" && !node.redirections.empty()) {
    KeepForShell(std::move(*redirected), node.redirections, io);
    return 0;
  }
  const int status = RunCommand(*argv, (*redirected)->io);
  scoped.reset();
  ForgetExecFdsInto(**redirected);
  return Finish(**redirected, status, io);
}

int Evaluator::ExpansionError(const Streams& io, const Error& error) {
  // A shell without a terminal ends at an expansion's error (${v?}, set -u, arithmetic).
  const int status = Complain(io, error.Message(), 2);
  if (!Interactive()) {
    exit_ = true;
  }
  return status;
}

int Evaluator::RunCommand(const Argv& argv, const Streams& io) {
  if (state_.StopRequested()) {
    return kInterruptedStatus;
  }
  if (const auto alias = language_.aliases.find(argv[0]); alias != language_.aliases.end()) {
    // An alias stands for its text at the start of a command.
    std::string text = alias->second;
    for (size_t i = 1; i < argv.size(); ++i) {
      text += " '";
      for (const char c : argv[i]) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
      }
      text += "'";
    }
    const std::string name = argv[0];
    const std::string value = std::exchange(language_.aliases[name], "");
    language_.aliases.erase(name);  // not again inside its own text
    const int status = RunText(text, name, io);
    language_.aliases[name] = value;
    return status;
  }
  for (const OwnCommand& command : kOwnCommands) {
    if (command.name == argv[0]) {
      specialFailed_ = false;
      const int status = (this->*command.run)(argv, io);
      if (specialFailed_ && command.special && underCommand_ == 0 && !Interactive()) {
        exit_ = true;
      }
      specialFailed_ = false;
      return status;
    }
  }
  if (const auto function = functions_.find(argv[0]); function != functions_.end()) {
    const std::shared_ptr<const Node> body = function->second;  // outlives a redefinition
    return CallFunction(*body, argv, io);
  }
  if (const Builtin builtin = findBuiltin_(argv[0])) {
    return RunBuiltin(builtin, argv, io);
  }
  return Complain(io, argv[0] + ": not found", 127);
}

int Evaluator::SpecialError(const Streams& io, std::string_view message) {
  specialFailed_ = true;
  if (underCommand_ == 0 && !Interactive()) {
    exit_ = true;
  }
  return Complain(io, message, 2);
}

int Evaluator::CallFunction(const Node& body, const Argv& argv, const Streams& io) {
  if (Stopped()) {
    return 1;
  }
  if (calls_ >= kMaxCallDepth) {
    return Complain(
        io,
        argv[0] + ": functions nested more than " + std::to_string(kMaxCallDepth) + " calls deep",
        2);
  }
  auto outer =
      std::exchange(positional_, std::make_shared<const Words>(argv.begin() + 1, argv.end()));
  ++calls_;
  locals_.emplace_back();
  const int status = Eval(body, io);
  for (auto& [name, value] : locals_.back()) {
    if (value) {
      state_.variables[name] = std::move(*value);
    } else {
      state_.variables.erase(name);
    }
  }
  locals_.pop_back();
  --calls_;
  positional_ = std::move(outer);
  if (unwind_ == Unwind::kReturn) {
    unwind_ = Unwind::kNone;
  }
  return status;
}

int Evaluator::RunBuiltin(Builtin builtin, const Argv& argv, const Streams& io) {
  BuiltinContext context{tree_, state_, CommandIo{*io.in, *io.out, *io.err}, terminal_, this};
  return builtin(context, argv);
}

std::optional<int> Evaluator::StatusArgument(const Argv& argv, int fallback, const Streams& io) {
  if (argv.size() < 2) {
    return fallback;
  }
  int value = 0;
  const std::string& text = argv[1];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    (void)Complain(io, argv[0] + ": Illegal number: " + text, 2);
    return std::nullopt;
  }
  return value;
}

int Evaluator::Exit(const Argv& argv, const Streams& io) {
  const auto status = StatusArgument(argv, state_.lastStatus, io);
  if (!status) {
    return 2;
  }
  exit_ = true;
  return *status & 0xFF;
}

int Evaluator::LoopControl(const Argv& argv, const Streams& io) {
  const auto levels = StatusArgument(argv, 1, io);
  if (!levels || *levels == 0) {
    return levels ? Complain(io, argv[0] + ": Illegal number: 0", 2) : 2;
  }
  if (loops_ > 0) {
    unwind_ = argv[0] == "break" ? Unwind::kBreak : Unwind::kContinue;
    unwindLevels_ = std::min(*levels, loops_);
  }
  return 0;
}

int Evaluator::Return(const Argv& argv, const Streams& io) {
  const auto status = StatusArgument(argv, state_.lastStatus, io);
  if (!status) {
    return 2;
  }
  if (calls_ > 0) {
    unwind_ = Unwind::kReturn;
  }
  return *status & 0xFF;
}

int Evaluator::Shift(const Argv& argv, const Streams& io) {
  const auto count = StatusArgument(argv, 1, io);
  if (!count) {
    return 2;
  }
  if (static_cast<size_t>(*count) > positional_->size()) {
    return SpecialError(io, "shift: can't shift that many");
  }
  positional_ = std::make_shared<const Words>(positional_->begin() + *count, positional_->end());
  return 0;
}

int Evaluator::Colon(const Argv&, const Streams&) {
  return 0;
}

int Evaluator::EvalWords(const Argv& argv, const Streams& io) {
  std::string text;
  for (size_t i = 1; i < argv.size(); ++i) {
    text += (i > 1 ? " " : "") + argv[i];
  }
  auto parsed = Parse(text);
  if (!parsed || !parsed->deferred.empty()) {
    return SpecialError(io,
                        parsed ? "eval: here-document without its body" : parsed.error().Message());
  }
  return parsed->tree ? Eval(*parsed->tree, io) : 0;
}

// exec [env NAME=VALUE...] COMMAND: a new shell (TRAMP's `exec env ... /bin/sh -i`) goes on as
// this session with the variables set; any other command runs and then ends the session.
bool Evaluator::ReadsNothingOrTerminal(const Reader* in) const {
  return (in != nullptr && in == terminalInput_) || dynamic_cast<const EmptyReader*>(in) != nullptr;
}

int Evaluator::Exec(const Argv& argv, const Streams& io) {
  if (argv.size() == 1) {
    return 0;
  }
  size_t i = 1;
  std::vector<std::pair<std::string, std::string>> assignments;
  if (argv[1] == "env") {
    for (i = 2; i < argv.size(); ++i) {
      auto assignment = AsAssignment(argv[i]);
      if (!assignment) {
        break;
      }
      assignments.push_back(std::move(*assignment));
    }
  }
  // Only an interactive shell reading the terminal goes on as the session; one given a command
  // (-c, a script, a here-document as its input) runs it and ends the session, as exec does.
  const bool interactive = i + 1 == argv.size() || (i + 2 == argv.size() && argv[i + 1] == "-i");
  if (i < argv.size() && IsShell(argv[i]) && interactive && ReadsNothingOrTerminal(io.in)) {
    for (auto& [name, value] : assignments) {
      state_.variables[name] = std::move(value);
      state_.exported.insert(name);
    }
    positional_ = std::make_shared<const Words>();
    return 0;
  }
  // The command takes the shell's place, and its process number: signals act on it as on a
  // program, not as on an interactive shell.
  shells_.back().interactive = false;
  // A program that takes the session's place reads its terminal (TRAMP's `exec env ... cat`).
  Streams program = io;
  if (terminalInput_ != nullptr && ReadsNothingOrTerminal(io.in)) {
    program.in = terminalInput_;
  }
  const int status = RunCommand(Argv(argv.begin() + 1, argv.end()), program);
  exit_ = true;
  return status;
}

}  // namespace mfs::script
