#include "script/session.h"

#include <cstring>
#include <new>

#include "base/fixed.h"
#include "base/input_order.h"
#include "base/log.h"
#include "builtins/system_names.h"
#include "filetree/line_memo.h"
#include "filetree/lock_links.h"
#include "filetree/memory_folder.h"
#include "filetree/named_pipe.h"
#include "script/completion.h"
#include "script/lexer.h"
#include "script/parser.h"
#include "script/terminal_input.h"
#include "shell/edited_input.h"

namespace mfs {
namespace script {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// How much of a command line its log line shows.
constexpr size_t kLoggedBytes = 200;

std::string TooLong() {
  return "command line longer than " + std::to_string(kMaxCommandBytes) + " bytes";
}

// A here-document body as the evaluator reads it, line by line from the feed.
class BodyReader : public Reader {
 public:
  explicit BodyReader(LineHeredocs& feed) : feed_(feed) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (position_ == line_.size()) {
      auto line = feed_.BodyLine();
      if (!line) {
        return Fail(line.error());
      }
      line_ = std::move(*line);
      position_ = 0;
    }
    const size_t n = std::min(buffer.size(), line_.size() - position_);
    std::memcpy(buffer.data(), line_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  LineHeredocs& feed_;
  std::string line_;
  size_t position_ = 0;
};

// Where a login's shell looks for programs, as Debian's default PATH has it.
constexpr std::string_view kLoginPath = "/usr/local/bin:/usr/bin:/bin";

class FunctionOutput : public Output {
 public:
  FunctionOutput(const std::function<Status(std::string_view)>& write, bool terminal)
      : write_(write), terminal_(terminal) {}
  Status Write(std::string_view bytes) override { return write_(bytes); }
  bool IsTerminal() const override { return terminal_; }

 private:
  const std::function<Status(std::string_view)>& write_;
  bool terminal_;
};

// The name of the first command in the tree, for the log.
std::string FirstCommandName(const Node& node) {
  if (node.kind == NodeKind::kSimple) {
    if (!node.words.empty()) {
      return node.words[0].raw;
    }
    return node.assignments.empty() ? "" : node.assignments[0].name + "=";
  }
  if (node.kind == NodeKind::kFunction) {
    return node.name;
  }
  return node.children.empty() ? std::string(kNodeKindNames[static_cast<size_t>(node.kind)])
                               : FirstCommandName(*node.children[0]);
}

// One log line per command: its name and the start of its first line, never a here-document.
void LogCommand(const Node& tree, std::string_view text) {
  const size_t lineEnd = text.find('\n');
  std::string_view shown = text.substr(0, std::min(lineEnd, kLoggedBytes));
  std::string more = std::min(lineEnd, text.size()) > kLoggedBytes ? " ..." : "";
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (lines > 1) {
    more += " (" + std::to_string(lines) + " lines)";
  }
  Log("command: " + Quote(FirstCommandName(tree)) + " " + Quote(shown) + more);
}

enum class Collected { kCommand, kEnd };

}  // namespace

Result<std::string> LineReader::Next() {
  for (;;) {
    const char* from = buffer_.data() + start_ + scanned_;
    const size_t unscanned = end_ - start_ - scanned_;
    if (const void* feed = unscanned > 0 ? std::memchr(from, '\n', unscanned) : nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(feed) - from) + scanned_;
      std::string line(buffer_.data() + start_, length);
      start_ += length + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = end_ - start_;
    if (scanned_ > kMaxCommandBytes) {
      return Fail(TooLong());
    }
    if (ended_) {
      if (start_ == end_) {
        return Fail(ErrEOF());
      }
      std::string line(buffer_.data() + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      return line;
    }
    // Room for one more read: the unused bytes move to the front, and the buffer grows only
    // while a line is longer than it.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - end_ < kReadChunk) {
      buffer_.resize(end_ + kReadChunk);
    }
    auto n = read_(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
    if (!n) {
      if (!n.error().Is(ErrEOF())) {
        return Fail(n.error());
      }
      ended_ = true;
      continue;
    }
    end_ += *n;
  }
}

Result<size_t> LineReader::ReadThrough(std::span<char> buffer) {
  if (HasBuffered()) {
    const size_t n = std::min(buffer.size(), end_ - start_);
    std::memcpy(buffer.data(), buffer_.data() + start_, n);
    start_ += n;
    scanned_ = 0;
    return n;
  }
  if (ended_) {
    return Fail(ErrEOF());
  }
  return read_(buffer);
}

LineHeredocs::LineHeredocs(LineReader& lines, std::vector<std::shared_ptr<Heredoc>> documents,
                           std::function<void()> continued)
    : lines_(lines),
      documents_(std::move(documents)),
      continued_(std::move(continued)),
      kept_(documents_.size()) {}

Result<std::string> LineHeredocs::BodyLine() {
  if (failed_) {
    return Fail(*failed_);
  }
  if (!active_) {
    return Fail(ErrEOF());
  }
  const Heredoc& document = *documents_[next_ - 1];
  continued_();
  auto line = lines_.Next();
  if (!line) {
    active_ = false;
    failed_ = Error::Wrap("here-document ended before its end line " + Quote(document.delimiter),
                          line.error().Is(ErrEOF()) ? Error("end of input") : line.error());
    return Fail(*failed_);
  }
  std::string_view text = *line;
  if (document.stripTabs) {
    text.remove_prefix(std::min(text.find_first_not_of('\t'), text.size()));
  }
  if (text == document.delimiter) {
    active_ = false;
    return Fail(ErrEOF());
  }
  std::string body(text);
  body += '\n';
  return body;
}

Status LineHeredocs::SkipActive() {
  while (active_) {
    if (auto line = BodyLine(); !line && !line.error().Is(ErrEOF())) {
      return Fail(line.error());
    }
  }
  return failed_ ? Status(Fail(*failed_)) : Status();
}

Result<std::unique_ptr<Reader>> LineHeredocs::Open(size_t index) {
  if (index < next_) {
    if (!kept_[index]) {
      return Fail("here-document read a second time");
    }
    return std::make_unique<TextReader>(*kept_[index]);
  }
  if (auto skipped = SkipActive(); !skipped) {
    return Fail(skipped.error());
  }
  // Bodies before the one asked for are kept for their own readers.
  while (next_ < index) {
    ++next_;
    active_ = true;
    std::string body;
    while (active_) {
      auto line = BodyLine();
      if (!line) {
        if (!line.error().Is(ErrEOF())) {
          return Fail(line.error());
        }
        break;
      }
      if (body.size() + line->size() > kMaxCommandBytes) {
        failed_ = Error("here-document longer than " + std::to_string(kMaxCommandBytes) +
                        " bytes before the one that is read");
        return Fail(*failed_);
      }
      body += *line;
    }
    kept_[next_ - 1] = std::move(body);
  }
  ++next_;
  active_ = true;
  return std::make_unique<BodyReader>(*this);
}

Status LineHeredocs::Close(size_t index) {
  if (index + 1 == next_) {
    return SkipActive();
  }
  return failed_ ? Status(Fail(*failed_)) : Status();
}

Status LineHeredocs::Drain() {
  while (next_ < documents_.size() || active_) {
    if (auto skipped = SkipActive(); !skipped) {
      return skipped;
    }
    if (next_ < documents_.size()) {
      ++next_;
      active_ = true;
    }
  }
  return failed_ ? Status(Fail(*failed_)) : Status();
}

namespace {

// Reads lines until they make a whole command (the parser decides), then parses it.
class CommandReader {
 public:
  CommandReader(LineReader& lines, const SessionIo& io, ShellState& state)
      : lines_(lines), io_(io), state_(state) {}

  // The next command's text and tree; kEnd with the reason logged (and the shell's message
  // written) when the session ends instead.
  Collected Read(std::string& text, ParsedScript& parsed) {
    text.clear();
    size_t lineCount = 0;
    for (;;) {
      if (lineCount > 0) {
        Continued();
      }
      auto line = lines_.Next();
      if (!line) {
        return EndOfInput(line.error(), lineCount > 0);
      }
      if (io_.lineDropped && io_.lineDropped()) {
        text.clear();  // Ctrl-C: the whole command is given up, also on a continuation line
        parsed = ParsedScript{};
        return Collected::kCommand;
      }
      ++lineCount;
      text += *line;
      text += '\n';
      if (text.size() > kMaxCommandBytes || lineCount > kMaxCommandLines) {
        return EndOfInput(Error(TooLong()), true);
      }
      auto result = Parse(text);
      if (result) {
        parsed = std::move(*result);
        return Collected::kCommand;
      }
      if (!IsIncomplete(result.error())) {
        (void)Errors("sh: 1: " + result.error().Message() + "\n");
        Log("syntax error: " + result.error().Message());
        state_.lastStatus = 2;
        parsed = ParsedScript{};
        // A shell given its commands ends at a syntax error; a person's goes on.
        return io_.given ? Collected::kEnd : Collected::kCommand;
      }
      lastIncomplete_ = result.error();
    }
  }

  // The continuation prompt before a line that continues a command.
  void Continued() {
    if (io_.given) {
      return;
    }
    const auto ps2 = state_.variables.find("PS2");
    const std::string prompt = ps2 != state_.variables.end() ? ps2->second : "> ";
    if (!prompt.empty()) {
      (void)io_.write(prompt);
    }
  }

 private:
  Collected EndOfInput(const Error& error, bool inCommand) {
    if (error.Is(ErrEOF())) {
      if (inCommand && lastIncomplete_) {
        (void)Errors("sh: 1: " + lastIncomplete_->Message() + "\n");
        Log("Error reading command: " + lastIncomplete_->Message());
        if (io_.given) {
          state_.lastStatus = 2;
        }
      }
      Log("Received EOF, closing TTY");
    } else {
      (void)Errors("sh: 1: " + error.Message() + "\n");
      LogParts({"Error reading command:", error.Message()});
    }
    return Collected::kEnd;
  }

  Status Errors(std::string_view text) const {
    return io_.writeErrors ? io_.writeErrors(text) : io_.write(text);
  }

  LineReader& lines_;
  const SessionIo& io_;
  ShellState& state_;
  std::optional<Error> lastIncomplete_;
};

// The prompt without PS1: the default mode's, with the session's folder in place of its "/"
// (`user@host:/blog# `).
std::string FolderPrompt(const std::string& folder) {
  constexpr std::string_view prompt = fixed::kPrompt;
  const size_t slash = prompt.rfind('/');
  return std::string(prompt.substr(0, slash)) + folder + std::string(prompt.substr(slash + 1));
}

void ApplyPrompt(const ShellState& state, std::string& prompt, const SessionIo& io) {
  const auto ps1 = state.variables.find("PS1");
  std::string wanted =
      ps1 != state.variables.end() ? std::string(ps1->second) : FolderPrompt(state.cwd);
  if (wanted != prompt) {
    prompt = std::move(wanted);
    io.setPrompt(prompt);
  }
}

}  // namespace

int RunScriptSession(LineReader& lines, FileTree& tree, ShellState& state, Shell* terminal,
                     const SessionIo& io, BuiltinFinder findBuiltin, SessionBounds bounds,
                     std::shared_ptr<FileTree> temp) {
  // A login's environment: the session user's names and home (base/fixed.h), the programs' path
  // and the working folder. The session starts in the site's top folder all the same, where its
  // files are.
  for (const auto& [name, value] : {std::pair{"HOME", std::string_view(fixed::kHomeFolder)},
                                    std::pair{"USER", std::string_view(fixed::kUserName)},
                                    std::pair{"LOGNAME", std::string_view(fixed::kUserName)},
                                    std::pair{"PATH", std::string_view(kLoginPath)},
                                    std::pair{"PWD", std::string_view(state.cwd)}}) {
    if (state.variables.try_emplace(name, value).second) {
      state.exported.insert(name);
    }
  }
  // The session's shell has no parent a client can see: it stands as init's child.
  state.variables.try_emplace("PPID", "1");
  state.maxLineBytes = bounds.memoryBytes / 8;
  FunctionOutput output(io.write, terminal != nullptr);
  FunctionOutput errors(io.writeErrors ? io.writeErrors : io.write, terminal != nullptr);
  EmptyReader noInput;
  // What the tree answered, for the rest of one command line (filetree/line_memo.h).
  LineMemo memo(tree);
  // The temporary files, in memory: the session's own, or ones that sessions share.
  const std::unique_ptr<FileTree> withTemp =
      NewMemoryFolderTree(memo, std::string(kTempFolderName),
                          temp ? std::move(temp) : NewPipeHoldingTree(NewMemoryFileTree()));
  if (io.treeReady) {
    io.treeReady(*withTemp);
  }
  // Before the evaluator, whose shells it wakes: it outlives them. A shell given its commands
  // has no terminal, but its waits take their time all the same.
  // A shell given its commands on a terminal reads the terminal as it comes (the lines it runs
  // are not there).
  LineReader terminalLines(
      [terminal](std::span<char> buffer) -> Result<size_t> { return terminal->ReadInput(buffer); });
  // A person's commands read the terminal as it delivers (its own line mode, its echo, Ctrl-D),
  // after what the line reader read past the command line.
  const auto readTerminal = [terminal, &io](std::span<char> buffer) -> Result<size_t> {
    return io.readTerminal ? io.readTerminal(buffer) : terminal->ReadInput(buffer);
  };
  TerminalInput terminalInput =
      terminal == nullptr
          ? (io.given ? TerminalInput(TerminalInput::NoTerminal{}) : TerminalInput(lines, -1))
      : io.given ? TerminalInput(terminalLines, terminal->InputDescriptor())
                 : TerminalInput(lines, terminal->InputDescriptor(), readTerminal);
  // Before the wake-up is handed out: a wake from another thread may come at once.
  if (io.woken) {
    terminalInput.AlsoWake(io.woken);
  }
  const struct WakeWith {
    const SessionIo& io;
    explicit WakeWith(const SessionIo& given, TerminalInput& input) : io(given) {
      if (io.wakeWith) {
        io.wakeWith([&input] { input.Wake(); });
      }
    }
    ~WakeWith() {
      if (io.wakeWith) {
        io.wakeWith(nullptr);
      }
    }
  } wakeWith(io, terminalInput);
  Evaluator evaluator(*withTemp, state, terminal, findBuiltin, bounds);
  evaluator.StopWhen(io.stopped);
  if (!io.given) {
    evaluator.BecomeInteractive();
  }
  evaluator.ReadTerminalWith(&terminalInput);
  // A wait ends also at Ctrl-C and when the session is being stopped.
  terminalInput.InterruptWhen([&evaluator, &io, &state] {
    return evaluator.SignalArrived() || state.StopRequested() || (io.stopped && io.stopped());
  });
  const struct WakeAtCtrlC {
    Shell* terminal;
    ~WakeAtCtrlC() {
      if (terminal != nullptr) {
        terminal->Interrupts().WakeWith(nullptr);
      }
    }
  } wakeAtCtrlC{terminal};
  if (terminal != nullptr) {
    terminal->Interrupts().WakeWith([&terminalInput] { terminalInput.Wake(); });
  }
  CommandReader reader(lines, io, state);
  // The commands' standard input: the terminal when there is one, else what the caller gives.
  Reader& input = io.input != nullptr   ? *io.input
                  : terminal != nullptr ? static_cast<Reader&>(terminalInput)
                                        : noInput;
  std::string prompt;
  std::string text;
  for (;;) {
    ParsedScript parsed;
    if (reader.Read(text, parsed) == Collected::kEnd) {
      return evaluator.SignalThatEnded();
    }
    if (parsed.tree && !parsed.tree->children.empty()) {
      LogCommand(*parsed.tree, text);
      LineHeredocs feed(lines, parsed.deferred, [&reader] { reader.Continued(); });
      memo.Forget();
      (void)evaluator.Run(parsed, Streams{&input, &output, &errors}, feed);
      if (auto drained = feed.Drain(); !drained) {
        (void)errors.Write("sh: 1: " + drained.error().Message() + "\n");
        LogParts({"Error reading command:", drained.error().Message()});
        return evaluator.SignalThatEnded();
      }
      if (evaluator.ExitRequested()) {
        Log("exit: closing TTY");
        return evaluator.SignalThatEnded();
      }
    }
    if (!io.given) {
      ApplyPrompt(state, prompt, io);
      io.writePrompt();
    }
  }
}

std::shared_ptr<FileTree> ServerTemp() {
  static const std::shared_ptr<FileTree> temp = NewPipeHoldingTree(NewMemoryFileTree());
  return temp;
}

}  // namespace script

int RunFileModeLoop(Shell& shell, FileTree& tree, SessionBounds bounds) {
  ShellState state;
  state.interruption = &shell.Interrupts();
  FileTree* namesTree = &tree;  // the tree Tab completes names from: the one the commands see
  EditedInput input(shell, [&namesTree, &state](std::string_view word, bool commandPosition) {
    return script::CompleteWord(*namesTree, state, word, commandPosition);
  });
  // This session's place among the sessions that take input (base/input_order.h).
  InputTurn turn;
  // The lock links this session makes go when it ends (filetree/lock_links.h).
  const LockLinkOwner locks;
  script::LineReader lines([&input, &turn, &shell](std::span<char> buffer) {
    if (!script::InputReady(shell.InputDescriptor())) {
      turn.Waiting();
    }
    Result<size_t> n = input.Read(buffer);
    turn.Took();
    return n;
  });
  const script::SessionIo io{
      .write = [&shell](std::string_view bytes) -> Status {
        if (auto written = shell.WriteOutput(bytes); !written) {
          return Fail(written.error());
        }
        return {};
      },
      .setPrompt = [&shell](const std::string& prompt) { shell.SetPrompt(prompt); },
      .writePrompt =
          [&shell, &input, &state, &turn] {
            // The command is done: what the session reads next is new input.
            turn.Waiting();
            input.BeforePrompt();
            if (input.TakeInterrupted()) {
              state.lastStatus = kInterruptedStatus;
            }
            if (auto prompted = shell.WritePrompt(); !prompted) {
              Log(prompted.error().Message());
            }
          },
      .stopped = [&shell] { return shell.PtyDescriptor() < 0; },
      .treeReady = [&namesTree](FileTree& withTemp) { namesTree = &withTemp; },
      .lineDropped = [&input] { return input.Interrupted(); },
      .readTerminal = [&input](std::span<char> buffer) { return input.ReadForCommand(buffer); },
  };
  try {
    io.writePrompt();  // the first one: the terminal was attached without it
    script::RunScriptSession(lines, tree, state, &shell, io, FindBuiltin, bounds,
                             script::ServerTemp());
  } catch (const std::bad_alloc&) {
    // Only this session's memory is dropped as the stack unwinds; every other one goes on.
    Log("session ended: out of memory");
    (void)shell.WriteOutput("sh: 1: out of memory: the session ends\n");
  }
  (void)shell.Close();
  return state.lastStatus;
}

}  // namespace mfs
