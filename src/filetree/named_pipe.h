// Named pipes (FIFOs) in the memory folder: a name that sessions open at two ends. Opening one
// end waits for the other, the bytes cross a bounded buffer, the reader sees the end once the
// last writer has closed, and a writer whose readers have all gone gets a broken pipe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "filestore/filestore.h"
#include "filetree/filetree.h"

namespace mfs {

// What may wait in one pipe, as in a kernel's pipe buffer.
inline constexpr size_t kNamedPipeBytes = 64 * 1024;

// What a write fails with once no reader is left (EPIPE).
const Error& ErrBrokenPipe();
// What a wait in a pipe fails with when its thread's stop ended it (EINTR).
const Error& ErrPipeWaitStopped();

// Whatever waits in a pipe on this thread (an open, a full or an empty buffer) gives up with
// ErrPipeWaitStopped() once `stop` holds: Ctrl-C, a signal, the session's end. The innermost scope
// on a thread decides. A thread without one (SFTP's, scp's) never waits: nothing could wake it
// when the other end never comes.
class PipeWaitStop {
 public:
  explicit PipeWaitStop(std::function<bool()> stop);
  ~PipeWaitStop();
  PipeWaitStop(const PipeWaitStop&) = delete;
  PipeWaitStop& operator=(const PipeWaitStop&) = delete;
  static bool Asked();
  // Whether this thread's innermost scope asks its work to stop; false on a thread without one.
  static bool Stopping();

 private:
  std::function<bool()> stop_;
  PipeWaitStop* outer_;
};

class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  // Waits while the buffer is full; ErrBrokenPipe() once no reader is left.
  virtual Status Write(std::string_view bytes) = 0;
};

class NamedPipe : public std::enable_shared_from_this<NamedPipe> {
 public:
  explicit NamedPipe(size_t capacity = kNamedPipeBytes) : capacity_(capacity) {}

  // Each waits until the other end is opened too (or was, since this open began); the end
  // closes when the result is dropped.
  Result<std::unique_ptr<ReadCloser>> OpenReader();
  Result<std::unique_ptr<PipeWriter>> OpenWriter();

 private:
  class ReadEnd;
  class WriteEnd;

  // Waits on `changed_` until `ready()`; false when the thread's stop came first.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  Result<size_t> Take(std::span<char> buffer);
  Status Put(std::string_view bytes);
  void CloseReader();
  void CloseWriter();

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<char> bytes_;
  size_t readers_ = 0, writers_ = 0;
  // How many ends were ever opened: an open that began before the other end came and went
  // still goes ahead, as it would have when woken in time.
  size_t readersOpened_ = 0, writersOpened_ = 0;
};

// `files` (a memory tree) with named pipes: MakePipe keeps an empty file as the pipe's name,
// which Stat and List show as a FIFO; Read and Write of it open its ends; Remove and Move carry
// the pipe with its name. Sessions that share the memory share the result.
std::shared_ptr<FileTree> NewPipeHoldingTree(std::shared_ptr<FileTree> files);

}  // namespace mfs
