// Links followed inside the tree: reads, writes, listings and mode changes go through a link to
// what it names, a link itself is stated, moved and removed, no target reaches past "/", and a
// loop fails instead of going round.
#include "filetree/links.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/tree_files.h"

namespace mfs {
namespace {

using testing::Contents;
using testing::Put;

struct Trees {
  std::shared_ptr<FileTree> site = NewMemoryFileTree(/*keepsLinks=*/true);
  std::shared_ptr<FileTree> tree = NewLinkFollowingTree(site);

  Trees() {
    EXPECT_TRUE(Put(*site, "/docs/page.html", "page"));
    EXPECT_TRUE(site->MakeLink("/page", "docs/page.html"));
    EXPECT_TRUE(site->MakeLink("/docs/up", "../../.."));  // stops at "/"
    EXPECT_TRUE(site->MakeLink("/d", "/docs"));
    EXPECT_TRUE(site->MakeLink("/loop1", "loop2"));
    EXPECT_TRUE(site->MakeLink("/loop2", "/loop1"));
    EXPECT_TRUE(site->MakeLink("/dangling", "docs/new.txt"));
  }
};

TEST(Links, ResolveInsideTheTree) {
  Trees t;
  struct Case {
    std::string path;
    bool followLast;
    std::string resolved;
  };
  const Case cases[] = {
      {"/page", true, "/docs/page.html"},           {"/page", false, "/page"},
      {"/d/page.html", false, "/docs/page.html"},   {"/d/up/d/up/page", true, "/docs/page.html"},
      {"/docs/up/etc/passwd", true, "/etc/passwd"},  // the tree's own /etc, never the system's
      {"/d/missing/x", true, "/docs/missing/x"},    {"/dangling", true, "/docs/new.txt"},
  };
  for (const Case& c : cases) {
    Result<std::string> resolved = ResolveLinks(*t.site, c.path, c.followLast);
    ASSERT_TRUE(resolved) << c.path << ": " << resolved.error().Message();
    EXPECT_EQ(*resolved, c.resolved) << c.path;
  }
  Result<std::string> loop = ResolveLinks(*t.site, "/loop1/x", true);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ErrLinkLoop()));
}

// A name missing in a real folder is missing at once; one below a link to a folder is looked
// for where the link leads.
TEST(Links, StatsAndCreatesFindNamesBelowFolderLinks) {
  Trees t;
  const std::pair<std::string, bool> stats[] = {
      {"/d/page.html", true},   {"/d/up/docs/page.html", true}, {"/d/missing", false},
      {"/docs/missing", false}, {"/d/up/d/missing", false},     {"/missing/x", false},
  };
  for (const auto& [path, found] : stats) {
    Result<Entry> entry = t.tree->Stat(path);
    EXPECT_EQ(entry.has_value(), found) << path;
    if (!entry) {
      EXPECT_TRUE(entry.error().Is(ErrNoSuchFile())) << path << ": " << entry.error().Message();
    }
  }
  ASSERT_TRUE(t.tree->Create("/d/up/d/fresh"));
  EXPECT_TRUE(t.site->Stat("/docs/fresh"));
  EXPECT_TRUE(t.tree->Create("/d/fresh").error().Is(ErrFileExists()));
}

TEST(Links, AreFollowedByWhatUsesContentsAndNotByWhatNamesEntries) {
  Trees t;
  EXPECT_EQ(Contents(*t.tree, "/page"), "page");
  EXPECT_EQ(Contents(*t.tree, "/d/page.html"), "page");
  ASSERT_TRUE(Put(*t.tree, "/d/new.txt", "through a link to a folder"));
  EXPECT_EQ(Contents(*t.site, "/docs/new.txt"), "through a link to a folder");
  ASSERT_TRUE(Put(*t.tree, "/page", "rewritten"));
  EXPECT_EQ(Contents(*t.site, "/docs/page.html"), "rewritten");
  ASSERT_TRUE(t.tree->Chmod("/page", 0600));
  EXPECT_EQ(t.site->Stat("/docs/page.html")->Mode, 0600u);
  EXPECT_EQ(t.site->Stat("/page")->Mode, 0777u);

  Result<Entry> link = t.tree->Stat("/d/up");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsLink());
  EXPECT_EQ(link->Name, "up");
  Result<std::vector<Entry>> listed = t.tree->List("/d");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);  // new.txt, page.html, up

  ASSERT_TRUE(t.tree->Move("/page", "/d/moved-link"));
  EXPECT_TRUE(t.site->Stat("/docs/moved-link")->IsLink());
  ASSERT_TRUE(t.tree->Remove("/d", false));
  EXPECT_TRUE(t.site->Stat("/docs")->IsFolder());
  EXPECT_EQ(Contents(*t.site, "/docs/page.html"), "rewritten");

  EXPECT_TRUE(t.tree->Read("/loop1", 0, std::nullopt).error().Is(ErrLinkLoop()));
  EXPECT_TRUE(Put(*t.tree, "/loop2", "x").error().Is(ErrLinkLoop()));
}

// Writes look for links only once the tree has shown one: the first write through a link that
// nothing has stated yet fails as the store refuses it, and leaves the file whole.
TEST(Links, AWriteThroughALinkNotYetSeenFailsAndLosesNothing) {
  Trees t;
  EXPECT_TRUE(Put(*t.tree, "/page", "x").error().Is(ErrNotSupported()));
  EXPECT_EQ(Contents(*t.site, "/docs/page.html"), "page");
  EXPECT_TRUE(t.site->Stat("/page")->IsLink());
  ASSERT_TRUE(Put(*t.tree, "/page", "x"));
  EXPECT_EQ(Contents(*t.site, "/docs/page.html"), "x");
}

}  // namespace
}  // namespace mfs
