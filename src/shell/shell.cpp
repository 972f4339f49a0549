#include "shell/shell.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/log.h"

namespace mfs {
namespace {

// ---- Error values ----

// The error of an end that was never opened.
Error InvalidArgument() {
  return Error::FromErrno("", EINVAL);
}

// ---- One end of the pair ----

// An end of the pseudo-terminal pair: absent, open on its descriptor, or closed for good. A closed
// end never touches a descriptor again, since its number may belong to something else by then.
class PtyEnd {
 public:
  PtyEnd() = default;
  PtyEnd(std::string name, int fd) : name_(std::move(name)), fd_(fd), state_(State::kOpen) {}
  ~PtyEnd() { CloseQuietly(); }
  PtyEnd(PtyEnd&& other) noexcept
      : name_(std::move(other.name_)),
        fd_(std::exchange(other.fd_, -1)),
        state_(std::exchange(other.state_, State::kAbsent)) {}
  PtyEnd& operator=(PtyEnd&& other) noexcept {
    if (this != &other) {
      CloseQuietly();
      name_ = std::move(other.name_);
      fd_ = std::exchange(other.fd_, -1);
      state_ = std::exchange(other.state_, State::kAbsent);
    }
    return *this;
  }
  PtyEnd(const PtyEnd&) = delete;
  PtyEnd& operator=(const PtyEnd&) = delete;

  bool IsAbsent() const { return state_ == State::kAbsent; }
  bool IsOpen() const { return state_ == State::kOpen; }
  int Descriptor() const { return IsOpen() ? fd_ : -1; }

  // No error while the end is open; otherwise the error that `op` on it reports.
  Status CheckOpen(std::string_view op) const {
    switch (state_) {
      case State::kOpen:
        return {};
      case State::kAbsent:
        return Fail(InvalidArgument());
      case State::kClosed:
        return Fail(Error::Wrap(Context(op), ErrFileClosed()));
    }
    return {};
  }

  Status Close() {
    if (auto open = CheckOpen("close"); !open) {
      return open;
    }
    state_ = State::kClosed;
    // On Linux the descriptor is released even when close reports EINTR.
    if (::close(std::exchange(fd_, -1)) < 0 && errno != EINTR) {
      return Fail(Error::FromErrno(Context("close"), errno));
    }
    return {};
  }

  // One read: the count, 0 when a non-blocking end has nothing now, ErrEOF at the end of input.
  Result<size_t> Read(std::span<char> buffer) {
    if (auto open = CheckOpen("read"); !open) {
      return Fail(open.error());
    }
    if (buffer.empty()) {
      return 0;
    }
    const ssize_t n = Retrying([&] { return ::read(fd_, buffer.data(), buffer.size()); });
    if (n == 0) {
      return Fail(ErrEOF());
    }
    return Counted(n, "read");
  }

  // One write: how many bytes the terminal took, 0 when a non-blocking end takes none now.
  Result<size_t> Write(std::span<const char> bytes) {
    if (auto open = CheckOpen("write"); !open) {
      return Fail(open.error());
    }
    if (bytes.empty()) {
      return 0;
    }
    return Counted(Retrying([&] { return ::write(fd_, bytes.data(), bytes.size()); }), "write");
  }

  // Writes every byte, waiting for the terminal as long as it takes.
  Result<size_t> WriteAll(std::string_view bytes) {
    if (auto open = CheckOpen("write"); !open) {
      return Fail(open.error());
    }
    size_t written = 0;
    while (written < bytes.size()) {
      const Result<size_t> n = Write(std::span(bytes.data() + written, bytes.size() - written));
      if (!n) {
        return Fail(n.error());
      }
      written += *n;
    }
    return written;
  }

  // A terminal request; on an end that is not open, EBADF without touching any descriptor.
  Status Request(unsigned long request, void* argument) {
    if (!IsOpen()) {
      return Fail(Error::FromErrno("", EBADF));
    }
    if (::ioctl(fd_, request, argument) < 0) {
      return Fail(Error::FromErrno("", errno));
    }
    return {};
  }

  Status SetNonBlocking() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
      return Fail(Error::FromErrno(Context("fcntl"), errno));
    }
    return {};
  }

 private:
  enum class State { kAbsent, kOpen, kClosed };

  std::string Context(std::string_view op) const {
    std::string context(op);
    context += ' ';
    context += name_;
    return context;
  }

  template <class Call>
  static ssize_t Retrying(Call call) {
    ssize_t n = 0;
    do {
      n = call();
    } while (n < 0 && errno == EINTR);
    return n;
  }

  Result<size_t> Counted(ssize_t n, std::string_view op) const {
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    return Fail(Error::FromErrno(Context(op), errno));
  }

  void CloseQuietly() {
    if (IsOpen()) {
      ::close(fd_);
    }
    fd_ = -1;
    state_ = State::kClosed;
  }

  std::string name_;
  int fd_ = -1;
  State state_ = State::kAbsent;
};

struct Pair {
  PtyEnd master;
  PtyEnd slave;
};

Result<int> OpenDevice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Error::FromErrno("open " + path, errno));
  }
  return fd;
}

// Opens a new pair: the master from /dev/ptmx, then the slave it names, unlocked. The master is
// made non-blocking for the event loop that polls it; the slave blocks.
Result<Pair> OpenPair() {
  const Result<int> masterFd = OpenDevice("/dev/ptmx");
  if (!masterFd) {
    return Fail(masterFd.error());
  }
  Pair pair{PtyEnd("ptm", *masterFd), PtyEnd()};
  unsigned int number = 0;
  if (auto asked = pair.master.Request(TIOCGPTN, &number); !asked) {
    return Fail(asked.error());
  }
  const std::string slavePath = "/dev/pts/" + std::to_string(number);
  // The grant step: asking for the number once more, which changes nothing on Linux.
  if (auto granted = pair.master.Request(TIOCGPTN, &number); !granted) {
    return Fail(granted.error());
  }
  int lock = 0;
  if (auto unlocked = pair.master.Request(TIOCSPTLCK, &lock); !unlocked) {
    return Fail(unlocked.error());
  }
  const Result<int> slaveFd = OpenDevice(slavePath);
  if (!slaveFd) {
    return Fail(slaveFd.error());
  }
  pair.slave = PtyEnd(slavePath, *slaveFd);
  if (auto nonBlocking = pair.master.SetNonBlocking(); !nonBlocking) {
    return Fail(nonBlocking.error());
  }
  return pair;
}

// ---- The reader's buffer ----

// The bytes read from the slave and not yet used. It outlives a single ReadCommand so that bytes
// after a command's end (several commands in one read, with canonical mode off) are kept.
class InputBuffer {
 public:
  std::string_view Pending() const { return {bytes_.data() + begin_, end_ - begin_}; }
  void Consume(size_t n) { begin_ += n; }
  // The free space after the pending bytes, which are moved to the front first.
  std::span<char> FreeSpace() {
    std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return {bytes_.data() + end_, bytes_.size() - end_};
  }
  void Added(size_t n) { end_ += n; }
  void Clear() { begin_ = end_ = 0; }

 private:
  std::array<char, 4096> bytes_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

// ---- UTF-8 ----

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `bytes` (not empty); 0 when the bytes
// cannot begin one; nullopt when they are a valid start that more bytes may complete.
std::optional<size_t> SequenceLength(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t first = byte(0);
  if (first < 0x80) {
    return 1;
  }
  size_t length = 0;
  // The range of the second byte, narrower after some first bytes (no overlong forms, no
  // surrogates, nothing above U+10FFFF); later bytes are 80..BF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    low = first == 0xE0 ? 0xA0 : 0x80;
    high = first == 0xED ? 0x9F : 0xBF;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    low = first == 0xF0 ? 0x90 : 0x80;
    high = first == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) {
      return std::nullopt;
    }
    if (byte(i) < low || byte(i) > high) {
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// ---- Words ----

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

Error ErrClosingQuote() {
  return Error("EOF found when expecting closing quote");
}
Error ErrAfterEscape() {
  return Error("EOF found after escape character");
}

// The marker as the end line must match it: single quotes at either end removed, any number.
std::string TrimSingleQuotes(std::string_view word) {
  const size_t first = word.find_first_not_of('\'');
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t last = word.find_last_not_of('\'');
  return std::string(word.substr(first, last - first + 1));
}

}  // namespace

const Error& ErrEmptyCommand() {
  static const Error empty("Empty command line");
  return empty;
}

const Error& ErrCommandTooLong() {
  static const Error tooLong("command longer than " + std::to_string(kMaxCommandBytes) +
                             " bytes, the session ends");
  return tooLong;
}

const Error& ErrFileClosed() {
  static const Error closed("file already closed");
  return closed;
}

// ---- The word splitter ----

Result<std::vector<std::string>> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (inWord) {
        words.push_back(std::exchange(word, {}));
        inWord = false;
      }
      ++i;
      continue;
    }
    if (!inWord && c == '#') {
      i = text.find('\n', i);  // The comment's line feed then ends it like any blank.
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        return Fail(ErrAfterEscape());
      }
      word += text[i + 1];
      i += 2;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return Fail(ErrClosingQuote());
      }
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) {
          return Fail(ErrClosingQuote());
        }
        if (text[i] == '"') {
          break;
        }
        if (text[i] == '\\') {
          if (++i >= text.size()) {
            return Fail(ErrAfterEscape());
          }
        }
        word += text[i];
      }
      ++i;
    } else {
      word += c;
      ++i;
    }
  }
  if (inWord) {
    words.push_back(std::move(word));
  }
  return words;
}

Result<Command> CommandFromText(std::string_view text) {
  Result<std::vector<std::string>> words = SplitWords(text);
  if (!words) {
    return Fail(words.error());
  }
  if (words->empty()) {
    return Fail(ErrEmptyCommand());
  }
  Command command{std::move(words->front()), {}};
  command.Arguments.assign(std::make_move_iterator(words->begin() + 1),
                           std::make_move_iterator(words->end()));
  return command;
}

// ---- The collector ----

size_t CommandCollector::Feed(std::string_view bytes) {
  size_t used = 0;
  while (!complete_ && used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    const std::optional<size_t> length = SequenceLength(rest);
    if (!length) {
      break;
    }
    if (*length == 0) {
      Add(kReplacementCharacter);
      used += 1;
    } else {
      Add(rest.substr(0, *length));
      used += *length;
    }
  }
  return used;
}

void CommandCollector::Add(std::string_view character) {
  if (insideHeredoc_) {
    AddInsideHeredoc(character);
  } else if (backslash_) {
    AddEscaped(character);
  } else {
    AddPlain(character);
  }
}

void CommandCollector::AddInsideHeredoc(std::string_view character) {
  currentLine_ += character;
  if (!heredocMarkerComplete_ && character == "<") {
    // "<<<" and the like: the marker line is read on as ordinary text.
    insideHeredoc_ = false;
    return;
  }
  if (character != "\n") {
    heredocCurrentWord_ += character;
    return;
  }
  if (heredocLinesLogged_ < kMaxLoggedHeredocLines) {
    Log("Heredoc current word: \"" + heredocCurrentWord_ + "\"");
  } else if (heredocLinesLogged_ == kMaxLoggedHeredocLines) {
    Log("Heredoc: further lines are not logged");
  }
  ++heredocLinesLogged_;
  if (heredocCurrentWord_ == heredocMarker_) {
    Log("exiting heredoc");
    complete_ = true;
    return;
  }
  if (!heredocMarkerComplete_) {
    Log("Encountered heredoc marker: " + heredocCurrentWord_);
    heredocMarker_ = TrimSingleQuotes(heredocCurrentWord_);
  }
  heredocMarkerComplete_ = true;
  heredocCurrentWord_.clear();
}

void CommandCollector::AddEscaped(std::string_view character) {
  backslash_ = false;
  if (character == "\n" && !insideDoubleQuote_) {
    currentLine_ += ' ';  // A continuation line: backslash and line feed become one blank.
    return;
  }
  currentLine_ += '\\';
  currentLine_ += character;
}

void CommandCollector::AddPlain(std::string_view character) {
  if (character == "\\") {
    backslash_ = true;  // Appended together with the character it escapes.
    return;
  }
  if (character == "\n" && !insideSingleQuote_ && !insideDoubleQuote_) {
    complete_ = true;
    return;
  }
  currentLine_ += character;
  if (character == "<") {
    // Any two "<" outside a here-document begin one at the second, adjacent or not.
    insideHeredoc_ = maybeHeredoc_;
    maybeHeredoc_ = !maybeHeredoc_;
  } else if (character == "\"") {
    insideDoubleQuote_ = !insideDoubleQuote_;
  } else if (character == "'") {
    insideSingleQuote_ = !insideSingleQuote_;
  }
}

// ---- The terminal ----

struct Shell::Impl {
  explicit Impl(std::string initialPrompt) : prompt(std::move(initialPrompt)) {}

  std::string prompt;
  // Guards the master and the recorded size: the event loop, Attach and the command loop's
  // terminal requests meet here, so a size is never lost and a closed number never used.
  mutable std::mutex masterMutex;
  PtyEnd master;
  std::optional<Winsize> winsize;
  // The command loop's end: read by ReadCommand, written by the output operations.
  PtyEnd slave;
  InputBuffer input;
};

Shell::Shell(std::string prompt) : impl_(std::make_unique<Impl>(std::move(prompt))) {}

Shell::~Shell() = default;

Status Shell::Attach() {
  Result<Pair> pair = OpenPair();
  if (!pair) {
    return Fail(pair.error());
  }
  {
    const std::lock_guard lock(impl_->masterMutex);
    if (!impl_->master.IsAbsent()) {
      return Fail(InvalidArgument());  // Attached before; the new pair is closed again.
    }
    impl_->master = std::move(pair->master);
    impl_->slave = std::move(pair->slave);
    if (impl_->winsize) {
      mfs::SetWinsize(impl_->master.Descriptor(), *impl_->winsize);
    }
  }
  return WritePrompt();
}

void Shell::SetWinsize(uint32_t width, uint32_t height) {
  const std::lock_guard lock(impl_->masterMutex);
  impl_->winsize = Winsize{.Height = static_cast<uint16_t>(height & 0xFFFFu),
                           .Width = static_cast<uint16_t>(width & 0xFFFFu),
                           .x = 0,
                           .y = 0};
  if (impl_->master.IsOpen()) {
    mfs::SetWinsize(impl_->master.Descriptor(), *impl_->winsize);
  }
}

std::pair<Status, Status> Shell::Close() {
  Status master = [&] {
    const std::lock_guard lock(impl_->masterMutex);
    return impl_->master.CheckOpen("close");
  }();
  Status slave = impl_->slave.Close();
  return {std::move(master), std::move(slave)};
}

Result<size_t> Shell::WriteOutput(std::string_view output) {
  return impl_->slave.WriteAll(output);
}

Result<size_t> Shell::WriteOutputString(const std::string& output) {
  return WriteOutput(output);
}

Status Shell::WritePrompt() {
  if (Result<size_t> written = WriteOutput(impl_->prompt); !written) {
    return Fail(written.error());
  }
  return {};
}

void Shell::SetPrompt(std::string prompt) {
  Log("Changing prompt to \"" + prompt + "\"");
  impl_->prompt = std::move(prompt);
}

const std::string& Shell::Prompt() const {
  return impl_->prompt;
}

Result<Command> Shell::ReadCommand() {
  CommandCollector collector;
  InputBuffer& input = impl_->input;
  while (true) {
    input.Consume(collector.Feed(input.Pending()));
    if (collector.Complete()) {
      return CommandFromText(collector.Text());
    }
    if (collector.Text().size() > kMaxCommandBytes) {
      input.Clear();
      return Fail(ErrCommandTooLong());
    }
    const Result<size_t> n = impl_->slave.Read(input.FreeSpace());
    if (!n) {
      input.Clear();  // At most an unfinished character of the dropped command.
      return Fail(n.error());
    }
    input.Added(*n);
  }
}

Result<size_t> Shell::ReadInput(std::span<char> buffer) {
  InputBuffer& input = impl_->input;
  const std::string_view pending = input.Pending();
  if (!pending.empty()) {
    const size_t n = std::min(pending.size(), buffer.size());
    std::memcpy(buffer.data(), pending.data(), n);
    input.Consume(n);
    return n;
  }
  return impl_->slave.Read(buffer);
}

int Shell::InputDescriptor() const {
  return impl_->slave.Descriptor();
}

int Shell::PtyDescriptor() const {
  const std::lock_guard lock(impl_->masterMutex);
  return impl_->master.Descriptor();
}

Result<size_t> Shell::ReadPty(std::span<char> buffer) {
  const std::lock_guard lock(impl_->masterMutex);
  return impl_->master.Read(buffer);
}

Result<size_t> Shell::WritePty(std::span<const char> bytes) {
  const std::lock_guard lock(impl_->masterMutex);
  return impl_->master.Write(bytes);
}

void Shell::ClosePty() {
  const std::lock_guard lock(impl_->masterMutex);
  (void)impl_->master.Close();
}

Status Shell::PtyRequest(unsigned long request, void* argument) {
  const std::lock_guard lock(impl_->masterMutex);
  return impl_->master.Request(request, argument);
}

// ---- Window size ----

static_assert(sizeof(Winsize) == sizeof(struct winsize));

void SetWinsize(int fd, const Winsize& winsize) {
  Log("window resize " + std::to_string(winsize.Width) + "x" + std::to_string(winsize.Height));
  Winsize request = winsize;
  (void)::ioctl(fd, TIOCSWINSZ, &request);
}

}  // namespace mfs
