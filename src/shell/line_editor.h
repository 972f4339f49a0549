// Line editing for a person at the terminal: the keys of one command line in, the bytes that
// redraw it out. It is a pure state machine (no terminal, no clock): the terminal's reader feeds
// it what each read returned and writes the screen bytes it gives back.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mfs {

// The names Tab may put in place of `word` (the unquoted text before the cursor): whole words
// such as "ls" or "docs/notes.txt", a folder's with its "/". `commandPosition`: the word is the
// command's name.
using Completer =
    std::function<std::vector<std::string>(std::string_view word, bool commandPosition)>;

// What clears a terminal's screen and puts the cursor at its top left (as `clear` writes it for
// an xterm).
inline constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

class LineEditor {
 public:
  enum class Outcome {
    kLine,       // Enter: the line is done
    kInterrupt,  // Ctrl-C: the line is dropped
    kEnd,        // Ctrl-D on an empty line: no more input
  };
  struct Finished {
    Outcome outcome;
    std::string line;  // kLine only, without its line end
  };

  explicit LineEditor(Completer completer = {}) : completer_(std::move(completer)) {}

  // The next line begins after `prompt` (already on the screen; redrawn after a listing). The
  // result shows again what was typed ahead of the prompt, if anything.
  std::string Start(std::string prompt);
  // The bytes of one read from the terminal; the result is what to write to the screen. Lines
  // it completes are queued for Take. A read that holds a line end and anything else did not come
  // from a key pressed (a paste, or a program typing): it is taken as text, every byte as it is,
  // and echoed unchanged, as the terminal itself would echo it.
  std::string Feed(std::string_view bytes);
  // The oldest finished line, interruption or end; false when there is none.
  bool Take(Finished& finished);
  // Whether the oldest finished entry is a line (Enter), which Take would hand out next.
  bool LineWaiting() const {
    return !finished_.empty() && finished_.front().outcome == Outcome::kLine;
  }
  // This session's lines, oldest first (blank lines and repeats left out).
  const std::vector<std::string>& History() const { return history_; }

 private:
  using Action = void (LineEditor::*)(std::string& screen);
  struct Key {
    std::string_view bytes;
    Action action;
  };
  static const Key kControlKeys[];
  static const Key kEscapeKeys[];

  void FeedKey(char byte, std::string& screen);
  void FeedEscape(char byte, std::string& screen);
  void Literal(std::string_view bytes, std::string& screen);
  void Run(Action action, std::string& screen);

  // Edits and their screen updates.
  void Insert(std::string_view text, std::string& screen);
  void Erase(size_t from, size_t to, std::string& screen);
  void MoveTo(size_t position, std::string& screen);
  void Replace(std::string text, std::string& screen);
  void Finish(Outcome outcome, std::string& screen);

  // The keys.
  void Left(std::string& screen);
  void Right(std::string& screen);
  void Home(std::string& screen);
  void End(std::string& screen);
  void Backspace(std::string& screen);
  void Delete(std::string& screen);
  void KillToEnd(std::string& screen);
  void KillToStart(std::string& screen);
  void KillWord(std::string& screen);
  void Previous(std::string& screen);
  void Next(std::string& screen);
  void Complete(std::string& screen);
  void Enter(std::string& screen);
  void Interrupt(std::string& screen);
  void EndOrDelete(std::string& screen);
  void ClearScreen(std::string& screen);

  size_t PreviousCharacter(size_t position) const;
  size_t NextCharacter(size_t position) const;
  void ListCandidates(const std::vector<std::string>& candidates, std::string& screen);

  Completer completer_;
  std::string prompt_;
  std::string line_;
  size_t cursor_ = 0;   // a byte offset into line_, always at a character's first byte
  std::string escape_;  // an escape sequence read so far
  bool lastWasTab_ = false;
  // What Tab found for the line as it stands, kept for the rest of one read.
  struct Completion {
    std::string line;
    size_t cursor = 0;
    std::vector<std::string> candidates;
  };
  std::optional<Completion> completion_;
  bool listed_ = false;  // the candidates were listed in this read
  std::vector<std::string> history_;
  size_t historyBytes_ = 0;
  size_t browsing_ = 0;    // the history entry shown; history_.size() for the line being typed
  std::string typedLine_;  // the line being typed, kept while browsing
  std::deque<Finished> finished_;
};

}  // namespace mfs
