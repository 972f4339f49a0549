#include "script/stages.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/input_order.h"
#include "base/log_rate.h"
#include "filetree/lock_links.h"

namespace mfs::script {
namespace {

// The token's lock that this thread holds, if any.
thread_local std::unique_lock<std::mutex>* tHeld = nullptr;

}  // namespace

RunToken::Hold::Hold(RunToken& token) : outer_(tHeld) {
  if (tHeld != nullptr && tHeld->mutex() == &token.mutex_) {
    return;
  }
  lock_ = std::unique_lock(token.mutex_);
  tHeld = &lock_;
}

RunToken::Hold::~Hold() {
  tHeld = outer_;
}

void RunToken::WaitUntil(const std::function<bool()>& ready) {
  changed_.wait(*tHeld, ready);
}

bool RunToken::HeldHere() const {
  return tHeld != nullptr && tHeld->mutex() == &mutex_;
}

bool RunToken::SleepFor(std::chrono::nanoseconds duration, const std::function<bool()>& stopped) {
  // How often a sleeping stage asks whether it is to stop: a signal or a hang-up wakes no one.
  constexpr std::chrono::milliseconds kStopPoll{20};
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (stopped()) {
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      return true;
    }
    changed_.wait_for(*tHeld, std::min<std::chrono::nanoseconds>(end - now, kStopPoll));
  }
}

StagePipe::StagePipe(RunToken& token, size_t capacity) : token_(token), capacity_(capacity) {}

Status StagePipe::Put(std::string_view bytes) {
  while (!bytes.empty()) {
    token_.WaitUntil([&] { return readerGone_ || Buffered() < capacity_; });
    if (readerGone_) {
      return Fail("Broken pipe");
    }
    if (start_ > 0 && start_ >= Buffered()) {  // moves no more than has been read
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const size_t n = std::min(bytes.size(), capacity_ - Buffered());
    buffer_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    token_.Changed();
  }
  return {};
}

Result<size_t> StagePipe::Take(std::span<char> buffer) {
  token_.WaitUntil([&] { return writerGone_ || Buffered() > 0; });
  if (Buffered() == 0) {
    return Fail(ErrEOF());
  }
  const size_t n = std::min(buffer.size(), Buffered());
  std::memcpy(buffer.data(), buffer_.data() + start_, n);
  start_ += n;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  token_.Changed();
  return n;
}

void StagePipe::CloseWriter() {
  writerGone_ = true;
  token_.Changed();
}

void StagePipe::CloseReader() {
  readerGone_ = true;
  buffer_ = std::string();
  start_ = 0;
  token_.Changed();
}

StageThreads::~StageThreads() {
  token_.WaitUntil([&] { return running_ == 0; });
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

Status StageThreads::Start(std::function<void()> stage) {
  if (token_.stages_ >= kMaxSessionStages) {
    return Fail("cannot start a pipeline stage: Resource temporarily unavailable");
  }
  ++running_;
  ++token_.stages_;
  try {
    threads_.emplace_back([this, stage = std::move(stage), turn = InputTurn::Current(),
                           owner = LockLinkOwner::Current(), rate = LogRateScope::Current()] {
      {
        const LentInputTurn lent(turn);
        const LogRateScope logRate(rate);
        const LockLinkOwner::Lent lentOwner(owner);
        RunToken::Hold hold(token_);
        stage();
        --running_;
        --token_.stages_;
        token_.Changed();
      }
    });
  } catch (const std::system_error& error) {
    --running_;
    --token_.stages_;
    return Fail(std::string("cannot start a pipeline stage: ") + error.what());
  }
  return {};
}

}  // namespace mfs::script
