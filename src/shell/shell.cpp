#include "shell/shell.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "shell/pty_end.h"

namespace mfs {
namespace {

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

}  // namespace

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
  Interruption interruption;
};

Shell::Shell(std::string prompt) : impl_(std::make_unique<Impl>(std::move(prompt))) {}

Shell::~Shell() = default;

Status Shell::Attach(bool withPrompt) {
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
  return withPrompt ? WritePrompt() : Status();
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

Result<size_t> Shell::InputWaiting() {
  int waiting = 0;
  if (auto asked = impl_->slave.Request(TIOCINQ, &waiting); !asked) {
    return Fail(asked.error());
  }
  return impl_->input.Pending().size() + static_cast<size_t>(waiting);
}

bool Shell::InputReady() const {
  pollfd ready{impl_->slave.Descriptor(), POLLIN, 0};
  return !impl_->input.Pending().empty() || (ready.fd >= 0 && ::poll(&ready, 1, 0) == 1);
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
  if (impl_->interruption.Armed()) {
    // The bytes before the key go first; the key itself, when it stops the command, is used up.
    const size_t key = static_cast<size_t>(std::ranges::find(bytes, kInterruptKey) - bytes.begin());
    if (key > 0 && key < bytes.size()) {
      return impl_->master.Write(bytes.first(key));
    }
    if (key == 0 && impl_->interruption.Interrupt()) {
      if (auto open = impl_->master.CheckOpen("write"); !open) {
        return Fail(open.error());
      }
      return size_t{1};
    }
  }
  return impl_->master.Write(bytes);
}

void Shell::ClosePty() {
  const std::lock_guard lock(impl_->masterMutex);
  (void)impl_->master.Close();
}

Interruption& Shell::Interrupts() {
  return impl_->interruption;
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
