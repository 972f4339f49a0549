// The file mode's session loop: command lines read from the terminal and interpreted as a small
// POSIX shell whose commands are built-ins over the file tree.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "builtins/builtins.h"
#include "filetree/filetree.h"
#include "script/eval.h"
#include "shell/shell.h"

namespace mfs {

namespace script {

// The most that one line of input, or the whole text of one command (its lines and the
// here-documents written inside it), may hold; more ends the session.
inline constexpr size_t kMaxCommandBytes = 1024 * 1024;
// The most lines one command may span (here-documents that follow it not counted).
inline constexpr size_t kMaxCommandLines = 1000;

// The lines of a byte source, each without its line feed and at most kMaxCommandBytes long.
class LineReader {
 public:
  // `read` fills a prefix of its buffer; ErrEOF() at the end.
  explicit LineReader(std::function<Result<size_t>(std::span<char>)> read)
      : read_(std::move(read)) {}
  // The next line; a last line without a line feed counts too. ErrEOF() at the end; an error
  // for a line that is too long (the reader cannot go on after it).
  Result<std::string> Next();
  // Raw bytes for a command that reads the terminal itself: first those read past the last
  // line, else what one read of the source gives. ErrEOF() at an end, which a terminal's next
  // read may follow with more (an end of file typed at it ends only that reader).
  Result<size_t> ReadThrough(std::span<char> buffer);
  bool HasBuffered() const { return start_ < end_; }

 private:
  std::function<Result<size_t>(std::span<char>)> read_;
  std::vector<char> buffer_;
  size_t start_ = 0;    // the next line's first byte
  size_t scanned_ = 0;  // bytes from start_ on known to hold no line feed
  size_t end_ = 0;      // what has been read
  bool ended_ = false;
};

// The bodies of a command's deferred here-documents, read from the lines that follow it: the
// document a command reads is streamed as its lines arrive, one opened after a later one was
// read is kept in memory (bounded).
class LineHeredocs : public HeredocFeed {
 public:
  // `continued` runs before each body line is read (the continuation prompt).
  LineHeredocs(LineReader& lines, std::vector<std::shared_ptr<Heredoc>> documents,
               std::function<void()> continued);
  Result<std::unique_ptr<Reader>> Open(size_t index) override;
  Status Close(size_t index) override;
  // Reads past what is left of every body. An error when the input ended or failed before the
  // end lines: then nothing more can be read.
  Status Drain();
  // The next line of the body being streamed (with its line feed); ErrEOF() at its end line.
  Result<std::string> BodyLine();

 private:
  Status SkipActive();

  LineReader& lines_;
  std::vector<std::shared_ptr<Heredoc>> documents_;
  std::function<void()> continued_;
  std::vector<std::optional<std::string>> kept_;
  size_t next_ = 0;      // the first document whose body has not been started
  bool active_ = false;  // the body of document next_ - 1 is being read
  std::optional<Error> failed_;
};

// Reads, parses and evaluates command lines from `lines` until the input ends, `exit` runs or
// reading fails, writing output and prompts with `write` and `prompt`.
struct SessionIo {
  std::function<Status(std::string_view)> write{};
  std::function<void(const std::string&)> setPrompt{};
  std::function<void()> writePrompt{};
  std::function<bool()> stopped{};  // the terminal is gone: evaluation ends
  // Once, with the tree the session's commands see (its /tmp included).
  std::function<void(FileTree&)> treeReady{};
  // The line just read was dropped at the terminal (Ctrl-C): the command it belongs to ends.
  std::function<bool()> lineDropped{};
  // A shell given its commands (`sh -c`, an exec request) rather than a person's: no prompts, and
  // a syntax error ends it. Its commands read `input` (none without it) and write their errors
  // with `writeErrors` (with `write` without it).
  bool given = false;
  Reader* input = nullptr;
  std::function<Status(std::string_view)> writeErrors{};
  // Once, with the function that wakes the shell's waits (a sleep, a read of the terminal) from
  // any thread while the session runs; with nullptr before it ends.
  std::function<void(std::function<void()>)> wakeWith{};
  // Runs with every such wake-up, on the waking thread: for waits of the caller's own (a read of
  // `input`) that the shell's wake-up does not reach.
  std::function<void()> woken{};
  // How a person's commands read the terminal (past what the line reader holds); the
  // terminal's own input without it.
  std::function<Result<size_t>(std::span<char>)> readTerminal{};
};
// /tmp is held in `temp`, a memory tree that sessions may share; without one, in a memory tree
// of the session's own. The result is the signal that ended the session's shell, 0 for none;
// the shell's status is left in `state.lastStatus`.
int RunScriptSession(LineReader& lines, FileTree& tree, ShellState& state, Shell* terminal,
                     const SessionIo& io, BuiltinFinder findBuiltin = FindBuiltin,
                     SessionBounds bounds = {}, std::shared_ptr<FileTree> temp = nullptr);

// The server's /tmp: one memory folder that every session shares, as the logins of one user
// share a system's /tmp (TRAMP has a process on one connection write a file there that it reads
// on another).
std::shared_ptr<FileTree> ServerTemp();

}  // namespace script

// The session loop on the Shell's terminal, from its first prompt on, with the server's /tmp (one
// memory folder that every terminal session shares, as the logins of one user share a system's
// /tmp: TRAMP has a process on one connection write a file there that it reads on another); then
// closes the Shell. The result is the status of the last command (the shell's exit status). A
// session that runs out of memory all the same ends with a message; the server goes on.
int RunFileModeLoop(Shell& shell, FileTree& tree, SessionBounds bounds = {});

}  // namespace mfs
