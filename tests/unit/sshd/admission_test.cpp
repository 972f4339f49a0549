// The login places: as many clients at once as there are places, a later one waits for a place
// to be freed, and a bounded wait gives up when none is.
#include "sshd/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace mfs {
namespace {

using std::chrono::milliseconds;

TEST(LoginSlotTest, ServesAsManyAsItHasPlacesAndThenWaits) {
  LoginSlot slot(3);
  EXPECT_TRUE(slot.TryTake());
  EXPECT_TRUE(slot.TryTake());
  EXPECT_TRUE(slot.TakeWithin(milliseconds(0)));
  EXPECT_FALSE(slot.TryTake());
  EXPECT_FALSE(slot.TakeWithin(milliseconds(20)));  // no place frees: it gives up

  auto waiter =
      std::async(std::launch::async, [&slot] { return slot.TakeWithin(std::chrono::minutes(5)); });
  slot.Release();
  EXPECT_TRUE(waiter.get());  // the freed place goes to the one waiting
  EXPECT_FALSE(slot.TryTake());

  auto unbounded = std::async(std::launch::async, [&slot] { slot.Take(); });
  slot.Release();
  unbounded.get();
  EXPECT_FALSE(slot.TryTake());
}

TEST(LoginSlotTest, TheDefaultIsOneAtATime) {
  LoginSlot slot;
  EXPECT_EQ(slot.Capacity(), 1u);
  EXPECT_TRUE(slot.TryTake());
  EXPECT_FALSE(slot.TryTake());
  slot.Release();
  EXPECT_TRUE(slot.TryTake());
}

}  // namespace
}  // namespace mfs
