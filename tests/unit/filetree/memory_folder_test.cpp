// The memory folder in front of a tree: its names never reach the tree behind it, moves and copies
// cross between the two, and its limits refuse more instead of growing without end.
#include "filetree/memory_folder.h"

#include <gtest/gtest.h>

#include "support/tree_files.h"

namespace mfs {
namespace {

using testing::Contents;
using testing::Put;

TEST(MemoryFolder, KeepsItsNamesFromTheTreeBehindIt) {
  auto site = NewMemoryFileTree();
  auto tree = NewMemoryFolderTree(*site, "/tmp");
  ASSERT_TRUE(Put(*tree, "/tmp/a", "temp"));
  ASSERT_TRUE(tree->Touch("/tmp/b", 1700000000));
  ASSERT_TRUE(tree->Chmod("/tmp/b", 0700));
  ASSERT_TRUE(Put(*tree, "/page.html", "site"));

  EXPECT_EQ(Contents(*tree, "/tmp/a"), "temp");
  EXPECT_EQ(tree->Stat("/tmp/b")->Mode, 0700u);
  EXPECT_EQ(Contents(*site, "/page.html"), "site");
  EXPECT_FALSE(site->Stat("/tmp"));
  EXPECT_FALSE(tree->Remove("/tmp", true));
}

TEST(MemoryFolder, MovesAndCopiesCrossBetweenTheTrees) {
  auto site = NewMemoryFileTree();
  auto tree = NewMemoryFolderTree(*site, "/tmp");
  ASSERT_TRUE(Put(*tree, "/tmp/out", "made in tmp"));
  ASSERT_TRUE(Put(*tree, "/in", "from the site"));

  ASSERT_TRUE(tree->Copy("/tmp/out", "/copied"));
  ASSERT_TRUE(tree->Move("/in", "/tmp/in"));
  ASSERT_TRUE(tree->Move("/tmp/out", "/moved"));

  EXPECT_EQ(Contents(*site, "/copied"), "made in tmp");
  EXPECT_EQ(Contents(*site, "/moved"), "made in tmp");
  EXPECT_FALSE(site->Stat("/in"));
  EXPECT_EQ(Contents(*tree, "/tmp/in"), "from the site");
  EXPECT_FALSE(tree->Stat("/tmp/out"));
  EXPECT_FALSE(site->Stat("/tmp"));
}

TEST(MemoryFolder, RefusesMoreThanItsLimits) {
  auto site = NewMemoryFileTree();
  auto tree = NewMemoryFolderTree(*site, "/tmp", MemoryFolderLimits{.bytes = 10, .names = 3});
  ASSERT_TRUE(Put(*tree, "/tmp/a", "123456"));
  EXPECT_FALSE(Put(*tree, "/tmp/b", "12345"));      // 11 bytes in all
  ASSERT_TRUE(Put(*tree, "/tmp/a", "1234567890"));  // a rewrite counts its new size only
  EXPECT_FALSE(tree->Copy("/tmp/a", "/tmp/c"));
  ASSERT_TRUE(tree->Touch("/tmp/d", 0));
  ASSERT_TRUE(tree->MakeFolder("/tmp/e", false));
  EXPECT_FALSE(tree->Touch("/tmp/f", 0));
  EXPECT_FALSE(tree->MakeFolder("/tmp/g", false));
  ASSERT_TRUE(tree->Remove("/tmp/d", false));
  EXPECT_TRUE(tree->Touch("/tmp/f", 0));
  EXPECT_TRUE(Put(*tree, "/big", std::string(100, 'x')));  // the site has no such limit
}

// Trees over sites of their own that share one memory folder, as the server's sessions share
// /tmp: each sees what another wrote there, never the other's site, and the limits count it all.
TEST(MemoryFolder, SharedBetweenTreesSeesOneFolder) {
  auto siteA = NewMemoryFileTree();
  auto siteB = NewMemoryFileTree();
  const std::shared_ptr<FileTree> memory = NewMemoryFileTree();
  const MemoryFolderLimits limits{.bytes = 10, .names = 10};
  auto a = NewMemoryFolderTree(*siteA, "/tmp", memory, limits);
  auto b = NewMemoryFolderTree(*siteB, "/tmp", memory, limits);
  ASSERT_TRUE(Put(*a, "/tmp/err", "foo\n"));
  ASSERT_TRUE(Put(*a, "/page", "a's"));
  EXPECT_EQ(Contents(*b, "/tmp/err"), "foo\n");
  EXPECT_FALSE(b->Stat("/page"));
  EXPECT_FALSE(Put(*b, "/tmp/more", "1234567"));  // 11 bytes in the one folder
  ASSERT_TRUE(b->Remove("/tmp/err", false));
  EXPECT_FALSE(a->Stat("/tmp/err"));
}

}  // namespace
}  // namespace mfs
