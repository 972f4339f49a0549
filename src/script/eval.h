// The file mode's evaluator: walks a parsed command line, expands its words, sets up its
// redirections over the file tree and runs built-ins, functions and the shell's own commands,
// leaving the exit status in `$?`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "base/error.h"
#include "builtins/builtins.h"
#include "builtins/command_io.h"
#include "builtins/processes.h"
#include "filestore/filestore.h"
#include "filetree/filetree.h"
#include "script/language.h"
#include "script/parser.h"
#include "script/stages.h"
#include "script/syntax.h"

namespace mfs::script {

// What a substitution's output may hold.
inline constexpr size_t kMaxSubstitutionBytes = 1024 * 1024;
// How deep functions may call each other.
inline constexpr int kMaxCallDepth = 20;

// The bodies of the here-documents that follow a command line, in order.
class HeredocFeed {
 public:
  virtual ~HeredocFeed() = default;
  // The body of deferred document `index` (Heredoc::feedIndex) as a stream that ends with
  // ErrEOF() at its end line; any other error when the input ends or fails first.
  virtual Result<std::unique_ptr<Reader>> Open(size_t index) = 0;
  // Reads past what its command left of the body of `index`; an error when the input ends or
  // fails before its end line (the command's files are then left as they were).
  virtual Status Close(size_t index) = 0;
};

// A reader of a text held in memory.
class TextReader : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  std::string text_;
  size_t position_ = 0;
};

// An output that keeps at most `limit` bytes; a write past it fails.
class BoundedOutput : public Output {
 public:
  explicit BoundedOutput(size_t limit) : limit_(limit) {}
  Status Write(std::string_view bytes) override;
  std::string& Text() { return text_; }
  bool Overflowed() const { return overflowed_; }

 private:
  size_t limit_;
  std::string text_;
  bool overflowed_ = false;
};

// An output that drops everything (/dev/null).
class NullOutput : public Output {
 public:
  Status Write(std::string_view) override { return {}; }
};

// Descriptors 3 to 9, beside the standard three.
inline constexpr int kFirstHighFd = 3;
inline constexpr int kLastFd = 9;

struct Streams {
  Reader* in;
  Output* out;
  Output* err;
  // Descriptors 3 to 9: each an output, an input, or neither (closed).
  std::array<Output*, kLastFd - kFirstHighFd + 1> outs{};
  std::array<Reader*, kLastFd - kFirstHighFd + 1> ins{};
};

// A command's streams with its redirections applied, owning what they opened. Outputs to files
// are uploads that Finish completes, whatever the command's status.
struct Redirected {
  struct FileUpload {
    std::string name;
    std::unique_ptr<Upload> upload;
    std::string newPath;  // a new file whose mode umask sets once it is there, else ""
    uint32_t newMode = 0;
  };
  Streams io;
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<FileUpload> uploads;
  std::vector<size_t> heredocs;  // the deferred here-documents read
};

class TerminalInput;  // script/terminal_input.h

// Finds the built-in of a name: FindBuiltin, or a table of a test's own.
using BuiltinFinder = Builtin (*)(std::string_view name);

class Evaluator : public ScriptRunner {
 public:
  Evaluator(FileTree& tree, ShellState& state, Shell* terminal,
            BuiltinFinder findBuiltin = FindBuiltin, SessionBounds bounds = {});
  ~Evaluator() override;

  // Runs the command line; its status is also left in `$?`.
  int Run(const ParsedScript& script, const Streams& streams, HeredocFeed& feed);
  // `exit` ran, or `exec` of a command other than a new shell, or the session was stopped.
  bool ExitRequested() const { return exit_; }
  // sh -c TEXT (script/nested.cpp).
  int RunChildShell(std::string_view text, std::span<const std::string> arguments,
                    const CommandIo& io) override;
  // Asked at every turn of a loop and every function call; once it says true, evaluation ends
  // as with `exit` (the terminal is gone, so an endless loop does not outlive its session).
  void StopWhen(std::function<bool()> stopped) { stopped_ = std::move(stopped); }
  // The session's own shell reads a terminal: an interrupt ends only the command line it runs,
  // and TERM and QUIT leave it be, as they leave an interactive shell (script/signals.cpp).
  void BecomeInteractive() { shells_.front().interactive = true; }
  // The terminal as a command's input (`</dev/tty`, and a program's that `exec` starts), woken
  // with its waits when a signal reaches one of the shells (script/signals.cpp).
  void ReadTerminalWith(TerminalInput* terminal);
  bool Sleep(std::chrono::nanoseconds duration) override;
  bool SignalArrived() const;
  // The signal that ended the session's own shell, 0 while none did.
  int SignalThatEnded() const { return sessionSignal_; }

 private:
  enum class Unwind { kNone, kBreak, kContinue, kReturn };

  int Eval(const Node& node, const Streams& io);
  int EvalSequence(const Node& node, const Streams& io);
  int EvalAndOr(const Node& node, const Streams& io);
  // Pipelines (script/pipeline.cpp).
  int EvalPipeline(const Node& node, const Streams& io);
  int StreamStages(const Node& node, const Streams& io);
  // One stage in a shell of its own; it stops early once `downstream`'s reader has gone.
  // `ending` is the pipeline's: set when a signal ends a shell around it (every stage stops).
  int RunStage(const Node& stage, const Streams& io, const StagePipe* downstream,
               std::atomic<bool>& ending);
  int EvalSimple(const Node& node, const Streams& io);
  int EvalSubshell(const Node& node, const Streams& io);
  int EvalIf(const Node& node, const Streams& io);
  int EvalLoop(const Node& node, const Streams& io);
  int EvalFor(const Node& node, const Streams& io);
  int EvalFunctionDefinition(const Node& node);
  int EvalCase(const Node& node, const Streams& io);
  // A job of `&`: it runs in a subshell of its own, so that nothing it does (exit included)
  // reaches this shell; its status waits for `wait`.
  int EvalBackground(const Node& node, const Streams& io);
  // After a command of a list: set -e ends the shell on its failure, but where a condition tests
  // it (conditions_) or its status came from the left of && or || or from ! (exempt_).
  void ExitOnFailure(int status);
  // The node itself, inside its own redirections.
  int EvalRedirected(const Node& node, const Streams& io);
  // True while a loop body should go on; handles break and continue.
  bool LoopGoesOn();
  bool Stopped();
  // What ends a wait for the other end of a named pipe: Ctrl-C, a signal, the session's end.
  bool WaitsEnd() const;

  // Commands (script/command.cpp): the shell's own, then functions, then built-ins.
  using Argv = std::vector<std::string>;
  int RunCommand(const Argv& argv, const Streams& io);
  struct OwnCommand {
    std::string_view name;
    int (Evaluator::*run)(const Argv&, const Streams&);
    bool special;
  };
  static const OwnCommand kOwnCommands[];
  static bool IsSpecialBuiltin(std::string_view name);
  static bool IsOwnCommand(std::string_view name);
  // An expansion failed: the command does not run, and a shell without a terminal ends.
  int ExpansionError(const Streams& io, const Error& error);
  int CallFunction(const Node& body, const Argv& argv, const Streams& io);
  int RunBuiltin(Builtin builtin, const Argv& argv, const Streams& io);
  int Exit(const Argv& argv, const Streams& io);
  int Exec(const Argv& argv, const Streams& io);
  // Whether a command's input is the session's own (none, or its terminal), not redirected.
  bool ReadsNothingOrTerminal(const Reader* in) const;
  int LoopControl(const Argv& argv, const Streams& io);
  int Return(const Argv& argv, const Streams& io);
  int EvalWords(const Argv& argv, const Streams& io);
  int Shift(const Argv& argv, const Streams& io);
  int Colon(const Argv& argv, const Streams& io);
  // The language's own built-ins (script/language.cpp).
  int SetCommand(const Argv& argv, const Streams& io);
  int Local(const Argv& argv, const Streams& io);
  int Readonly(const Argv& argv, const Streams& io);
  int UnsetCommand(const Argv& argv, const Streams& io);
  int ExportCommand(const Argv& argv, const Streams& io);
  int Trap(const Argv& argv, const Streams& io);
  int Getopts(const Argv& argv, const Streams& io);
  int Umask(const Argv& argv, const Streams& io);
  int Wait(const Argv& argv, const Streams& io);
  int Jobs(const Argv& argv, const Streams& io);
  int Type(const Argv& argv, const Streams& io);
  int Command(const Argv& argv, const Streams& io);
  int Alias(const Argv& argv, const Streams& io);
  int Unalias(const Argv& argv, const Streams& io);
  int Hash(const Argv& argv, const Streams& io);
  int Ulimit(const Argv& argv, const Streams& io);
  // What `type` and `command -v` say of a name, "" when it is no command.
  std::string Describe(const std::string& name, bool verbose) const;
  // Sets a variable unless it is read-only ("NAME: is read only" then).
  Status Assign(const std::string& name, std::string value);
  // A special built-in's error: it ends a shell that reads no terminal, unless `command` ran it.
  int SpecialError(const Streams& io, std::string_view message);
  bool Interactive() const { return shells_.back().interactive; }
  // The EXIT trap's action, once, as the shell ends.
  int RunExitTrap(int status, const Streams& io);
  // exec's redirections kept for the rest of the shell (script/redirect.cpp).
  void KeepForShell(std::unique_ptr<Redirected> redirected,
                    const std::vector<Redirection>& redirections, const Streams& io);
  // The streams with exec's descriptors from entry `from` on laid over them.
  Streams WithExec(Streams io, size_t from) const;
  // An exec inside a redirected command that copied one of the command's own descriptors
  // (`{ exec 3>&1; } > f`): that copy closes with the command, whose file it names.
  void ForgetExecFdsInto(const Redirected& redirected);
  // Completes what the entries from `mark` on opened and forgets them, as a subshell ends.
  void CloseExecFds(size_t mark);
  int Source(const Argv& argv, const Streams& io);  // `.` (script/nested.cpp)
  // The parsed text run in this shell; a syntax error is reported as `name`'s.
  int RunText(std::string_view text, const std::string& name, const Streams& io);
  // The status that `argv[1]` names, `fallback` without one; nullopt for a bad number.
  std::optional<int> StatusArgument(const Argv& argv, int fallback, const Streams& io);

  Result<std::unique_ptr<Redirected>> Redirect(const std::vector<Redirection>& redirections,
                                               const Streams& io);
  Result<std::unique_ptr<Reader>> HeredocReader(const Heredoc& heredoc);
  int Finish(Redirected& redirected, int status, const Streams& io);

  // Redirections (script/redirect.cpp).
  Result<std::unique_ptr<Reader>> OpenInput(const std::string& name, const Streams& io,
                                            Redirected& redirected);
  Result<Output*> OpenOutput(const std::string& name, bool append, const Streams& io,
                             Redirected& redirected);

  // Word expansion (script/expand.cpp).
  Result<std::vector<std::string>> ExpandFields(const std::vector<Word>& words);
  Result<std::string> ExpandText(const Word& word);
  Result<std::string> ExpandParts(const std::vector<WordPart>& parts);
  // A variable's value shared, not copied.
  Result<SharedText> ParameterValue(const WordPart& part, bool& set);
  // A parameter's value before its operator, and whether it is set.
  Result<SharedText> RawParameter(const std::string& name, bool& set) const;
  // A parameter with its operator applied: a value, or the word to expand in its place (the word
  // of - :- + :+), whose quoting then counts.
  struct Operated {
    SharedText value;
    const Word* word = nullptr;
  };
  Result<Operated> OperatorValue(const WordPart& part);
  std::string Ifs() const;
  // "$*": the positional parameters joined with IFS's first character.
  std::string JoinedPositional() const;
  Result<std::string> Substitute(const Node& command);
  // A word as a pattern: what was quoted in it escaped with backslashes.
  Result<std::string> ExpandPattern(const std::vector<WordPart>& parts);
  Result<int64_t> Arithmetic(const WordPart& part);
  // The fields of one part of a word, added to `fields` (a Fields of expand.cpp).
  template <class Fields>
  Status AddPart(Fields& fields, const WordPart& part, bool quoted);

  int Complain(const Streams& io, std::string_view message, int status);

  // Signals (script/signals.cpp). Each shell this evaluator runs has a process of its own: the
  // session's first, then one per sh -c inside it. A signal that ends one of them unwinds the
  // evaluation up to it, as `exit` does, and leaves 128 + the signal as its status.
  struct ShellFrame {
    std::shared_ptr<ShellProcess> process;  // shared with the pipeline stages inside the shell
    bool interactive = false;
  };
  struct Ended {
    size_t frame;  // the shell that ends (0: the session's)
    int signal;
  };
  // Acts on the signals that reached this evaluator's shells; true when one ends a shell.
  bool TakeSignals();
  // The actions of the traps that caught signals since the last command, run in order.
  void RunPendingTraps(const Streams& io);
  // The status of the shell `frame` once a signal ended it, and forgets that signal; nullopt
  // when no signal ended it.
  std::optional<int> EndedBySignal(size_t frame);
  // Acts on a signal that came while the session's shell waited for its next line: true when
  // one ends the shell before the line runs; an interrupt is spent on the wait, as at a prompt.
  bool EndedWhileWaiting();
  // The status of a command line of the session's own shell, as a signal may have changed it.
  int StatusOfSessionLine(int status, const Streams& io);
  // After a subshell or pipeline stage: evaluation goes on unless a signal ends an outer shell.
  void ResumeAfterCopy();

  // The session's memory budget (script/budget.cpp): what the variables and positional
  // parameters of every state now alive hold (the session's, the copies kept for the subshells
  // and substitutions now running, each pipeline stage's), a value that copies share counted
  // once, and whether `more` bytes still fit beside them.
  using Words = std::vector<std::string>;
  size_t StateBytes() const;
  Status WithinBudget(size_t more) const;
  // A copy of the state kept while a subshell or substitution runs, counted until it goes.
  class HeldCopy {
   public:
    HeldCopy(Evaluator& evaluator, const ShellState& state,
             const std::shared_ptr<const Words>& positional);
    ~HeldCopy();
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

   private:
    Evaluator& evaluator_;
    const ShellState& state_;
    const std::shared_ptr<const Words>& positional_;
  };
  void Count(const ShellState& state, const std::shared_ptr<const Words>& positional);
  void Uncount(const ShellState& state, const std::shared_ptr<const Words>& positional);

  // What the evaluators of one session share: the token its pipeline stages hand on, and the
  // states now alive, for the budget.
  struct Shared {
    RunToken token;
    std::vector<const ShellState*> states;
    std::vector<const std::shared_ptr<const Words>*> positionals;
  };

  // The evaluator of a pipeline stage: a shell of its own over `state`, which `parent` copied.
  Evaluator(const Evaluator& parent, ShellState& state, std::function<bool()> stopped);

  FileTree& tree_;
  ShellState& state_;
  const SessionBounds bounds_;
  std::unique_ptr<Shared> ownShared_;  // the session's first evaluator's
  Shared* shared_;
  Shell* terminal_;
  BuiltinFinder findBuiltin_;
  HeredocFeed* feed_ = nullptr;
  Output* errors_ = nullptr;         // where a substitution's errors go
  const Streams* around_ = nullptr;  // the streams of the command being expanded, for its fds 3-9
  std::shared_ptr<const Words> positional_;  // $1 ..., shared with the copies of the state
  std::map<std::string, std::shared_ptr<const Node>> functions_;
  Language language_;
  // The values that each function call's `local` names had outside it, innermost last.
  std::vector<std::map<std::string, std::optional<SharedText>>> locals_;
  // Background jobs: their process numbers and, once ended, statuses, in the order they started.
  std::vector<std::pair<int, int>> jobs_;
  int lastJob_ = 0;  // $!
  // What `exec` without a command redirected for the rest of the shell, in order; a later entry
  // for a descriptor overrides an earlier one, an entry of neither stream closes it. Each owns
  // (with the others of its exec) what it opened.
  struct ExecFd {
    int fd;
    Output* out;
    Reader* in;
    std::shared_ptr<Redirected> owner;
  };
  std::vector<ExecFd> execFds_;
  int execChanges_ = 0;
  int conditions_ = 0;
  bool exempt_ = false;
  bool specialFailed_ = false;
  int underCommand_ = 0;  // `command` runs a special built-in: its errors do not end the shell
  bool exitTrapRan_ = false;
  std::vector<std::string> pendingTraps_;
  bool runningTraps_ = false;
  int depth_ = 0;
  int calls_ = 0;
  int loops_ = 0;
  int substitutionStatus_ = 0;  // of the last substitution in the command being expanded
  Unwind unwind_ = Unwind::kNone;
  int unwindLevels_ = 0;
  bool exit_ = false;
  std::function<bool()> stopped_;
  std::vector<ShellFrame> shells_;
  std::optional<Ended> ended_;
  int sessionSignal_ = 0;
  TerminalInput* terminalInput_ = nullptr;
  std::function<void()> wake_;
};

}  // namespace mfs::script
