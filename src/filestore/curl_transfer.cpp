#include "filestore/curl_transfer.h"

#include <vector>

namespace mfs {
namespace {

// A thread seldom has more than one call open at a time; a reader may keep a second.
constexpr size_t kIdleKept = 2;

std::vector<std::unique_ptr<Transfer>>& IdlePairs() {
  thread_local std::vector<std::unique_ptr<Transfer>> idle;
  return idle;
}

}  // namespace

std::unique_ptr<Transfer> Transfer::Take() {
  auto& idle = IdlePairs();
  if (!idle.empty()) {
    std::unique_ptr<Transfer> transfer = std::move(idle.back());
    idle.pop_back();
    return transfer;
  }
  MultiHandle multi(curl_multi_init());
  EasyHandle easy(curl_easy_init());
  if (!multi || !easy) {
    return nullptr;
  }
  return std::make_unique<Transfer>(std::move(multi), std::move(easy));
}

void Transfer::Give(std::unique_ptr<Transfer> transfer, bool finishedCleanly) {
  if (!transfer || !finishedCleanly) {
    return;
  }
  auto& idle = IdlePairs();
  if (idle.size() >= kIdleKept) {
    return;
  }
  transfer->Detach();
  // Every option back to curl's default: nothing of the last call (its buffers, callbacks,
  // headers) is reached again.
  curl_easy_reset(transfer->easy());
  idle.push_back(std::move(transfer));
}

void Transfer::DropIdle() {
  IdlePairs().clear();
}

bool Transfer::Attach() {
  attached_ = curl_multi_add_handle(multi_.get(), easy_.get()) == CURLM_OK;
  return attached_;
}

void Transfer::Detach() {
  if (attached_) {
    curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
  }
}

}  // namespace mfs
