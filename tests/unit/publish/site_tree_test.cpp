#include "publish/site_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_readers.h"
#include "support/tree_files.h"

namespace mfs::publish {
namespace {

using testing::Contents;
using testing::Put;

struct Fixture {
  std::shared_ptr<FileTree> live = NewMemoryFileTree(true);
  std::shared_ptr<FileTree> versions = NewMemoryFileTree(true);
  std::shared_ptr<SiteChanges> changes = std::make_shared<SiteChanges>();
  std::shared_ptr<FileTree> site;
  std::atomic<int> changed{0};

  Fixture() {
    changes->OnChange([this] { ++changed; });
    site = NewSiteTree(live, versions, changes);
    EXPECT_TRUE(Put(*live, "/blog/post.html", "second\n"));
    EXPECT_TRUE(versions->MakeFolder("/2027-01-05T10:42:07Z/blog", true));
    EXPECT_TRUE(Put(*versions, "/2027-01-05T10:42:07Z/blog/post.html", "first\n"));
    EXPECT_TRUE(Put(*versions, "/2027-01-05T10:42:07Z/index.html", "home\n"));
    EXPECT_TRUE(versions->Chmod("/2027-01-05T10:42:07Z/index.html", 0600));
  }
};

constexpr const char* kVersion = "/.versions/2027-01-05T10:42:07Z";

TEST(SiteTreeTest, VersionsReadUnderTheirFolderBesideTheSite) {
  Fixture f;
  const std::string version = kVersion;
  EXPECT_EQ(Contents(*f.site, version + "/blog/post.html"), "first\n");
  EXPECT_EQ(Contents(*f.site, "/blog/post.html"), "second\n");
  Result<Entry> folder = f.site->Stat("/.versions");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->Name, ".versions");
  EXPECT_TRUE(folder->IsFolder());
  Result<std::vector<Entry>> top = f.site->List("/");
  ASSERT_TRUE(top);
  std::vector<std::string> names;
  for (const Entry& entry : *top) {
    names.push_back(entry.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"blog"})) << "the versions are reached by name";
  Result<std::vector<Entry>> listed = f.site->List("/.versions");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Name, "2027-01-05T10:42:07Z");
  EXPECT_EQ(f.changed, 0) << "reads are no changes";
}

TEST(SiteTreeTest, EveryChangeInAVersionIsRefusedAsReadOnly) {
  Fixture f;
  const std::string file = std::string(kVersion) + "/blog/post.html";
  const std::string folder = std::string(kVersion) + "/blog";
  testing::TextReader bytes("x");
  const std::vector<std::pair<std::string, std::function<Status()>>> cases = {
      {"write", [&] { return f.site->Write(file, bytes, WriteOptions{}); }},
      {"create", [&] { return f.site->Create(folder + "/new"); }},
      {"mkdir", [&] { return f.site->MakeFolder(folder + "/new", false); }},
      {"remove", [&] { return f.site->Remove(file, false); }},
      {"remove all", [&] { return f.site->Remove("/.versions", true); }},
      {"move out", [&] { return f.site->Move(file, "/moved"); }},
      {"move in", [&] { return f.site->Move("/blog/post.html", folder + "/post2.html"); }},
      {"copy in", [&] { return f.site->Copy("/blog/post.html", folder + "/post2.html"); }},
      {"copy within", [&] { return f.site->Copy(file, folder + "/post2.html"); }},
      {"touch", [&] { return f.site->Touch(file, 1); }},
      {"chmod", [&] { return f.site->Chmod(file, 0600); }},
      {"link", [&] { return f.site->MakeLink(folder + "/l", "post.html"); }},
      {"place", [&] { return f.site->Place("id", file, WriteOptions{}); }},
      {"store",
       [&]() -> Status {
         Result<std::string> stored = f.site->Store(file, bytes);
         return stored ? Status() : Fail(stored.error());
       }},
      {"touch for node",
       [&]() -> Status {
         Result<std::string> touched = f.site->TouchForNode(file, 1);
         return touched ? Status() : Fail(touched.error());
       }},
  };
  for (const auto& [name, run] : cases) {
    Status status = run();
    ASSERT_FALSE(status) << name;
    EXPECT_TRUE(status.error().Is(ErrReadOnly())) << name << ": " << status.error().Message();
  }
  EXPECT_EQ(Contents(*f.versions, "/2027-01-05T10:42:07Z/blog/post.html"), "first\n");
  EXPECT_EQ(Contents(*f.live, "/blog/post.html"), "second\n");
  EXPECT_FALSE(f.site->MoveReplacesInOneStep(file));
  EXPECT_EQ(f.changed, 0);
}

TEST(SiteTreeTest, ACopyOutOfAVersionRestoresFilesAndFoldersWithTheirModes) {
  Fixture f;
  const std::string version = kVersion;
  ASSERT_TRUE(f.site->Copy(version + "/blog/post.html", "/blog/post.html"));
  EXPECT_EQ(Contents(*f.live, "/blog/post.html"), "first\n");
  ASSERT_TRUE(f.site->Copy(version, "/restored"));
  EXPECT_EQ(Contents(*f.live, "/restored/blog/post.html"), "first\n");
  EXPECT_EQ(Contents(*f.live, "/restored/index.html"), "home\n");
  Result<Entry> index = f.live->Stat("/restored/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Mode, 0600u);
  Status missing = f.site->Copy(version + "/nothing", "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoSuchFile()));
  EXPECT_EQ(f.changed, 3) << "each copy is a change of the site";
}

TEST(SiteTreeTest, ChangesOfTheSiteAreCountedAndHeldOffWhileAsked) {
  Fixture f;
  ASSERT_TRUE(Put(*f.site, "/new.html", "new\n"));
  ASSERT_TRUE(f.site->Move("/new.html", "/newer.html"));
  ASSERT_TRUE(f.site->Remove("/newer.html", false));
  EXPECT_EQ(f.changed, 3);
  std::atomic<bool> done{false};
  std::thread writer;
  {
    const auto quiet = f.changes->HoldOff();
    writer = std::thread([&] {
      EXPECT_TRUE(Put(*f.site, "/held.html", "held\n"));
      done = true;
    });
    // The writer cannot finish while the changes are held off; it waits for the lock.
    EXPECT_FALSE(done);
    EXPECT_EQ(Contents(*f.live, "/held.html"), "<missing>");
  }
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(Contents(*f.live, "/held.html"), "held\n");
}

// Changes that always overlap leave no moment without one running; the hold still gets in.
TEST(SiteChangesTest, AStreamOfOverlappingChangesCannotKeepTheHoldOut) {
  SiteChanges changes;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&] {
      while (!stop) {
        const auto change = changes.Begin();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::future<void> held = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      const auto quiet = changes.HoldOff();
    }
  });
  const bool got = held.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop = true;
  for (std::thread& writer : writers) {
    writer.join();
  }
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace mfs::publish
