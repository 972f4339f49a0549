// Pipelines as cooperating threads: every stage but the last runs on a thread of its own, and
// the bytes between two stages cross a bounded pipe. The stages of a session hand one run token
// between them, so that only one of them evaluates at any time: the tree, the terminal and the
// session's budget see one thread at a time, as they do without pipelines, and a stage gives
// the token up only where it waits for its pipe (full, or empty) or for the stages it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "builtins/builtins.h"

namespace mfs::script {

// What may wait between two stages of a pipeline.
inline constexpr size_t kStagePipeBytes = 256 * 1024;
// The most stage threads one session runs at once; past them a pipeline fails to start.
inline constexpr size_t kMaxSessionStages = 64;

// The run token of one session.
class RunToken {
 public:
  // Holds the token on this thread for its scope; on a thread that holds it already (a pipeline
  // inside a stage), nothing more.
  class Hold {
   public:
    explicit Hold(RunToken& token);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::unique_lock<std::mutex> lock_;
    std::unique_lock<std::mutex>* outer_;
  };

  // Gives the token up until `ready()` holds (asked with the token held) and takes it back.
  // Only on a thread that holds it.
  void WaitUntil(const std::function<bool()>& ready);
  // What a waiting thread asks may have changed.
  void Changed() { changed_.notify_all(); }
  // Whether the calling thread holds the token.
  bool HeldHere() const;
  // Gives the token up for `duration`, or until `stopped()` holds (asked every few
  // milliseconds); false then. Only on a thread that holds it: a sleeping stage lets the other
  // stages of its pipeline run.
  bool SleepFor(std::chrono::nanoseconds duration, const std::function<bool()>& stopped);

 private:
  friend class StageThreads;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t stages_ = 0;  // the stage threads of the session that run, guarded by the token
};

// The bounded pipe between two stages. The writer waits while it is full, the reader while it
// is empty; writing fails once the reader has gone (a broken pipe), reading ends at ErrEOF()
// once the writer has gone and the bytes before are read.
class StagePipe {
 public:
  explicit StagePipe(RunToken& token, size_t capacity = kStagePipeBytes);

  Output& WriteEnd() { return writeEnd_; }
  Reader& ReadEnd() { return readEnd_; }
  void CloseWriter();
  void CloseReader();
  bool ReaderGone() const { return readerGone_; }

 private:
  class WriteEndOf final : public Output {
   public:
    explicit WriteEndOf(StagePipe& pipe) : pipe_(pipe) {}
    Status Write(std::string_view bytes) override { return pipe_.Put(bytes); }

   private:
    StagePipe& pipe_;
  };
  class ReadEndOf final : public Reader {
   public:
    explicit ReadEndOf(StagePipe& pipe) : pipe_(pipe) {}
    Result<size_t> Read(std::span<char> buffer) override { return pipe_.Take(buffer); }

   private:
    StagePipe& pipe_;
  };

  Status Put(std::string_view bytes);
  Result<size_t> Take(std::span<char> buffer);
  size_t Buffered() const { return buffer_.size() - start_; }

  RunToken& token_;
  const size_t capacity_;
  std::string buffer_;  // the bytes waiting are buffer_[start_, end)
  size_t start_ = 0;
  bool writerGone_ = false;
  bool readerGone_ = false;
  WriteEndOf writeEnd_{*this};
  ReadEndOf readEnd_{*this};
};

// The threads of a pipeline's stages. The destructor waits, with the token given up, until
// every stage has ended, and joins them.
class StageThreads {
 public:
  explicit StageThreads(RunToken& token) : token_(token) {}
  ~StageThreads();
  StageThreads(const StageThreads&) = delete;
  StageThreads& operator=(const StageThreads&) = delete;

  // Runs `stage` on a thread of its own that holds the token while it runs. Only on a thread
  // that holds the token; an error when no thread can be started, or when the session runs
  // kMaxSessionStages of them already.
  Status Start(std::function<void()> stage);

 private:
  RunToken& token_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;  // guarded by the token
};

}  // namespace mfs::script
