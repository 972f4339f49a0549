/*
 * Runs a parsed script by walking its tree. Run takes one script with its streams, and Eval picks
 * a method by the node's kind; compound commands go through EvalRedirected, which opens their
 * redirections before the body runs. Exit, break, continue and return travel as state, not as
 * exceptions: exit_ and unwind_ are set deep down, and sequences, conditions and loops look at
 * them before going on. A subshell or background job runs in this same evaluator, between a saved
 * copy of the state and its restoration. For set -e, conditions_ and exempt_ mark the failures
 * that don't end the shell.
 */
#include "script/eval.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "filetree/named_pipe.h"
#include "script/lexer.h"

namespace mfs::script {
namespace {

// How deep evaluation may nest at run time (function calls and substitutions inside nested
// commands), so that it stays well within a session thread's stack.
constexpr int kMaxEvalDepth = 150;

}  // namespace

Result<size_t> TextReader::Read(std::span<char> buffer) {
  if (position_ >= text_.size()) {
    return Fail(ErrEOF());
  }
  const size_t n = std::min(buffer.size(), text_.size() - position_);
  std::memcpy(buffer.data(), text_.data() + position_, n);
  position_ += n;
  return n;
}

Status BoundedOutput::Write(std::string_view bytes) {
  // All or nothing: with a limit of 10 and 8 bytes held, a write of 3 is refused whole. The text
  // never grows past the limit here, so the subtraction can't wrap below zero.
  if (bytes.size() > limit_ - text_.size()) {
    overflowed_ = true;
    return Fail("output longer than " + std::to_string(limit_) + " bytes");
  }
  text_.append(bytes);
  return {};
}

Evaluator::Evaluator(FileTree& tree, ShellState& state, Shell* terminal, BuiltinFinder findBuiltin,
                     SessionBounds bounds)
    : tree_(tree),
      state_(state),
      bounds_(bounds),
      ownShared_(std::make_unique<Shared>()),
      shared_(ownShared_.get()),
      terminal_(terminal),
      findBuiltin_(findBuiltin),
      positional_(std::make_shared<const Words>()) {
  // The budget keeps the addresses of state_ and positional_, so the destructor has to take them
  // out again.
  Count(state_, positional_);
  shells_.push_back({std::make_unique<ShellProcess>(), false});
}

// A child works on the state it is given but shares the parent's budget record by plain pointer,
// so the evaluator owning that record must outlive it. depth_ is carried over, so a child started
// at depth 100 has 50 levels left.
Evaluator::Evaluator(const Evaluator& parent, ShellState& state, std::function<bool()> stopped)
    : tree_(parent.tree_),
      state_(state),
      bounds_(parent.bounds_),
      shared_(parent.shared_),
      terminal_(parent.terminal_),
      findBuiltin_(parent.findBuiltin_),
      feed_(parent.feed_),
      errors_(parent.errors_),
      positional_(parent.positional_),
      functions_(parent.functions_),
      language_(parent.language_),
      depth_(parent.depth_),
      calls_(parent.calls_),
      stopped_(std::move(stopped)),
      shells_(parent.shells_),
      terminalInput_(parent.terminalInput_),
      wake_(parent.wake_) {
  Count(state_, positional_);
}

Evaluator::~Evaluator() {
  CloseExecFds(0);
  Uncount(state_, positional_);
}

int Evaluator::Run(const ParsedScript& script, const Streams& streams, HeredocFeed& feed) {
  feed_ = &feed;
  errors_ = streams.err;
  unwind_ = Unwind::kNone;
  const PipeWaitStop pipeWaits([this] { return WaitsEnd(); });
  const bool ended = EndedWhileWaiting();
  const Streams withExec = WithExec(streams, 0);
  // A script without a tree, or a wait that has already ended, evaluates nothing and starts from
  // the last status.
  const int status = StatusOfSessionLine(
      script.tree && !ended ? Eval(*script.tree, withExec) : state_.lastStatus, streams);
  state_.lastStatus = status;
  feed_ = nullptr;
  return status;
}

int Evaluator::Complain(const Streams& io, std::string_view message, int status) {
  (void)io.err->Write("sh: 1: " + std::string(message) + "\n");
  return status;
}

int Evaluator::Eval(const Node& node, const Streams& io) {
  if (depth_ >= kMaxEvalDepth) {
    return Complain(io, "nesting too deep (more than " + std::to_string(kMaxEvalDepth) + " levels)",
                    2);
  }
  ++depth_;
  int status = 0;
  switch (node.kind) {
    case NodeKind::kSequence:
      status = EvalSequence(node, io);
      break;
    case NodeKind::kAndOr:
      status = EvalAndOr(node, io);
      break;
    case NodeKind::kPipeline:
      status = EvalPipeline(node, io);
      break;
    case NodeKind::kSimple:
      status = EvalSimple(node, io);
      break;
    case NodeKind::kFunction:
      status = EvalFunctionDefinition(node);
      break;
    case NodeKind::kBackground:
      status = EvalBackground(node, io);
      break;
    default:
      status = EvalRedirected(node, io);
  }
  --depth_;
  if (SignalArrived()) {
    (void)TakeSignals();
  }
  // Running traps may change the stored status, so it is written before them and read back for the
  // caller afterwards.
  state_.lastStatus = status;
  if (!pendingTraps_.empty()) {
    RunPendingTraps(io);
  }
  return state_.lastStatus;
}

int Evaluator::EvalSequence(const Node& node, const Streams& io) {
  int status = state_.lastStatus;
  // The commands after an `exec` without a command see what it redirected.
  const size_t execFrom = execFds_.size();
  const int execChanges = execChanges_;
  Streams current = io;
  for (const NodePtr& child : node.children) {
    if (exit_ || unwind_ != Unwind::kNone) {
      break;
    }
    exempt_ = false;
    status = Eval(*child, current);
    ExitOnFailure(status);
    if (execChanges_ != execChanges) {
      // Built from io again rather than from `current`, so repeated changes don't stack up. The
      // minimum covers a list that is now shorter than at the start.
      current = WithExec(io, std::min(execFrom, execFds_.size()));
    }
  }
  return status;
}

// Counts a condition for its scope: set -e leaves its failures be.
class Condition {
 public:
  // A counter rather than a flag, because conditions nest: leaving an inner one must not end the
  // exemption of the outer.
  explicit Condition(int& conditions) : conditions_(conditions) { ++conditions_; }
  ~Condition() { --conditions_; }
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

 private:
  int& conditions_;
};

void Evaluator::ExitOnFailure(int status) {
  if (status != 0 && language_.options.errexit && conditions_ == 0 && !exempt_ && !exit_) {
    exit_ = true;
  }
}

int Evaluator::EvalAndOr(const Node& node, const Streams& io) {
  int status = 0;
  {
    const Condition left(conditions_);
    status = Eval(*node.children[0], io);
  }
  bool last = false;
  for (size_t i = 1; i < node.children.size(); ++i) {
    if (exit_ || unwind_ != Unwind::kNone) {
      break;
    }
    // andOps holds true for &&, so a command runs when success and operator agree. In false && a
    // || b, status 1 skips a, then matches || and runs b.
    if ((status == 0) == node.andOps[i - 1]) {
      last = i + 1 == node.children.size();
      if (last) {
        status = Eval(*node.children[i], io);
      } else {
        const Condition left(conditions_);
        status = Eval(*node.children[i], io);
      }
    }
  }
  // A failure counts for set -e only if the last command of the list ran: false && a doesn't end
  // the shell, while true && false does.
  exempt_ = !last;
  return status;
}

int Evaluator::EvalSubshell(const Node& node, const Streams& io) {
  const ShellState saved = state_;
  const auto functions = functions_;
  const auto positional = positional_;
  const Language language = language_;
  // Declared after the two copies it refers to, so that it is destroyed before them. It counts
  // them towards the budget, which is why the check for 0 more bytes comes after it.
  const HeldCopy held(*this, saved, positional);
  if (auto fits = WithinBudget(0); !fits) {
    return Complain(io, fits.error().Message(), 1);
  }
  // Traps with a command are dropped for the subshell; those with an empty one, which ignore their
  // signal, stay in force.
  std::erase_if(language_.traps, [](const auto& trap) { return !trap.second.empty(); });
  const bool exitTrapRan = std::exchange(exitTrapRan_, false);
  const size_t execMark = execFds_.size();
  int status = Eval(*node.children[0], io);
  status = RunExitTrap(status, io);
  // Closes only what the subshell's own exec opened, above the mark; earlier entries belong to the
  // surrounding shell.
  CloseExecFds(execMark);
  exitTrapRan_ = exitTrapRan;
  state_ = saved;
  functions_ = functions;
  positional_ = positional;
  language_ = language;
  ResumeAfterCopy();
  // A break, continue or return inside the subshell must not unwind the shell around it.
  unwind_ = Unwind::kNone;
  return status;
}

int Evaluator::EvalIf(const Node& node, const Streams& io) {
  // Children are condition and body in turn, with the else body last: five children with an else
  // make two conditions, at 0 and 2.
  const size_t conditions = (node.children.size() - (node.hasElse ? 1 : 0)) / 2;
  for (size_t k = 0; k < conditions; ++k) {
    int condition = 0;
    {
      const Condition tested(conditions_);
      condition = Eval(*node.children[2 * k], io);
    }
    if (exit_ || unwind_ != Unwind::kNone) {
      return condition;
    }
    if (condition == 0) {
      return Eval(*node.children[2 * k + 1], io);
    }
  }
  return node.hasElse ? Eval(*node.children.back(), io) : 0;
}

// Only looks, and changes nothing, unlike Stopped, which sets exit_ and takes the signals.
bool Evaluator::WaitsEnd() const {
  return state_.StopRequested() || SignalArrived() || (stopped_ && stopped_());
}

bool Evaluator::Stopped() {
  if (!exit_ && stopped_ && stopped_()) {
    exit_ = true;
  }
  if (SignalArrived()) {
    (void)TakeSignals();
  }
  return exit_;
}

bool Evaluator::LoopGoesOn() {
  if (Stopped() || state_.StopRequested() || unwind_ == Unwind::kReturn) {
    return false;
  }
  if (unwind_ == Unwind::kBreak || unwind_ == Unwind::kContinue) {
    const bool isBreak = unwind_ == Unwind::kBreak;
    // Each loop uses up one level, so this may be asked only once per step. After break 2 the
    // inner loop goes from 2 to 1 and ends with unwind_ still set; the outer reaches 0, clears it
    // and ends too. After continue 2 the outer goes on instead.
    if (--unwindLevels_ > 0) {
      return false;  // an outer loop's turn
    }
    unwind_ = Unwind::kNone;
    return !isBreak;
  }
  return true;
}

int Evaluator::EvalLoop(const Node& node, const Streams& io) {
  ++loops_;
  int status = 0;
  for (;;) {
    int condition = 0;
    {
      const Condition tested(conditions_);
      condition = Eval(*node.children[0], io);
    }
    // An until loop runs its body while the condition fails. The status is the last body's, or 0
    // if none ran.
    if (!LoopGoesOn() || (condition == 0) != (node.kind == NodeKind::kWhile)) {
      break;
    }
    status = Eval(*node.children[1], io);
    if (!LoopGoesOn()) {
      break;
    }
  }
  --loops_;
  return status;
}

int Evaluator::EvalFor(const Node& node, const Streams& io) {
  // A copy, because the body may replace the positional parameters, for example with shift, while
  // the loop is still going through them.
  std::vector<std::string> values = *positional_;
  if (node.hasIn) {
    Output* const outerErrors = std::exchange(errors_, io.err);
    const Streams* const outerAround = std::exchange(around_, &io);
    auto expanded = ExpandFields(node.words);
    errors_ = outerErrors;
    around_ = outerAround;
    if (!expanded) {
      return Complain(io, expanded.error().Message(), 2);
    }
    values = std::move(*expanded);
  }
  ++loops_;
  int status = 0;
  for (const std::string& value : values) {
    if (auto assigned = Assign(node.name, value); !assigned) {
      return SpecialError(io, assigned.error().Message());
    }
    status = Eval(*node.children[0], io);
    if (!LoopGoesOn()) {
      break;
    }
  }
  --loops_;
  return status;
}

int Evaluator::EvalFunctionDefinition(const Node& node) {
  // Shares ownership of the body, so the function stays callable after the tree that defined it is
  // gone.
  functions_[node.name] = node.children[0];
  return 0;
}

int Evaluator::EvalCase(const Node& node, const Streams& io) {
  Output* const outerErrors = std::exchange(errors_, io.err);
  const Streams* const outerAround = std::exchange(around_, &io);
  auto subject = ExpandText(node.words[0]);
  // Put back before the error check, so that no way out leaves pointers to streams that may be a
  // caller's locals.
  errors_ = outerErrors;
  around_ = outerAround;
  if (!subject) {
    return Complain(io, subject.error().Message(), 2);
  }
  for (size_t i = 0; i < node.patterns.size(); ++i) {
    for (const Word& word : node.patterns[i]) {
      auto pattern = ExpandPattern(word.parts);
      if (!pattern) {
        return Complain(io, pattern.error().Message(), 2);
      }
      if (fnmatch(pattern->c_str(), subject->c_str(), 0) == 0) {
        // The first match wins and later patterns aren't expanded. An empty body gives 0 directly,
        // since an empty sequence would return the last status instead.
        return node.children[i]->children.empty() ? 0 : Eval(*node.children[i], io);
      }
    }
  }
  return 0;
}

int Evaluator::EvalBackground(const Node& node, const Streams& io) {
  Node job;
  job.kind = NodeKind::kSubshell;
  job.children.push_back(node.children[0]);
  // Its input is empty, as a job's of a shell without job control is /dev/null.
  EmptyReader noInput;
  Streams streams = io;
  streams.in = &noInput;
  // The job runs to its end before the script goes on; its status is kept in jobs_, and starting
  // it counts as success.
  const int status = EvalSubshell(job, streams);
  // The number is made up from the shell's: with process 100 and two jobs recorded, the next is
  // 103.
  lastJob_ = static_cast<int>(shells_.back().process->Pid()) + 1 + static_cast<int>(jobs_.size());
  jobs_.emplace_back(lastJob_, status);
  return 0;
}

int Evaluator::EvalRedirected(const Node& node, const Streams& io) {
  auto redirected = Redirect(node.redirections, io);
  if (!redirected) {
    return Complain(io, redirected.error().Message(), 2);
  }
  // Refers into `redirected`, which must live until the body is done. One opening serves the whole
  // command, so a loop's reads from its input file continue where the last one stopped.
  const Streams& inner = (*redirected)->io;
  int status = 0;
  switch (node.kind) {
    case NodeKind::kSubshell:
      status = EvalSubshell(node, inner);
      break;
    case NodeKind::kGroup:
      status = Eval(*node.children[0], inner);
      break;
    case NodeKind::kIf:
      status = EvalIf(node, inner);
      break;
    case NodeKind::kWhile:
    case NodeKind::kUntil:
      status = EvalLoop(node, inner);
      break;
    case NodeKind::kFor:
      status = EvalFor(node, inner);
      break;
    case NodeKind::kCase:
      status = EvalCase(node, inner);
      break;
    default:
      break;
  }
  ForgetExecFdsInto(**redirected);
  return Finish(**redirected, status, io);
}

}  // namespace mfs::script
