// The group's flushes: due a while after the first change, at once when asked or when the
// daemon's limit of unflushed changes comes near, never while a change is being made, and tried
// again after a failure.
#include "filetree/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mfs {
namespace {

using std::chrono::milliseconds;

// A flush call that counts, fails while told to, and says when it ran.
struct Flushes {
  std::mutex mutex;
  std::condition_variable ran;
  int done = 0;
  int failing = 0;
  bool inChange = false;
  bool metAChange = false;

  GroupCommit::FlushCall Call() {
    return [this]() -> Status {
      std::lock_guard lock(mutex);
      metAChange = metAChange || inChange;
      ran.notify_all();
      if (failing > 0) {
        --failing;
        return Fail("refused");
      }
      ++done;
      return {};
    };
  }
  void WaitFor(int count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(30), [&] { return done >= count; }));
  }
  int Done() {
    std::lock_guard lock(mutex);
    return done;
  }
};

Status Change(Flushes& flushes) {
  {
    std::lock_guard lock(flushes.mutex);
    flushes.inChange = true;
  }
  std::lock_guard lock(flushes.mutex);
  flushes.inChange = false;
  return {};
}

TEST(GroupCommitTest, SyncFlushesOnceForEveryChangeBeforeIt) {
  Flushes flushes;
  GroupCommit commits(flushes.Call(), std::chrono::hours(1));
  EXPECT_TRUE(commits.Sync());
  EXPECT_EQ(flushes.Done(), 0);  // nothing changed
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(commits.Changing([&] { return Change(flushes); }));
  }
  EXPECT_EQ(commits.Unflushed(), 3u);
  EXPECT_TRUE(commits.Sync());
  EXPECT_EQ(flushes.Done(), 1);
  EXPECT_EQ(commits.Unflushed(), 0u);
}

TEST(GroupCommitTest, AChangeIsFlushedWithinTheDelayUnasked) {
  Flushes flushes;
  GroupCommit commits(flushes.Call(), milliseconds(5));
  ASSERT_TRUE(commits.Changing([&] { return Change(flushes); }));
  flushes.WaitFor(1);
  ASSERT_TRUE(commits.Changing([&] { return Change(flushes); }));
  flushes.WaitFor(2);
  EXPECT_FALSE(flushes.metAChange);
}

TEST(GroupCommitTest, TheLimitFlushesInTheChangeThatReachesIt) {
  Flushes flushes;
  GroupCommit commits(flushes.Call(), std::chrono::hours(1), 4);
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(commits.Changing([&] { return Change(flushes); }));
  }
  EXPECT_EQ(flushes.Done(), 2);
  EXPECT_EQ(commits.Unflushed(), 1u);
}

TEST(GroupCommitTest, AFailedFlushKeepsTheChangesForTheNext) {
  Flushes flushes;
  flushes.failing = 2;
  GroupCommit commits(flushes.Call(), std::chrono::hours(1));
  ASSERT_TRUE(commits.Changing([&] { return Change(flushes); }));
  Status failed = commits.Sync();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("refused"), std::string::npos);
  EXPECT_EQ(commits.Unflushed(), 1u);
  {
    // The flushing thread tries again unasked.
    GroupCommit retrying(flushes.Call(), milliseconds(5));
    ASSERT_TRUE(retrying.Changing([&] { return Change(flushes); }));
    flushes.WaitFor(1);
  }
  EXPECT_TRUE(commits.Sync());
  EXPECT_EQ(flushes.Done(), 2);
}

TEST(GroupCommitTest, TheEndFlushesWhatIsLeft) {
  Flushes flushes;
  {
    GroupCommit commits(flushes.Call(), std::chrono::hours(1));
    ASSERT_TRUE(commits.Changing([&] { return Change(flushes); }));
  }
  EXPECT_EQ(flushes.Done(), 1);
}

}  // namespace
}  // namespace mfs
