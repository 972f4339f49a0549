// The times the stamped tree shows: a write through it stamps the file, a change made beside it
// shows a time other than before, and Stat and List agree.
#include "filetree/stamped_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_readers.h"

namespace mfs {
namespace {

using testing::TextReader;

Status WriteText(FileTree& tree, const std::string& path, std::string text) {
  TextReader reader(std::move(text));
  return tree.Write(path, reader, WriteOptions{});
}

int64_t TimeOf(FileTree& tree, const std::string& path) {
  Result<Entry> entry = tree.Stat(path);
  EXPECT_TRUE(entry) << path;
  EXPECT_TRUE(entry && entry->Mtime) << path;
  return entry && entry->Mtime ? *entry->Mtime : -1;
}

class StampedTreeTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileTree> inner_ = NewMemoryFileTree();
  int64_t now_ = 1800000000;
  std::shared_ptr<FileTree> tree_ = NewStampedFileTree(inner_, [this] { return now_; });
};

TEST_F(StampedTreeTest, AWriteStampsTheFileWithItsTime) {
  ASSERT_TRUE(WriteText(*tree_, "/a.html", "one"));
  EXPECT_EQ(TimeOf(*tree_, "/a.html"), now_);
  EXPECT_EQ(TimeOf(*inner_, "/a.html"), now_);  // kept in the store, not only shown
  now_ += 5;
  TextReader contents("two");
  ASSERT_TRUE(ReplaceFile(*tree_, "/a.html", contents));  // through a temporary name and a move
  EXPECT_EQ(TimeOf(*tree_, "/a.html"), now_);
}

// The store keeps the old time when someone else writes new contents, even in the same second.
TEST_F(StampedTreeTest, AChangeBesideItShowsAnotherTimeThatStays) {
  ASSERT_TRUE(WriteText(*tree_, "/a.html", "one"));
  const int64_t before = TimeOf(*tree_, "/a.html");
  ASSERT_TRUE(WriteText(*inner_, "/a.html", "two"));
  const int64_t after = TimeOf(*tree_, "/a.html");
  EXPECT_NE(after, before);
  EXPECT_GT(after, before);
  EXPECT_EQ(TimeOf(*tree_, "/a.html"), after);
  Result<std::vector<Entry>> listed = tree_->List("/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Mtime, after);
  // Our own chmod and a move keep the time as it was shown.
  ASSERT_TRUE(WriteText(*tree_, "/a.html", "three"));
  ASSERT_TRUE(tree_->Chmod("/a.html", 0600));
  ASSERT_TRUE(tree_->Move("/a.html", "/b.html"));
  EXPECT_EQ(TimeOf(*tree_, "/b.html"), now_);
}

// A store that stamps someone else's write with its own clock may give the next second: a client
// taking times less than 2 s apart as one (TRAMP) must still see a change, while a time further
// off is shown as the store gives it.
TEST_F(StampedTreeTest, AChangeBesideItInTheNextSecondShowsATimeClearlyPast) {
  ASSERT_TRUE(WriteText(*tree_, "/a.html", "one"));
  ASSERT_TRUE(WriteText(*inner_, "/a.html", "two"));
  ASSERT_TRUE(inner_->Touch("/a.html", now_ + 1));
  EXPECT_GE(TimeOf(*tree_, "/a.html"), now_ + 2);
  ASSERT_TRUE(inner_->Touch("/a.html", now_ + 60));
  EXPECT_EQ(TimeOf(*tree_, "/a.html"), now_ + 60);
}

// Files the store keeps no time for show one drawn from their contents: stable, changing with
// them, and never in the future.
TEST_F(StampedTreeTest, FilesWithoutATimeShowOneDrawnFromTheirContents) {
  ASSERT_TRUE(WriteText(*inner_, "/old.html", "first"));
  const int64_t first = TimeOf(*tree_, "/old.html");
  EXPECT_EQ(TimeOf(*tree_, "/old.html"), first);
  EXPECT_LT(first, now_);
  ASSERT_TRUE(WriteText(*inner_, "/old.html", "second"));
  EXPECT_NE(TimeOf(*tree_, "/old.html"), first);
}

}  // namespace
}  // namespace mfs
