// Simple commands in the file mode: assignments, the shell's own commands (exit, exec, break,
// continue, return, eval, shift, :), functions, and the built-ins of the file tree.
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

int Evaluator::EvalSimple(const Node& node, const Streams& io) {
  Output* const outerErrors = std::exchange(errors_, io.err);
  substitutionStatus_ = 0;
  auto argv = ExpandFields(node.words);
  std::vector<std::pair<std::string, std::string>> assigned;
  for (const Assignment& assignment : node.assignments) {
    if (!argv) {
      break;
    }
    auto value = ExpandText(assignment.value);
    if (!value) {
      argv = Fail(value.error());
      break;
    }
    assigned.emplace_back(assignment.name, std::move(*value));
  }
  errors_ = outerErrors;
  if (!argv) {
    return Complain(io, argv.error().Message(), 2);
  }
  if (argv->empty()) {
    size_t more = 0;
    for (const auto& [name, value] : assigned) {
      more += value.size();
    }
    if (auto fits = WithinBudget(more); !fits) {
      return Complain(io, fits.error().Message(), 1);
    }
    for (auto& [name, value] : assigned) {
      state_.variables[name] = std::move(value);
    }
  }
  auto redirected = Redirect(node.redirections, io);
  if (!redirected) {
    return Complain(io, redirected.error().Message(), 2);
  }
  if (argv->empty()) {
    return Finish(**redirected, substitutionStatus_, io);
  }
  int status = 0;
  {
    ScopedVariables scoped(state_);
    for (auto& [name, value] : assigned) {
      scoped.Set(name, std::move(value));
    }
    status = RunCommand(*argv, (*redirected)->io);
  }
  return Finish(**redirected, status, io);
}

int Evaluator::RunCommand(const Argv& argv, const Streams& io) {
  if (state_.StopRequested()) {
    return kInterruptedStatus;
  }
  using Own = int (Evaluator::*)(const Argv&, const Streams&);
  static constexpr std::pair<std::string_view, Own> kOwnCommands[] = {
      {"exit", &Evaluator::Exit},         {"exec", &Evaluator::Exec},
      {"break", &Evaluator::LoopControl}, {"continue", &Evaluator::LoopControl},
      {"return", &Evaluator::Return},     {"eval", &Evaluator::EvalWords},
      {"shift", &Evaluator::Shift},       {":", &Evaluator::Colon},
      {".", &Evaluator::Source},
  };
  for (const auto& [name, command] : kOwnCommands) {
    if (name == argv[0]) {
      return (this->*command)(argv, io);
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
  const int status = Eval(body, io);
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
    return Complain(io, "shift: can't shift that many", 2);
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
    return Complain(io, parsed ? "eval: here-document without its body" : parsed.error().Message(),
                    2);
  }
  return parsed->tree ? Eval(*parsed->tree, io) : 0;
}

// exec [env NAME=VALUE...] COMMAND: a new shell (TRAMP's `exec env ... /bin/sh -i`) goes on as
// this session with the variables set; any other command runs and then ends the session.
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
  if (i < argv.size() && IsShell(argv[i]) && interactive &&
      dynamic_cast<EmptyReader*>(io.in) != nullptr) {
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
  if (terminalInput_ != nullptr && dynamic_cast<EmptyReader*>(io.in) != nullptr) {
    program.in = terminalInput_;
  }
  const int status = RunCommand(Argv(argv.begin() + 1, argv.end()), program);
  exit_ = true;
  return status;
}

}  // namespace mfs::script
