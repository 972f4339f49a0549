#include "filetree/named_pipe.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/input_order.h"
#include "filetree/rules.h"

namespace mfs {
namespace {

// How often a waiting end asks its thread's stop: the stop's causes (a key, a signal from
// another session, a hang-up) wake no condition variable of the pipe's.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

thread_local PipeWaitStop* currentStop = nullptr;

}  // namespace

const Error& ErrBrokenPipe() {
  static const Error kind("Broken pipe");
  return kind;
}
const Error& ErrPipeWaitStopped() {
  static const Error kind("Interrupted system call");
  return kind;
}

PipeWaitStop::PipeWaitStop(std::function<bool()> stop)
    : stop_(std::move(stop)), outer_(std::exchange(currentStop, this)) {}

PipeWaitStop::~PipeWaitStop() {
  currentStop = outer_;
}

bool PipeWaitStop::Asked() {
  return currentStop == nullptr || currentStop->stop_();
}

bool PipeWaitStop::Stopping() {
  return currentStop != nullptr && currentStop->stop_();
}

class NamedPipe::ReadEnd final : public ReadCloser {
 public:
  explicit ReadEnd(std::shared_ptr<NamedPipe> pipe) : pipe_(std::move(pipe)) {}
  ~ReadEnd() override { (void)Close(); }
  Result<size_t> Read(std::span<char> buffer) override { return pipe_->Take(buffer); }
  Status Close() override {
    if (std::exchange(open_, false)) {
      pipe_->CloseReader();
    }
    return {};
  }

 private:
  std::shared_ptr<NamedPipe> pipe_;
  bool open_ = true;
};

class NamedPipe::WriteEnd final : public PipeWriter {
 public:
  explicit WriteEnd(std::shared_ptr<NamedPipe> pipe) : pipe_(std::move(pipe)) {}
  ~WriteEnd() override { pipe_->CloseWriter(); }
  Status Write(std::string_view bytes) override { return pipe_->Put(bytes); }

 private:
  std::shared_ptr<NamedPipe> pipe_;
};

bool NamedPipe::WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
  if (ready()) {
    return true;
  }
  // The session waits for another one: the sessions behind it need not wait for it
  // (base/input_order.h).
  InputTurn* const turn = InputTurn::Current();
  if (turn != nullptr) {
    turn->Waiting();
  }
  const struct TookAfter {
    InputTurn* turn;
    ~TookAfter() {
      if (turn != nullptr) {
        turn->Took();
      }
    }
  } tookAfter{turn};
  while (!ready()) {
    if (PipeWaitStop::Asked()) {
      return false;
    }
    changed_.wait_for(lock, kStopPoll);
  }
  return true;
}

Result<std::unique_ptr<ReadCloser>> NamedPipe::OpenReader() {
  std::unique_lock lock(mutex_);
  ++readers_;
  ++readersOpened_;
  changed_.notify_all();
  const size_t seen = writersOpened_;
  if (!WaitUntil(lock, [&] { return writers_ > 0 || writersOpened_ > seen; })) {
    --readers_;
    changed_.notify_all();
    return Fail(ErrPipeWaitStopped());
  }
  return std::make_unique<ReadEnd>(shared_from_this());
}

Result<std::unique_ptr<PipeWriter>> NamedPipe::OpenWriter() {
  std::unique_lock lock(mutex_);
  ++writers_;
  ++writersOpened_;
  changed_.notify_all();
  const size_t seen = readersOpened_;
  if (!WaitUntil(lock, [&] { return readers_ > 0 || readersOpened_ > seen; })) {
    --writers_;
    changed_.notify_all();
    return Fail(ErrPipeWaitStopped());
  }
  return std::make_unique<WriteEnd>(shared_from_this());
}

Result<size_t> NamedPipe::Take(std::span<char> buffer) {
  std::unique_lock lock(mutex_);
  if (!WaitUntil(lock, [&] { return !bytes_.empty() || writers_ == 0; })) {
    return Fail(ErrPipeWaitStopped());
  }
  if (bytes_.empty()) {
    return Fail(ErrEOF());
  }
  const size_t n = std::min(buffer.size(), bytes_.size());
  std::copy_n(bytes_.begin(), n, buffer.begin());
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  changed_.notify_all();
  return n;
}

Status NamedPipe::Put(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  while (!bytes.empty()) {
    if (!WaitUntil(lock, [&] { return readers_ == 0 || bytes_.size() < capacity_; })) {
      return Fail(ErrPipeWaitStopped());
    }
    if (readers_ == 0) {
      return Fail(ErrBrokenPipe());
    }
    const size_t n = std::min(bytes.size(), capacity_ - bytes_.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes.remove_prefix(n);
    changed_.notify_all();
  }
  return {};
}

void NamedPipe::CloseReader() {
  const std::lock_guard lock(mutex_);
  if (--readers_ == 0) {
    bytes_.clear();  // nobody is left to read them
  }
  changed_.notify_all();
}

void NamedPipe::CloseWriter() {
  const std::lock_guard lock(mutex_);
  --writers_;
  changed_.notify_all();
}

namespace {

class PipeHoldingTree final : public FileTree {
 public:
  explicit PipeHoldingTree(std::shared_ptr<FileTree> files) : files_(std::move(files)) {}

  Result<Entry> Stat(const std::string& path) override {
    Result<Entry> entry = files_->Stat(path);
    if (entry && Find(path)) {
      AsPipe(*entry);
    }
    return entry;
  }
  Result<std::vector<Entry>> List(const std::string& path) override {
    Result<std::vector<Entry>> entries = files_->List(path);
    if (entries) {
      const std::string prefix = path == "/" ? "/" : path + "/";
      for (Entry& entry : *entries) {
        if (Find(prefix + entry.Name)) {
          AsPipe(entry);
        }
      }
    }
    return entries;
  }
  Status MakeFolder(const std::string& path, bool parents) override {
    return files_->MakeFolder(path, parents);
  }
  Status Move(const std::string& from, const std::string& to) override {
    const std::lock_guard lock(mutex_);
    if (Status moved = files_->Move(from, to); !moved) {
      return moved;
    }
    DropAtOrBelow(to);
    std::vector<std::pair<std::string, std::shared_ptr<NamedPipe>>> carried;
    for (auto it = pipes_.begin(); it != pipes_.end();) {
      if (tree::IsAtOrBelow(it->first, from)) {
        carried.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
        it = pipes_.erase(it);
      } else {
        ++it;
      }
    }
    pipes_.insert(carried.begin(), carried.end());
    return {};
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return files_->MoveReplacesInOneStep(path);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    if (Find(from)) {
      return Fail(tree::PathError(from, ErrNotSupported()));
    }
    const std::lock_guard lock(mutex_);
    if (Status copied = files_->Copy(from, to); !copied) {
      return copied;
    }
    DropAtOrBelow(to);
    return {};
  }
  Status Remove(const std::string& path, bool recursive) override {
    const std::lock_guard lock(mutex_);
    if (Status removed = files_->Remove(path, recursive); !removed) {
      return removed;
    }
    DropAtOrBelow(path);
    return {};
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    return files_->Touch(path, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    return files_->Chmod(path, mode);
  }
  // An open of a pipe waits for its writer, outside every lock.
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    if (std::shared_ptr<NamedPipe> pipe = Find(path)) {
      return pipe->OpenReader();
    }
    return files_->Read(path, offset, count);
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    if (std::shared_ptr<NamedPipe> pipe = Find(path)) {
      return WriteInto(*pipe, contents);
    }
    return files_->Write(path, contents, options);
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    return files_->MakeLink(path, target);
  }
  Status Create(const std::string& path) override { return files_->Create(path); }
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    return files_->Store(path, contents);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return files_->Place(id, path, options);
  }
  Status MakePipe(const std::string& path) override {
    const std::lock_guard lock(mutex_);
    if (Status made = files_->Create(path); !made) {
      return made;
    }
    pipes_[path] = std::make_shared<NamedPipe>();
    return {};
  }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    if (std::shared_ptr<NamedPipe> pipe = Find(path)) {
      return pipe;
    }
    return Fail(tree::PathError(path, ErrNotSupported()));
  }

 private:
  static void AsPipe(Entry& entry) {
    entry.Kind = EntryKind::kPipe;
    entry.Size = 0;
  }

  std::shared_ptr<NamedPipe> Find(const std::string& path) {
    const std::lock_guard lock(mutex_);
    const auto found = pipes_.find(path);
    return found == pipes_.end() ? nullptr : found->second;
  }

  // With mutex_ held. Ends already open stay usable, as an unlinked pipe's do.
  void DropAtOrBelow(const std::string& path) {
    std::erase_if(pipes_,
                  [&path](const auto& pipe) { return tree::IsAtOrBelow(pipe.first, path); });
  }

  static Status WriteInto(NamedPipe& pipe, Reader& contents) {
    Result<std::unique_ptr<PipeWriter>> writer = pipe.OpenWriter();
    if (!writer) {
      return Fail(writer.error());
    }
    std::vector<char> buffer(16 * 1024);
    for (;;) {
      Result<size_t> n = contents.Read(buffer);
      if (!n) {
        return n.error().Is(ErrEOF()) ? Status{} : Fail(n.error());
      }
      if (Status put = (*writer)->Write(std::string_view(buffer.data(), *n)); !put) {
        return put;
      }
    }
  }

  std::shared_ptr<FileTree> files_;
  std::mutex mutex_;  // over pipes_, and the changes of names that carry pipes
  std::map<std::string, std::shared_ptr<NamedPipe>> pipes_;
};

}  // namespace

std::shared_ptr<FileTree> NewPipeHoldingTree(std::shared_ptr<FileTree> files) {
  return std::make_shared<PipeHoldingTree>(std::move(files));
}

}  // namespace mfs
