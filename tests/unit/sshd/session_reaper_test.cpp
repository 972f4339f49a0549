// The wake descriptor that the sessions' threads share with the event loop.
#include "sshd/session_reaper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>

namespace mfs {
namespace {

bool Readable(int fd) {
  pollfd woken{fd, POLLIN, 0};
  return ::poll(&woken, 1, 0) == 1 && (woken.revents & POLLIN) != 0;
}

void Wake(int fd) {
  const uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

// The loop takes its wakes, lets the sessions settle (a thread wakes it meanwhile), then reaps:
// that last wake must still make the next poll return, or the thread waits on a full queue for
// ever while the loop sleeps.
TEST(SessionReaperTest, AWakeAfterTheLoopTookItsWakesOutlivesTheReaping) {
  SessionReaper reaper;
  Wake(reaper.WakeFd());
  reaper.TakeWakes();
  EXPECT_FALSE(Readable(reaper.WakeFd()));
  Wake(reaper.WakeFd());
  reaper.ReapFinished();
  EXPECT_TRUE(Readable(reaper.WakeFd()));
  reaper.TakeWakes();
  EXPECT_FALSE(Readable(reaper.WakeFd()));
}

}  // namespace
}  // namespace mfs
