// StartUpload: the writer's bytes cross a bounded pipe to a thread of the upload's own that runs
// the tree's Write, so that a client's data goes on to the store while it is still arriving.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "filetree/filetree.h"
#include "filetree/rules.h"

namespace mfs {

namespace {

// How many bytes may wait between the writer and the store.
constexpr size_t kPipeCapacity = 1024 * 1024;

const Error& ErrUploadAborted() {
  static const Error aborted("upload abandoned before its end");
  return aborted;
}

// Both ends of the pipe. The writer blocks while it is full; the reader (the store's thread)
// blocks while it is empty. Either end giving up wakes the other.
class Pipe {
 public:
  Status Put(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    while (!bytes.empty()) {
      changed_.wait(lock, [&] { return readerDone_ || buffered_ < kPipeCapacity; });
      if (readerDone_) {
        return Fail(readerError_.value_or(Error("the store stopped reading the upload")));
      }
      const size_t n = std::min(bytes.size(), kPipeCapacity - buffered_);
      chunks_.emplace_back(bytes.substr(0, n));
      buffered_ += n;
      bytes.remove_prefix(n);
      changed_.notify_all();
    }
    return {};
  }

  // The writer's end: the stream ends there, or with `error` when the upload is abandoned.
  void Close(const Error* error) {
    std::lock_guard lock(mutex_);
    writerDone_ = true;
    if (error != nullptr) {
      writerError_.emplace(*error);
    }
    changed_.notify_all();
  }

  Result<size_t> Take(std::span<char> buffer) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !chunks_.empty() || writerDone_; });
    if (writerError_) {
      return Fail(*writerError_);
    }
    if (chunks_.empty()) {
      return Fail(ErrEOF());
    }
    std::string& front = chunks_.front();
    const size_t n = std::min(buffer.size(), front.size() - frontOffset_);
    std::memcpy(buffer.data(), front.data() + frontOffset_, n);
    frontOffset_ += n;
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
    buffered_ -= n;
    changed_.notify_all();
    return n;
  }

  // The reader's end: the store's Write has returned, with `error` when it failed.
  void ReaderFinished(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    readerDone_ = true;
    readerError_ = std::move(error);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  size_t frontOffset_ = 0;
  size_t buffered_ = 0;
  bool writerDone_ = false;
  std::optional<Error> writerError_;
  bool readerDone_ = false;
  std::optional<Error> readerError_;
};

class PipeReader final : public Reader {
 public:
  explicit PipeReader(Pipe& pipe) : pipe_(pipe) {}
  Result<size_t> Read(std::span<char> buffer) override { return pipe_.Take(buffer); }

 private:
  Pipe& pipe_;
};

class PipeUpload final : public Upload {
 public:
  PipeUpload(FileTree& tree, std::string target, const WriteOptions& options,
             std::optional<tree::SavePlan> plan)
      : tree_(tree), plan_(std::move(plan)), options_(options), reader_(pipe_) {
    worker_ = std::thread([this, target = std::move(target)] {
      Status written = tree_.Write(target, reader_, options_);
      result_ = written;
      pipe_.ReaderFinished(written ? std::nullopt : std::optional<Error>(written.error()));
    });
  }

  ~PipeUpload() override { Abort(); }

  Status Write(std::string_view bytes) override {
    if (ended_) {
      return Fail("write on an upload that has ended");
    }
    return pipe_.Put(bytes);
  }

  // The time goes in before the stream's end, which the tree reads it after (the pipe's lock
  // orders the two).
  Status Finish(std::optional<int64_t> mtime) override {
    if (ended_) {
      return Fail("upload finished twice");
    }
    if (mtime) {
      options_.mtime = mtime;
    }
    Status written = Join(nullptr);
    if (!written) {
      Discard();
      return written;
    }
    if (plan_) {
      return tree::CommitSave(tree_, *plan_);
    }
    return {};
  }

  void Abort() override {
    if (ended_) {
      return;
    }
    (void)Join(&ErrUploadAborted());
    Discard();
  }

 private:
  // The error comes as a pointer, not as an optional: g++ 12 at -O2 misreads the copy of an
  // empty optional<Error> as uninitialised.
  Status Join(const Error* error) {
    ended_ = true;
    pipe_.Close(error);
    worker_.join();
    return result_;
  }

  void Discard() {
    if (plan_) {
      tree::AbandonSave(tree_, *plan_);
    }
  }

  FileTree& tree_;
  std::optional<tree::SavePlan> plan_;
  WriteOptions options_;  // the worker's, but for a time that Finish may still give
  Pipe pipe_;
  PipeReader reader_;
  Status result_;
  bool ended_ = false;
  std::thread worker_;  // last: it starts once everything it uses is in place
};

}  // namespace

Result<std::unique_ptr<Upload>> StartUpload(FileTree& tree, std::string path,
                                            const WriteOptions& options, bool replace) {
  if (!replace) {
    return std::make_unique<PipeUpload>(tree, std::move(path), options, std::nullopt);
  }
  Result<tree::SavePlan> plan = tree::PlanSave(tree, path);
  if (!plan) {
    return Fail(plan.error());
  }
  return tree::StartSave(tree, std::move(*plan), options);
}

Result<std::unique_ptr<Upload>> tree::StartSave(FileTree& tree, SavePlan plan,
                                                const WriteOptions& options) {
  std::string temporary = plan.temporary;
  return std::make_unique<PipeUpload>(tree, std::move(temporary),
                                      WriteOptions{.mtime = options.mtime}, std::move(plan));
}

}  // namespace mfs
