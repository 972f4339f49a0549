// Lock links held in memory in front of a tree: made once, seen by Stat and List, removed, never
// in the tree behind them, and gone with a folder that is moved or removed.
#include "filetree/lock_links.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "filetree/names.h"
#include "support/test_readers.h"

namespace mfs {
namespace {

constexpr int64_t kNow = 1700000000;

struct Trees {
  std::shared_ptr<FileTree> site = NewMemoryFileTree();
  std::shared_ptr<FileTree> tree = NewLockLinkTree(site, [] { return kNow; });

  Trees() {
    testing::TextReader page("page");
    EXPECT_TRUE(site->Write("/docs/page.html", page, WriteOptions{}));
  }
};

std::vector<std::string> Names(FileTree& tree, const std::string& folder) {
  std::vector<std::string> names;
  for (const Entry& entry : tree.List(folder).value_or(std::vector<Entry>{})) {
    names.push_back(entry.Name + (entry.IsLink() ? " -> " + entry.Target : ""));
  }
  std::ranges::sort(names);
  return names;
}

TEST(LockLinks, AreHeldOnceAndNeverReachTheSite) {
  Trees t;
  ASSERT_TRUE(t.tree->MakeLink("/docs/.#page.html", "user@host.4242:1700000000"));
  Result<Entry> link = t.tree->Stat("/docs/.#page.html");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsLink());
  EXPECT_EQ(link->Target, "user@host.4242:1700000000");
  EXPECT_EQ(link->Mtime, kNow);
  EXPECT_EQ(Names(*t.tree, "/docs"),
            (std::vector<std::string>{".#page.html -> user@host.4242:1700000000", "page.html"}));

  // A second holder finds the lock taken, as symlink(2) answers.
  EXPECT_TRUE(t.tree->MakeLink("/docs/.#page.html", "other@host.1:1").error().Is(ErrFileExists()));
  EXPECT_EQ(Names(*t.site, "/docs"), std::vector<std::string>{"page.html"});

  ASSERT_TRUE(t.tree->Remove("/docs/.#page.html", false));
  EXPECT_TRUE(t.tree->Stat("/docs/.#page.html").error().Is(ErrNoSuchFile()));
  EXPECT_TRUE(t.tree->MakeLink("/docs/.#page.html", "other@host.1:1"));
}

TEST(LockLinks, RefuseWhatAFileSystemRefuses) {
  Trees t;
  struct Case {
    std::string path;
    std::string target;
    const Error& kind;
  };
  const Case cases[] = {
      {"/missing/.#a", "u@h.1:1", ErrNoSuchFile()},
      {"/docs/page.html/.#a", "u@h.1:1", ErrNotAFolder()},
      {"/docs/.#a", "", ErrInvalidName()},
      {"/docs/page.html", "u@h.1:1", ErrNotSupported()},  // not a lock name: the site's to keep
  };
  for (const Case& c : cases) {
    Status made = t.tree->MakeLink(c.path, c.target);
    ASSERT_FALSE(made) << c.path;
    EXPECT_TRUE(made.error().Is(c.kind)) << c.path << ": " << made.error().Message();
  }
  EXPECT_EQ(Names(*t.tree, "/docs"), std::vector<std::string>{"page.html"});
}

TEST(LockLinks, AreNeverWrittenThroughAndGoWithTheirFolder) {
  Trees t;
  ASSERT_TRUE(t.tree->MakeLink("/docs/.#page.html", "u@h.1:1"));
  testing::TextReader bytes("x");
  EXPECT_TRUE(
      t.tree->Write("/docs/.#page.html", bytes, WriteOptions{}).error().Is(ErrNotSupported()));
  EXPECT_TRUE(t.tree->Read("/docs/.#page.html", 0, std::nullopt).error().Is(ErrNoSuchFile()));
  EXPECT_FALSE(t.tree->Move("/docs/.#page.html", "/docs/.#other"));
  EXPECT_FALSE(t.tree->Touch("/docs/.#page.html", kNow));
  EXPECT_EQ(Names(*t.site, "/docs"), std::vector<std::string>{"page.html"});

  ASSERT_TRUE(t.tree->Move("/docs", "/moved"));
  EXPECT_FALSE(t.tree->Stat("/docs/.#page.html"));
  EXPECT_EQ(Names(*t.tree, "/moved"), std::vector<std::string>{"page.html"});
  ASSERT_TRUE(t.tree->MakeLink("/moved/.#page.html", "u@h.1:1"));
  ASSERT_TRUE(t.tree->Remove("/moved", true));
  ASSERT_TRUE(t.tree->MakeFolder("/moved", false));
  EXPECT_TRUE(Names(*t.tree, "/moved").empty());
}

TEST(LockLinks, HoldAtMostTheirLimit) {
  auto site = std::shared_ptr<FileTree>(NewMemoryFileTree());
  auto tree = NewLockLinkTree(site, nullptr, LockLinkLimits{.links = 2, .targetBytes = 8});
  EXPECT_TRUE(tree->MakeLink("/.#a", "u@h.1:1"));
  EXPECT_FALSE(tree->MakeLink("/.#b", "u@h.1:1234"));  // 10 bytes
  EXPECT_TRUE(tree->MakeLink("/.#b", "u@h.2:1"));
  EXPECT_FALSE(tree->MakeLink("/.#c", "u@h.3:1"));
  ASSERT_TRUE(tree->Remove("/.#a", false));
  EXPECT_TRUE(tree->MakeLink("/.#c", "u@h.3:1"));
}

TEST(LockLinks, OutliveTheirSessionAndGiveWayOnlyWhenEveryPlaceIsTaken) {
  auto site = std::shared_ptr<FileTree>(NewMemoryFileTree());
  int64_t now = 1;
  auto tree = NewLockLinkTree(
      site, [&now] { return now++; }, LockLinkLimits{.links = 3, .sessionLinks = 2});
  {
    const LockLinkOwner ended;
    ASSERT_TRUE(tree->MakeLink("/.#old", "u@h.1:1"));
    ASSERT_TRUE(tree->MakeLink("/.#older", "u@h.1:1"));
    EXPECT_FALSE(tree->MakeLink("/.#third", "u@h.1:1"));  // past the session's own bound
  }
  // The session has ended; its links stay, as a reconnecting editor expects.
  EXPECT_TRUE(tree->Stat("/.#old"));
  EXPECT_TRUE(tree->Stat("/.#older"));
  const LockLinkOwner live;
  ASSERT_TRUE(tree->MakeLink("/.#mine", "u@h.2:1"));
  // Every place is taken: the oldest link of the ended session gives way, the live one's stays.
  ASSERT_TRUE(tree->MakeLink("/.#mine2", "u@h.2:1"));
  EXPECT_FALSE(tree->Stat("/.#old"));
  EXPECT_TRUE(tree->Stat("/.#older"));
  EXPECT_TRUE(tree->Stat("/.#mine"));
  EXPECT_FALSE(tree->MakeLink("/.#mine3", "u@h.2:1"));  // the live session's own bound
}

}  // namespace
}  // namespace mfs
