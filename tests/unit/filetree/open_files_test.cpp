// The tree that the sessions share. A save through a session's own trees over it (a shell's
// redirection, scp, dd) follows its file as an open one: it goes where the file is by its end,
// or nowhere once the file is gone. Names that saves stage under never show in listings; what
// failed saves left there is settled at the listing: a save's whole copy beside a name the folder
// lacks (a daemon that stopped mid-replace) takes that name, a leftover beside a file that stands
// goes, and the names of saves under way stay.
#include "filetree/open_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filetree/line_memo.h"
#include "filetree/memory_folder.h"
#include "filetree/rules.h"
#include "filetree/saves.h"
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

// Every file below `folder`, staging names included, by path.
std::vector<std::pair<std::string, std::string>> Files(FileTree& tree, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const Entry& entry : tree.List(folder).value_or(std::vector<Entry>{})) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
    if (entry.IsFolder()) {
      auto below = Files(tree, path);
      files.insert(files.end(), below.begin(), below.end());
    } else {
      files.emplace_back(path, Contents(tree, path));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(OpenFilesTree, ASaveGoesWhereItsFileIsByItsEnd) {
  struct Case {
    const char* what;
    std::function<void(FileTree&)> meanwhile;
    std::vector<std::pair<std::string, std::string>> after;  // every file, by path
  };
  const Case cases[] = {
      {"renamed", [](FileTree& t) { ASSERT_TRUE(t.Move("/d/f", "/d/g")); }, {{"/d/g", "new"}}},
      {"its folder renamed",
       [](FileTree& t) { ASSERT_TRUE(t.Move("/d", "/e")); },
       {{"/e/f", "new"}}},
      {"removed", [](FileTree& t) { ASSERT_TRUE(t.Remove("/d/f", false)); }, {}},
      {"replaced",
       [](FileTree& t) {
         ASSERT_TRUE(Put(t, "/d/other", "theirs"));
         ASSERT_TRUE(t.Move("/d/other", "/d/f"));
       },
       {{"/d/f", "theirs"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<FileTree> inner = NewMemoryFileTree();
    const std::shared_ptr<FileTree> shared = tree::NewOpenFilesTree(inner);
    ASSERT_TRUE(Put(*inner, "/d/f", "old"));
    // A session's trees over the shared one: its memo of answers and its /tmp in memory.
    LineMemo memo(*shared);
    const std::unique_ptr<FileTree> session = NewMemoryFolderTree(memo, "/tmp");
    auto upload = StartUpload(*session, "/d/f", WriteOptions{}, /*replace=*/true);
    ASSERT_TRUE(upload);
    ASSERT_TRUE((*upload)->Write("new"));
    c.meanwhile(*shared);
    ASSERT_TRUE((*upload)->Finish(std::nullopt));
    EXPECT_EQ(Files(*inner, "/"), c.after);
  }
}

TEST(OpenFilesTree, ListingsHideStagingNamesAndSettleWhatSavesLeft) {
  const std::shared_ptr<FileTree> inner = NewMemoryFileTree();
  const std::shared_ptr<FileTree> tree = tree::NewOpenFilesTree(inner);
  ASSERT_TRUE(Put(*inner, "/d/kept", "old"));
  ASSERT_TRUE(Put(*inner, "/d/.kept.saved-00000000000000aa", "stale"));
  ASSERT_TRUE(Put(*inner, "/d/.kept.saving-00000000000000ab", "stale"));
  ASSERT_TRUE(Put(*inner, "/d/.partial.saving-00000000000000bb", "part"));
  ASSERT_TRUE(Put(*inner, "/d/.lost.saved-00000000000000cc", "whole"));
  ASSERT_TRUE(Put(*inner, "/d/.x.sftp-123", "older run"));
  const std::string underWay = tree::StagingName("/d/kept");  // a save of this process
  ASSERT_TRUE(Put(*inner, underWay, "new"));
  EXPECT_EQ(Names(*tree, "/d"), (std::vector<std::string>{"kept", "lost"}));
  EXPECT_EQ(Contents(*inner, "/d/lost"), "whole");
  EXPECT_EQ(Contents(*inner, "/d/kept"), "old");
  // Beside a file that stands, leftovers go; beside a missing one, a part may be all there is.
  std::vector<std::string> left = {".partial.saving-00000000000000bb", ".x.sftp-123", "kept",
                                   "lost", tree::BaseName(underWay)};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names(*inner, "/d"), left);
  tree::EndSave(underWay);
}

}  // namespace
}  // namespace mfs
