#include "shell/line_editor.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace mfs {
namespace {

// A line longer than this takes no more keys (the terminal itself holds about 4 KiB).
constexpr size_t kMaxLineBytes = 64 * 1024;
// What the history keeps: the newest lines, at most this many and this many bytes.
constexpr size_t kMaxHistoryLines = 500;
constexpr size_t kMaxHistoryBytes = 1024 * 1024;
// An escape sequence longer than this is no key that the editor knows; it is dropped.
constexpr size_t kMaxEscapeBytes = 16;
// What one listing of Tab's candidates shows at most: a screenful of 80 columns; the rest is
// counted.
constexpr size_t kMaxListingBytes = 80 * 22;

constexpr std::string_view kBell = "\a";
constexpr std::string_view kClearToEnd = "\x1b[K";

bool IsContinuationByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

bool IsLineEnd(char byte) {
  return byte == '\n' || byte == '\r';
}

bool IsControl(char byte) {
  return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F;
}

// The screen columns of `text`: one per character (wide characters are not told apart).
size_t Columns(std::string_view text) {
  return static_cast<size_t>(
      std::ranges::count_if(text, [](char byte) { return !IsContinuationByte(byte); }));
}

std::string CursorBack(size_t columns) {
  return columns == 0 ? std::string() : "\x1b[" + std::to_string(columns) + "D";
}

// The characters that end a word on the command line, unless a backslash escapes them.
bool IsWordBreak(char byte) {
  return std::string_view(" \t;|&()<>`").contains(byte);
}

// A completed name as the shell must read it back: its special characters escaped.
std::string EscapeForShell(std::string_view text) {
  std::string escaped;
  for (const char byte : text) {
    if (std::string_view(" \t\n'\"\\$`;&|<>()*?[]#~!{}").contains(byte)) {
      escaped += '\\';
    }
    escaped += byte;
  }
  return escaped;
}

std::string CommonPrefix(const std::vector<std::string>& names) {
  std::string_view common = names.front();
  for (const std::string& name : names) {
    const auto [end, _] = std::ranges::mismatch(common, name);
    common = common.substr(0, static_cast<size_t>(end - common.begin()));
  }
  return std::string(common);
}

// How a candidate shows in a listing: its last path segment, a folder's with its "/".
std::string_view ShownName(std::string_view candidate) {
  const size_t cut = candidate.ends_with('/') ? candidate.size() - 1 : candidate.size();
  const size_t slash = candidate.substr(0, cut).rfind('/');
  return slash == std::string_view::npos ? candidate : candidate.substr(slash + 1);
}

}  // namespace

// The keys, by the byte or escape sequence a terminal sends for them.
const LineEditor::Key LineEditor::kControlKeys[] = {
    {"\x01", &LineEditor::Home},                                           // Ctrl-A
    {"\x02", &LineEditor::Left},                                           // Ctrl-B
    {"\x03", &LineEditor::Interrupt},                                      // Ctrl-C
    {"\x04", &LineEditor::EndOrDelete},                                    // Ctrl-D
    {"\x05", &LineEditor::End},                                            // Ctrl-E
    {"\x06", &LineEditor::Right},                                          // Ctrl-F
    {"\x08", &LineEditor::Backspace},                                      // Ctrl-H
    {"\x09", &LineEditor::Complete},                                       // Tab
    {"\x0A", &LineEditor::Enter},       {"\x0B", &LineEditor::KillToEnd},  // Ctrl-K
    {"\x0C", &LineEditor::ClearScreen},                                    // Ctrl-L
    {"\x0D", &LineEditor::Enter},       {"\x0E", &LineEditor::Next},       // Ctrl-N
    {"\x10", &LineEditor::Previous},                                       // Ctrl-P
    {"\x15", &LineEditor::KillToStart},                                    // Ctrl-U
    {"\x17", &LineEditor::KillWord},                                       // Ctrl-W
    {"\x7F", &LineEditor::Backspace},
};

const LineEditor::Key LineEditor::kEscapeKeys[] = {
    {"\x1b[A", &LineEditor::Previous}, {"\x1bOA", &LineEditor::Previous},
    {"\x1b[B", &LineEditor::Next},     {"\x1bOB", &LineEditor::Next},
    {"\x1b[C", &LineEditor::Right},    {"\x1bOC", &LineEditor::Right},
    {"\x1b[D", &LineEditor::Left},     {"\x1bOD", &LineEditor::Left},
    {"\x1b[H", &LineEditor::Home},     {"\x1bOH", &LineEditor::Home},
    {"\x1b[1~", &LineEditor::Home},    {"\x1b[7~", &LineEditor::Home},
    {"\x1b[F", &LineEditor::End},      {"\x1bOF", &LineEditor::End},
    {"\x1b[4~", &LineEditor::End},     {"\x1b[8~", &LineEditor::End},
    {"\x1b[3~", &LineEditor::Delete},
};

std::string LineEditor::Start(std::string prompt) {
  prompt_ = std::move(prompt);
  lastWasTab_ = false;
  // Keys typed ahead of the prompt stay on the line, shown again after it.
  return line_ + CursorBack(Columns(std::string_view(line_).substr(cursor_)));
}

std::string LineEditor::Feed(std::string_view bytes) {
  std::string screen;
  // A read of many Tabs asks for the candidates once and lists them once.
  completion_.reset();
  listed_ = false;
  if (escape_.empty() && bytes.size() > 1 && std::ranges::any_of(bytes, IsLineEnd)) {
    Literal(bytes, screen);
    return screen;
  }
  size_t i = 0;
  while (i < bytes.size()) {
    if (!escape_.empty() || bytes[i] == '\x1b') {
      FeedEscape(bytes[i++], screen);
    } else if (IsControl(bytes[i])) {
      FeedKey(bytes[i++], screen);
    } else {
      const size_t end = static_cast<size_t>(
          std::find_if(bytes.begin() + static_cast<ptrdiff_t>(i), bytes.end(), IsControl) -
          bytes.begin());
      lastWasTab_ = false;
      Insert(bytes.substr(i, end - i), screen);
      i = end;
    }
  }
  completion_.reset();
  return screen;
}

bool LineEditor::Take(Finished& finished) {
  if (finished_.empty()) {
    return false;
  }
  finished = std::move(finished_.front());
  finished_.pop_front();
  return true;
}

void LineEditor::FeedKey(char byte, std::string& screen) {
  const auto* key = std::ranges::find(kControlKeys, std::string_view(&byte, 1), &Key::bytes);
  if (key != std::end(kControlKeys)) {
    Run(key->action, screen);
  }
}

// ESC '[' or 'O', then parameter bytes up to a final byte (@ to ~); ESC and anything else is a
// key with Alt, which the editor does not use.
void LineEditor::FeedEscape(char byte, std::string& screen) {
  escape_ += byte;
  if (escape_.size() == 1) {
    return;
  }
  if (escape_.size() == 2) {
    if (byte != '[' && byte != 'O') {
      escape_.clear();
    }
    return;
  }
  const auto final = static_cast<unsigned char>(byte);
  if (final >= 0x40 && final <= 0x7E) {
    const std::string sequence = std::exchange(escape_, {});
    const auto* key = std::ranges::find(kEscapeKeys, std::string_view(sequence), &Key::bytes);
    if (key != std::end(kEscapeKeys)) {
      Run(key->action, screen);
    }
  } else if (escape_.size() > kMaxEscapeBytes) {
    escape_.clear();
  }
}

void LineEditor::Literal(std::string_view bytes, std::string& screen) {
  lastWasTab_ = false;
  while (!bytes.empty()) {
    const size_t end = static_cast<size_t>(std::ranges::find_if(bytes, IsLineEnd) - bytes.begin());
    Insert(bytes.substr(0, end), screen);
    if (end == bytes.size()) {
      return;
    }
    Finish(Outcome::kLine, screen);
    bytes.remove_prefix(end + 1);
  }
}

void LineEditor::Run(Action action, std::string& screen) {
  const bool tab = action == &LineEditor::Complete;
  (this->*action)(screen);
  lastWasTab_ = tab;
}

// ---- Edits ----

void LineEditor::Insert(std::string_view text, std::string& screen) {
  if (text.empty()) {
    return;
  }
  if (line_.size() + text.size() > kMaxLineBytes) {
    screen += kBell;
    return;
  }
  line_.insert(cursor_, text);
  cursor_ += text.size();
  const std::string_view tail = std::string_view(line_).substr(cursor_);
  screen += text;
  screen += tail;
  screen += CursorBack(Columns(tail));
}

void LineEditor::Erase(size_t from, size_t to, std::string& screen) {
  if (from == to) {
    return;
  }
  MoveTo(from, screen);
  line_.erase(from, to - from);
  const std::string_view tail = std::string_view(line_).substr(cursor_);
  screen += tail;
  screen += kClearToEnd;
  screen += CursorBack(Columns(tail));
}

void LineEditor::MoveTo(size_t position, std::string& screen) {
  if (position < cursor_) {
    screen += CursorBack(Columns(std::string_view(line_).substr(position, cursor_ - position)));
  } else {
    screen += std::string_view(line_).substr(cursor_, position - cursor_);
  }
  cursor_ = position;
}

void LineEditor::Replace(std::string text, std::string& screen) {
  MoveTo(0, screen);
  line_ = std::move(text);
  cursor_ = line_.size();
  screen += line_;
  screen += kClearToEnd;
}

void LineEditor::Finish(Outcome outcome, std::string& screen) {
  MoveTo(line_.size(), screen);
  // Every outcome leaves the cursor on a line of its own: Ctrl-D's end too.
  screen += outcome == Outcome::kInterrupt ? "^C\n" : "\n";
  std::string line = std::exchange(line_, {});
  cursor_ = 0;
  typedLine_.clear();
  if (outcome == Outcome::kLine && line.find_first_not_of(" \t") != std::string::npos &&
      (history_.empty() || history_.back() != line)) {
    history_.push_back(line);
    historyBytes_ += line.size();
    while (history_.size() > kMaxHistoryLines || historyBytes_ > kMaxHistoryBytes) {
      historyBytes_ -= history_.front().size();
      history_.erase(history_.begin());
    }
  }
  browsing_ = history_.size();
  finished_.push_back({outcome, outcome == Outcome::kLine ? std::move(line) : std::string()});
}

// ---- The keys ----

void LineEditor::Left(std::string& screen) {
  MoveTo(PreviousCharacter(cursor_), screen);
}

void LineEditor::Right(std::string& screen) {
  MoveTo(NextCharacter(cursor_), screen);
}

void LineEditor::Home(std::string& screen) {
  MoveTo(0, screen);
}

void LineEditor::End(std::string& screen) {
  MoveTo(line_.size(), screen);
}

void LineEditor::Backspace(std::string& screen) {
  Erase(PreviousCharacter(cursor_), cursor_, screen);
}

void LineEditor::Delete(std::string& screen) {
  Erase(cursor_, NextCharacter(cursor_), screen);
}

void LineEditor::KillToEnd(std::string& screen) {
  Erase(cursor_, line_.size(), screen);
}

void LineEditor::KillToStart(std::string& screen) {
  Erase(0, cursor_, screen);
}

// The blanks before the cursor and the word before them, as far as the previous blank.
void LineEditor::KillWord(std::string& screen) {
  size_t start = cursor_;
  while (start > 0 && (line_[start - 1] == ' ' || line_[start - 1] == '\t')) {
    --start;
  }
  while (start > 0 && line_[start - 1] != ' ' && line_[start - 1] != '\t') {
    --start;
  }
  Erase(start, cursor_, screen);
}

void LineEditor::Previous(std::string& screen) {
  if (browsing_ == 0) {
    screen += kBell;
    return;
  }
  if (browsing_ == history_.size()) {
    typedLine_ = line_;
  }
  --browsing_;
  Replace(history_[browsing_], screen);
}

void LineEditor::Next(std::string& screen) {
  if (browsing_ >= history_.size()) {
    screen += kBell;
    return;
  }
  ++browsing_;
  Replace(browsing_ == history_.size() ? typedLine_ : history_[browsing_], screen);
}

// The word before the cursor is completed to what the candidates share: one candidate whole
// (a space after a file, none after a folder), several as far as they agree, and when they agree
// on nothing more, a second Tab lists them.
void LineEditor::Complete(std::string& screen) {
  size_t start = 0;
  for (size_t i = 0; i < cursor_; ++i) {
    if (line_[i] == '\\') {
      ++i;
    } else if (IsWordBreak(line_[i])) {
      start = i + 1;
    }
  }
  std::string word;
  for (size_t i = start; i < cursor_; ++i) {
    if (line_[i] == '\\' && i + 1 < cursor_) {
      ++i;
    }
    word += line_[i];
  }
  const size_t before = line_.find_last_not_of(" \t", start == 0 ? std::string::npos : start - 1);
  const bool commandPosition = start == 0 || before == std::string::npos ||
                               std::string_view(";|&(`").contains(line_[before]);
  if (!completion_ || completion_->line != line_ || completion_->cursor != cursor_) {
    completion_ =
        Completion{line_, cursor_,
                   completer_ ? completer_(word, commandPosition) : std::vector<std::string>{}};
  }
  const std::vector<std::string>& candidates = completion_->candidates;
  if (candidates.empty()) {
    screen += kBell;
    return;
  }
  const std::string common = CommonPrefix(candidates);
  if (common.size() > word.size() && common.starts_with(word)) {
    Insert(EscapeForShell(std::string_view(common).substr(word.size())), screen);
  }
  if (candidates.size() == 1) {
    if (!common.ends_with('/')) {
      Insert(" ", screen);
    }
  } else if (common.size() <= word.size()) {
    if (lastWasTab_) {
      ListCandidates(candidates, screen);
    } else {
      screen += kBell;
    }
  }
}

void LineEditor::Enter(std::string& screen) {
  Finish(Outcome::kLine, screen);
}

void LineEditor::Interrupt(std::string& screen) {
  Finish(Outcome::kInterrupt, screen);
}

// The screen is cleared and the prompt and line drawn again at its top, the cursor where it was.
void LineEditor::ClearScreen(std::string& screen) {
  screen += kClearScreen;
  screen += prompt_;
  screen += line_;
  screen += CursorBack(Columns(std::string_view(line_).substr(cursor_)));
}

void LineEditor::EndOrDelete(std::string& screen) {
  if (line_.empty()) {
    Finish(Outcome::kEnd, screen);
  } else {
    Delete(screen);
  }
}

size_t LineEditor::PreviousCharacter(size_t position) const {
  while (position > 0 && IsContinuationByte(line_[--position])) {
  }
  return position;
}

size_t LineEditor::NextCharacter(size_t position) const {
  if (position < line_.size()) {
    ++position;
  }
  while (position < line_.size() && IsContinuationByte(line_[position])) {
    ++position;
  }
  return position;
}

// The names on a line of their own below (a screenful of them, and how many more there are),
// then the prompt and the line again; once in a read.
void LineEditor::ListCandidates(const std::vector<std::string>& candidates, std::string& screen) {
  if (std::exchange(listed_, true)) {
    return;
  }
  const size_t cursor = cursor_;
  MoveTo(line_.size(), screen);
  screen += '\n';
  size_t shown = 0;
  for (size_t bytes = 0; shown < candidates.size(); ++shown) {
    const std::string name =
        std::string(shown == 0 ? "" : "  ") + std::string(ShownName(candidates[shown]));
    if (shown > 0 && bytes + name.size() > kMaxListingBytes) {
      break;
    }
    bytes += name.size();
    screen += name;
  }
  if (shown < candidates.size()) {
    screen += "\n(" + std::to_string(candidates.size() - shown) + " more)";
  }
  screen += '\n';
  screen += prompt_;
  screen += line_;
  screen += CursorBack(Columns(std::string_view(line_).substr(cursor)));
  cursor_ = cursor;
}

}  // namespace mfs
