#include "base/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace mfs {
namespace {

// First of all, while nothing has turned the reserve on.
TEST(DescriptorReserveTest, RefusesNothingUntilTurnedOn) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = saved.rlim_cur - FreeDescriptors() + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const Status kept = KeepDescriptorReserve(64);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(kept);
}

// Restores the soft limit and closes what the test opened.
class DescriptorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    KeepDescriptorsForLogins();
  }
  void TearDown() override {
    for (const int fd : opened_) {
      ::close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void Open(int count) {
    for (int i = 0; i < count; ++i) {
      opened_.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_GE(opened_.back(), 0);
    }
  }
  void SetSoftLimit(rlim_t soft) {
    rlimit limit = saved_;
    limit.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }

  rlimit saved_{};
  std::vector<int> opened_;
};

TEST_F(DescriptorsTest, FreeDescriptorsFollowWhatIsOpen) {
  const size_t before = FreeDescriptors();
  ASSERT_GT(before, 100u);
  Open(40);
  EXPECT_EQ(FreeDescriptors(), before - 40);
}

TEST_F(DescriptorsTest, TheReserveIsRefusedOnceTooFewAreFree) {
  Open(3);
  const size_t free = FreeDescriptors();
  SetSoftLimit(saved_.rlim_cur - free + 20);  // 20 free
  EXPECT_EQ(FreeDescriptors(), 20u);
  const Status kept = KeepDescriptorReserve(21);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().IsType(kDescriptorReserveType));
  EXPECT_EQ(kept.error().Message(),
            "too few free descriptors: the server keeps its last 21 for new logins (20 free); "
            "close some files first");
  EXPECT_TRUE(KeepDescriptorReserve(20));
}

TEST_F(DescriptorsTest, NoneFreeWhenEveryDescriptorIsTaken) {
  SetSoftLimit(saved_.rlim_cur - FreeDescriptors());  // the folder listing itself cannot open
  EXPECT_EQ(FreeDescriptors(), 0u);
  EXPECT_FALSE(KeepDescriptorReserve(1));
}

}  // namespace
}  // namespace mfs
