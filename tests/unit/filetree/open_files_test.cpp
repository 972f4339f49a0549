// The listings of the tree that the sessions share: names that saves stage under never show, and a
// save's whole copy left beside a name the folder lacks (a daemon that stopped mid-replace) takes
// that name at once, while one beside a file that stands stays for the start to settle.
#include "filetree/open_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/tree_files.h"

namespace mfs {
namespace {

using testing::Contents;
using testing::Put;

std::vector<std::string> Names(FileTree& tree, const std::string& folder) {
  std::vector<std::string> names;
  for (const Entry& entry : tree.List(folder).value_or(std::vector<Entry>{})) {
    names.push_back(entry.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OpenFilesTree, ListingsHideStagingNamesAndPutBackAWholeCopyOfAMissingFile) {
  const std::shared_ptr<FileTree> inner = NewMemoryFileTree();
  const std::shared_ptr<FileTree> tree = tree::NewOpenFilesTree(inner);
  ASSERT_TRUE(Put(*inner, "/d/kept", "old"));
  ASSERT_TRUE(Put(*inner, "/d/.kept.saved-00000000000000aa", "stale"));
  ASSERT_TRUE(Put(*inner, "/d/.partial.saving-00000000000000bb", "part"));
  ASSERT_TRUE(Put(*inner, "/d/.lost.saved-00000000000000cc", "whole"));
  ASSERT_TRUE(Put(*inner, "/d/.x.sftp-123", "older run"));
  EXPECT_EQ(Names(*tree, "/d"), (std::vector<std::string>{"kept", "lost"}));
  EXPECT_EQ(Contents(*inner, "/d/lost"), "whole");
  EXPECT_EQ(Contents(*inner, "/d/kept"), "old");
  EXPECT_EQ(Names(*inner, "/d"), (std::vector<std::string>{".kept.saved-00000000000000aa",
                                                           ".partial.saving-00000000000000bb",
                                                           ".x.sftp-123", "kept", "lost"}));
}

}  // namespace
}  // namespace mfs
