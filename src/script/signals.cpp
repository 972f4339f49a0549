// Signals to the shells that an evaluator runs: each has a process number ($$) of its own, and a
// signal that reaches one (kill, from this session or another) is acted on between commands:
// it ends that shell, and every command inside it, as a real shell's default action would.
#include "builtins/signals.h"

#include <algorithm>
#include <utility>

#include "script/eval.h"
#include "script/terminal_input.h"

namespace mfs::script {
namespace {

constexpr int kInt = 2, kQuit = 3, kPipe = 13, kTerm = 15;

// How many rounds of trap actions may follow one command (see RunPendingTraps).
constexpr int kMaxTrapRounds = 1000;

}  // namespace

void Evaluator::ReadTerminalWith(TerminalInput* terminal) {
  terminalInput_ = terminal;
  wake_ = [terminal] { terminal->Wake(); };
  for (ShellFrame& shell : shells_) {
    shell.process->WakeWith(wake_);
  }
  terminal->InterruptWhen([this] { return SignalArrived(); });
}

bool Evaluator::Sleep(std::chrono::nanoseconds duration) {
  if (SignalArrived()) {
    return false;
  }
  // Without a terminal (an evaluator outside a session) there is nothing to wait for.
  if (terminalInput_ == nullptr) {
    return true;
  }
  // A pipeline's stage sleeps with the run token given up, so that the others go on.
  if (shared_->token.HeldHere()) {
    return shared_->token.SleepFor(duration, [this] { return WaitsEnd(); });
  }
  return terminalInput_->Wait(duration);
}

bool Evaluator::SignalArrived() const {
  return std::ranges::any_of(shells_,
                             [](const ShellFrame& shell) { return shell.process->Signalled(); });
}

// The trap condition of a signal that traps may catch, or "".
std::string_view TrapName(int signal) {
  switch (signal) {
    case 1:
      return "HUP";
    case kInt:
      return "INT";
    case kQuit:
      return "QUIT";
    case kTerm:
      return "TERM";
    default:
      return "";
  }
}

bool Evaluator::TakeSignals() {
  for (size_t frame = shells_.size(); frame-- > 0;) {
    const int signal = shells_[frame].process->TakeSignal();
    if (signal == 0 || EffectOf(signal) != SignalEffect::kEnds) {
      continue;  // the file mode's shells do not stop: a stop signal is let go like CHLD
    }
    // The innermost shell's own traps: an action runs after the command, '' ignores it.
    if (frame + 1 == shells_.size()) {
      if (const auto trap = language_.traps.find(std::string(TrapName(signal)));
          trap != language_.traps.end()) {
        if (!trap->second.empty()) {
          pendingTraps_.push_back(trap->second);
        }
        continue;
      }
    }
    if (shells_[frame].interactive && (signal == kTerm || signal == kQuit)) {
      continue;
    }
    if (!ended_ || frame <= ended_->frame) {
      ended_ = Ended{frame, signal};
    }
  }
  if (ended_) {
    exit_ = true;
  }
  return ended_.has_value();
}

void Evaluator::RunPendingTraps(const Streams& io) {
  // A signal that an action sends runs its trap at once too, as dash does, but for a bounded
  // number of rounds after one command, so that a trap that signals itself for ever cannot hold
  // the shell. None runs inside another.
  if (runningTraps_) {
    return;
  }
  runningTraps_ = true;
  for (int round = 0; round < kMaxTrapRounds && !pendingTraps_.empty() && !exit_; ++round) {
    const std::vector<std::string> actions = std::exchange(pendingTraps_, {});
    for (const std::string& action : actions) {
      if (exit_) {
        break;
      }
      const int status = state_.lastStatus;
      (void)RunText(action, "trap", io);
      if (SignalArrived()) {
        (void)TakeSignals();
      }
      if (!exit_) {
        state_.lastStatus = status;
      }
    }
  }
  runningTraps_ = false;
}

std::optional<int> Evaluator::EndedBySignal(size_t frame) {
  if (!ended_ || ended_->frame != frame) {
    return std::nullopt;
  }
  const int status = 128 + ended_->signal;
  ended_.reset();
  return status;
}

void Evaluator::ResumeAfterCopy() {
  exit_ = ended_.has_value();
}

int Evaluator::RunChildShell(std::string_view text, std::span<const std::string> arguments,
                             const CommandIo& io) {
  const ShellState saved = state_;
  auto functions = functions_;
  const Language language = language_;
  // A new shell starts with its own options, traps, read-only names and aliases; only the mask
  // of new files' modes goes with it, as a process's does.
  language_ = Language{};
  language_.umask = language.umask;
  const bool exitTrapRan = std::exchange(exitTrapRan_, false);
  auto positional =
      std::exchange(positional_, std::make_shared<const Words>(arguments.begin(), arguments.end()));
  const HeldCopy held(*this, saved, positional);
  const int loops = std::exchange(loops_, 0);
  const Streams streams{&io.in, &io.out, &io.err};
  // $PPID of the new shell is the one that runs it.
  state_.variables.insert_or_assign("PPID", std::to_string(shells_.back().process->Pid()));
  shells_.push_back({std::make_unique<ShellProcess>(), false});
  if (wake_) {
    shells_.back().process->WakeWith(wake_);
  }
  const size_t frame = shells_.size() - 1;
  const size_t execMark = execFds_.size();
  int status = RunText(text, "sh", streams);
  status = RunExitTrap(status, streams);
  CloseExecFds(execMark);
  const int signal = ended_ && ended_->frame == frame ? ended_->signal : 0;
  if (const auto ended = EndedBySignal(frame)) {
    status = *ended;
    // An interactive shell tells of a command that a signal ended, but for INT and PIPE.
    if (shells_[frame - 1].interactive && signal != kInt && signal != kPipe) {
      (void)io.err.Write(SignalDescription(signal) + "\n");
    }
  }
  shells_.pop_back();
  state_ = saved;
  functions_ = std::move(functions);
  language_ = language;
  exitTrapRan_ = exitTrapRan;
  positional_ = std::move(positional);
  loops_ = loops;
  unwind_ = Unwind::kNone;
  // `exit` ends the child shell only, unless the session itself is being stopped or a signal
  // ends a shell around it.
  ResumeAfterCopy();
  (void)Stopped();
  return status;
}

bool Evaluator::EndedWhileWaiting() {
  if (!SignalArrived() || !TakeSignals()) {
    return false;
  }
  if (ended_->frame == 0 && shells_.front().interactive && ended_->signal == kInt) {
    ended_.reset();
    exit_ = false;
    return false;
  }
  return true;
}

// The session's own shell: an interrupt ends the command line it was running (and any sh -c
// inside it) with a line feed and leaves 130, and the shell reads the next one; a signal that
// ends the shell ends the session.
int Evaluator::StatusOfSessionLine(int status, const Streams& io) {
  if (!ended_ || ended_->frame != 0) {
    return status;
  }
  const bool interrupted = shells_.front().interactive && ended_->signal == kInt;
  if (!interrupted) {
    sessionSignal_ = ended_->signal;
  }
  status = *EndedBySignal(0);
  if (interrupted) {
    exit_ = false;
    (void)io.err->Write("\n");
  }
  return status;
}

}  // namespace mfs::script
