// The pair of curl handles that one RPC call drives: an easy handle attached to a multi handle of
// its own. Making a pair costs a socket pair with four fcntl calls and the handles' buffers, so
// the pairs that a thread's finished calls leave behind wait, reset, for that thread's next call.
// Each multi handle keeps the connections of its finished calls open (HTTP keep-alive), so the
// thread's next call to the daemon need not connect again; a pair given up after a broken
// transfer closes its connections with it.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace mfs {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiCleanup {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

class Transfer {
 public:
  // One of this thread's idle pairs, or a new one; null when curl cannot make the handles.
  static std::unique_ptr<Transfer> Take();
  // Back to this thread's idle pairs when its transfer ran to a successful end (at most a few
  // are kept); cleaned up otherwise, so that no state of a broken transfer is carried over.
  static void Give(std::unique_ptr<Transfer> transfer, bool finishedCleanly);
  // Closes the pairs this thread keeps, and with them their connections.
  static void DropIdle();

  Transfer(MultiHandle multi, EasyHandle easy) : multi_(std::move(multi)), easy_(std::move(easy)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Detaches before either handle is cleaned up.
  ~Transfer() { Detach(); }

  CURL* easy() const { return easy_.get(); }
  CURLM* multi() const { return multi_.get(); }
  bool Attach();

 private:
  void Detach();

  MultiHandle multi_;
  EasyHandle easy_;
  bool attached_ = false;
};

}  // namespace mfs
