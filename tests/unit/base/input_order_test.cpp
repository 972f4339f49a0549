// The order of the sessions' input: a look-up waits for a session that took input before its own
// until that session waits again.
#include "base/input_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace mfs {
namespace {

// A session on a thread of its own that has taken input and stays busy until told to wait.
class BusySession {
 public:
  BusySession() {
    thread_ = std::thread([this] {
      InputTurn turn;
      turn.Took();
      took_.set_value();
      release_.get_future().wait();
      waitingSoon_ = true;
      turn.Waiting();
      done_.get_future().wait();
    });
    took_.get_future().wait();
  }
  ~BusySession() {
    done_.set_value();
    thread_.join();
  }
  void Release() { release_.set_value(); }
  bool WaitingSoon() const { return waitingSoon_; }

 private:
  std::promise<void> took_, release_, done_;
  std::atomic<bool> waitingSoon_ = false;
  std::thread thread_;
};

TEST(InputOrder, ALookUpWaitsForTheSessionsThatTookInputFirst) {
  BusySession first;
  std::promise<void> asking;
  auto lookUp = std::async(std::launch::async, [&] {
    InputTurn mine;
    mine.Took();
    asking.set_value();
    AwaitEarlierInput();
    return first.WaitingSoon();
  });
  // Released only once the look-up is on its way: without the wait, it would find it busy.
  asking.get_future().wait();
  first.Release();
  EXPECT_TRUE(lookUp.get());
}

}  // namespace
}  // namespace mfs
