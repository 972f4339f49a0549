/*
 * Holds a session back, for a bounded time, while sessions that took input before it are still
 * busy. Each InputTurn joins one process-wide set; Took stamps it from a shared counter, Waiting
 * clears the stamp, and AwaitEarlierInput blocks on lower stamps. A thread finds its turn through
 * a thread-local pointer, which LentInputTurn swaps for its own lifetime.
 */
#include "base/input_order.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>

namespace mfs {
namespace {

struct Order {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<InputTurn*> turns;
  uint64_t taken = 0;  // how many times input was taken, by all sessions
};

Order& TheOrder() {
  static Order order;
  return order;
}

thread_local InputTurn* current = nullptr;

}  // namespace

InputTurn::InputTurn() : outer_(current) {
  Order& order = TheOrder();
  const std::lock_guard lock(order.mutex);
  order.turns.insert(this);
  current = this;
}

InputTurn::~InputTurn() {
  Order& order = TheOrder();
  {
    const std::lock_guard lock(order.mutex);
    order.turns.erase(this);
  }
  // A waiter may be held up by this very turn, so its removal must wake them.
  order.changed.notify_all();
  current = outer_;
}

void InputTurn::Waiting() {
  Order& order = TheOrder();
  {
    const std::lock_guard lock(order.mutex);
    busySince_ = 0;
  }
  order.changed.notify_all();
}

void InputTurn::Took() {
  Order& order = TheOrder();
  const std::lock_guard lock(order.mutex);
  // Further input before the next Waiting keeps the first number and time, so the bound is not
  // extended.
  if (busySince_ == 0) {
    busySince_ = ++order.taken;
    busyAt_ = std::chrono::steady_clock::now();
  }
}

InputTurn* InputTurn::Current() {
  return current;
}

LentInputTurn::LentInputTurn(InputTurn* turn) : outer_(current) {
  current = turn;
}

LentInputTurn::~LentInputTurn() {
  current = outer_;
}

void AwaitEarlierInput() {
  InputTurn* const mine = current;
  if (mine == nullptr) {
    return;
  }
  Order& order = TheOrder();
  std::unique_lock lock(order.mutex);
  // Without a stamp, this turn ranks behind every stamped one.
  const uint64_t since =
      mine->busySince_ != 0 ? mine->busySince_ : std::numeric_limits<uint64_t>::max();
  // The sessions ahead, and when the last of them stops being waited for.
  const auto ahead = [&](const InputTurn* turn, std::chrono::steady_clock::time_point at) {
    // With stamps 3, 5 and 7, turn 5 waits for 3 alone, so two stamped turns never wait for each
    // other.
    return turn != mine && turn->busySince_ != 0 && turn->busySince_ < since &&
           at < turn->busyAt_ + kInputOrderBound;
  };
  const auto now = std::chrono::steady_clock::now();
  auto until = now;
  for (const InputTurn* turn : order.turns) {
    if (ahead(turn, now)) {
      until = std::max(until, turn->busyAt_ + kInputOrderBound);
    }
  }
  // The deadline is fixed beforehand: input taken meanwhile cannot prolong the wait.
  order.changed.wait_until(lock, until, [&] {
    const auto later = std::chrono::steady_clock::now();
    return std::ranges::none_of(order.turns,
                                [&](const InputTurn* turn) { return ahead(turn, later); });
  });
}

}  // namespace mfs
