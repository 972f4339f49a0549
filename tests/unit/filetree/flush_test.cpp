// Kubo leaves a chmod or touch unflushed: the tree flushes it, except on a file still being
// staged, which the move that puts it in place flushes; that one move is all a save's commit
// costs there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filestore/daemon_dialect.h"
#include "filestore/ipfsclient.h"
#include "filetree/filetree.h"
#include "filetree/group_commit.h"
#include "filetree/saves.h"
#include "filetree/stamped_tree.h"
#include "support/fake_daemon.h"

namespace mfs {
namespace {

using testing::Answer;
using testing::HttpFixture;
using testing::RecordedRequest;

std::vector<std::string> CommandsOf(const HttpFixture& fixture) {
  std::vector<std::string> commands;
  for (const RecordedRequest& request : fixture.requests()) {
    commands.push_back(request.path.substr(std::string_view("/api/v0/").size()));
  }
  return commands;
}

TEST(FiletreeFlushTest, MetadataIsFlushedUnlessTheFileIsStaged) {
  HttpFixture fixture([](const RecordedRequest&) { return Answer{}; });
  std::unique_ptr<FileTree> tree = NewIpfsFileTree(
      NewIpfsClient(fixture.address(), std::chrono::seconds(10)), "/site", KuboDialect());
  const std::string staged = tree::StagingName("/docs/page.html");
  const std::string ready = staged.substr(0, staged.rfind(".saving-")) + ".saved-0123456789abcdef";
  ASSERT_TRUE(tree->Touch(staged, 1000));
  ASSERT_TRUE(tree->Chmod(staged, 0600));
  ASSERT_TRUE(tree->Touch("/docs/page.html", 1000));
  ASSERT_TRUE(tree->Chmod("/docs/page.html", 0600));
  ASSERT_TRUE(tree->Chmod(ready, 0600));

  std::vector<std::string> commands;
  for (const RecordedRequest& request : fixture.requests()) {
    commands.push_back(request.path.substr(std::string_view("/api/v0/").size()));
  }
  EXPECT_EQ(commands,
            (std::vector<std::string>{"files/touch", "files/chmod", "files/touch", "files/flush",
                                      "files/chmod", "files/flush", "files/chmod", "files/flush"}));
}

// The staged copy goes over the file in one call that flushes, with one stat to see that no folder
// stands at the name: should the daemon stop before, the unflushed copy goes and the old file
// stands; after, both reached its store.
TEST(FiletreeFlushTest, ASaveOnKuboMovesItsCopyOverTheFileInOneFlushingCall) {
  HttpFixture fixture([](const RecordedRequest& request) {
    return request.path.ends_with("/files/stat") ? Answer{.body = R"({"Type":"file","Size":3})"}
                                                 : Answer{};
  });
  std::unique_ptr<FileTree> tree = NewIpfsFileTree(
      NewIpfsClient(fixture.address(), std::chrono::seconds(10)), "/site", KuboDialect());
  ASSERT_TRUE(tree::CommitStaged(*tree, "/docs/page.html", tree::StagingName("/docs/page.html")));

  std::vector<std::string> commands;
  for (const RecordedRequest& request : fixture.requests()) {
    commands.push_back(request.path.substr(std::string_view("/api/v0/").size()));
    EXPECT_EQ(request.query.find("flush"), std::string::npos) << request.query;
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"files/stat", "files/mv"}));
}

// A time set by name (SFTP's SETSTAT after a close) learns the file's node from Kubo's flush, or,
// where the flush names none, from the first stat that shows the time: it costs no stat of its
// own. Either way a later stat goes to the daemon, and a change made beside the server since
// shows as another time.
TEST(FiletreeFlushTest, ATouchLearnsTheFileNodeFromTheFlush) {
  struct Case {
    std::string flushAnswer;
    std::vector<std::string> touchCalls;
  };
  const std::vector<Case> cases = {
      {R"({"Cid":"QmTouched"})", {"files/touch", "files/flush"}},
      {"", {"files/touch", "files/flush"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flushAnswer);
    std::string storedNode = "QmTouched";
    HttpFixture fixture([&](const RecordedRequest& request) {
      if (request.path.ends_with("/files/flush")) {
        return Answer{.body = c.flushAnswer};
      }
      if (request.path.ends_with("/files/stat")) {
        return Answer{.body = R"({"Type":"file","Size":3,"Mtime":1000,"Hash":")" + storedNode +
                              R"("})"};
      }
      return Answer{};
    });
    std::shared_ptr<FileTree> tree = NewStampedFileTree(NewIpfsFileTree(
        NewIpfsClient(fixture.address(), std::chrono::seconds(10)), "/site", KuboDialect()));
    ASSERT_TRUE(tree->Touch("/a.txt", 1000));
    EXPECT_EQ(CommandsOf(fixture), c.touchCalls);

    Result<Entry> touched = tree->Stat("/a.txt");
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->Mtime, 1000);
    storedNode = "QmWrittenBeside";
    Result<Entry> changed = tree->Stat("/a.txt");
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->Mtime, 1000);
    EXPECT_EQ(CommandsOf(fixture).size(), c.touchCalls.size() + 2);
  }
}

// With a group, no change flushes itself: each is left unflushed, and the group flushes the
// root folder once, for all of them, when asked.
TEST(FiletreeFlushTest, GroupedChangesFlushTogetherWhenAsked) {
  HttpFixture fixture([](const RecordedRequest& request) {
    if (request.path.ends_with("/add")) {
      return Answer{.body = R"({"Name":"staged","Hash":"QmStaged","Size":"11"})"};
    }
    return request.path.ends_with("/files/stat") ? Answer{.body = R"({"Type":"file","Size":3})"}
                                                 : Answer{};
  });
  const std::shared_ptr<IpfsClient> ipfs =
      NewIpfsClient(fixture.address(), std::chrono::seconds(10));
  const std::shared_ptr<GroupCommit> commits =
      NewDaemonGroupCommit(ipfs, "/site", KuboDialect(), std::chrono::hours(1));
  ASSERT_NE(commits, nullptr);
  const size_t leftByAnEarlierRun = commits->Unflushed();
  EXPECT_EQ(leftByAnEarlierRun, 1u);
  std::shared_ptr<FileTree> tree =
      NewStampedFileTree(NewIpfsFileTree(ipfs, "/site", KuboDialect(), commits));
  ASSERT_TRUE(tree->Create("/docs/page.html"));
  Result<std::unique_ptr<Upload>> upload = StartUpload(*tree, "/docs/page.html", {}, true);
  ASSERT_TRUE(upload);
  ASSERT_TRUE((*upload)->Write("new"));
  ASSERT_TRUE((*upload)->Finish(1000));
  ASSERT_TRUE(tree->Chmod("/docs/page.html", 0600));
  ASSERT_TRUE(tree->Touch("/docs/page.html", 2000));
  ASSERT_TRUE(tree->Move("/docs/page.html", "/docs/old.html"));
  ASSERT_TRUE(tree->Remove("/docs/old.html", false));
  size_t changes = 0;
  size_t adds = 0;
  for (const RecordedRequest& request : fixture.requests()) {
    EXPECT_NE(request.path, "/api/v0/files/flush");
    if (request.path.ends_with("/files/stat")) {
      continue;
    }
    ++changes;
    if (request.path.ends_with("/add")) {  // the staged bytes with their time; it never flushes
      ++adds;
      EXPECT_NE(request.query.find("mtime=1000"), std::string::npos) << request.query;
      EXPECT_NE(request.query.find("to-files="), std::string::npos) << request.query;
      EXPECT_NE(request.query.find("pin=false"), std::string::npos) << request.query;
    } else if (!request.path.ends_with("/files/rm")) {  // which Kubo always flushes
      EXPECT_NE(request.query.find("flush=false"), std::string::npos) << request.path;
    }
  }
  EXPECT_EQ(adds, 1u);
  EXPECT_GE(changes, 7u);  // the create, staged add, move, chmod, touch, move, removal
  EXPECT_EQ(commits->Unflushed(), leftByAnEarlierRun + changes);
  const size_t before = fixture.requests().size();
  ASSERT_TRUE(commits->Sync());
  ASSERT_TRUE(commits->Sync());  // nothing left: no call
  ASSERT_EQ(fixture.requests().size(), before + 1);
  EXPECT_EQ(fixture.requests().back().path, "/api/v0/files/flush");
  EXPECT_EQ(fixture.requests().back().query, "arg=%2Fsite");
  EXPECT_EQ(commits->Unflushed(), 0u);
}

// js-ipfs writes each change through: there is nothing for a group to do.
TEST(FiletreeFlushTest, NoGroupWhereEveryChangeIsWrittenThrough) {
  EXPECT_EQ(NewDaemonGroupCommit(NewIpfsClient("127.0.0.1:1", std::chrono::seconds(1)), "/site",
                                 JsIpfsDialect()),
            nullptr);
}

}  // namespace
}  // namespace mfs
