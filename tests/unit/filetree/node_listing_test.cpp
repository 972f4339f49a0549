// Folder listings through the folder's node, as the tree lists for Kubo: what an `ls` answer
// becomes, how many calls a listing takes, and that nothing of one listing serves the next.
#include "filetree/node_listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "filestore/daemon_dialect.h"
#include "filestore/ipfsclient.h"
#include "support/fake_daemon.h"

namespace mfs {
namespace {

using testing::Answer;
using testing::HttpFixture;
using testing::RecordedRequest;

std::string Shown(const Result<std::vector<Entry>>& entries) {
  if (!entries) {
    return "error: " + entries.error().Message();
  }
  std::string shown;
  for (const Entry& entry : *entries) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", entry.Mode);
    shown += entry.Name + (entry.IsFolder() ? " dir " : " file ") + std::to_string(entry.Size) +
             " " + mode + " " + (entry.Mtime ? std::to_string(*entry.Mtime) : "-") + " " +
             entry.Hash + ";";
  }
  return shown;
}

std::string Links(std::string_view links) {
  return R"({"Objects":[{"Hash":"/ipfs/QmF","Links":[)" + std::string(links) + "]}]}";
}

TEST(NodeListingTest, AnswersBecomeEntriesOrErrors) {
  const struct {
    std::string answer;
    std::string shown;  // or the start of the error
  } cases[] = {
      // A file with its mode and time; a folder's mode carries Go's folder flag; a sharded
      // folder; neither mode nor time set.
      {Links(R"({"Name":"a","Hash":"Qa","Size":3,"Type":2,"Mode":384,
                 "ModTime":"1970-01-01T00:16:40Z"},
                {"Name":"d","Hash":"Qd","Size":9,"Type":1,"Mode":2147484096,
                 "ModTime":"2023-11-14T22:13:20.000000005Z"},
                {"Name":"s","Hash":"Qs","Size":0,"Type":5},
                {"Name":"r","Hash":"br","Size":700000,"Type":0,"Mode":0,
                 "ModTime":"0001-01-01T00:00:00Z"})"),
       "a file 3 600 1000 Qa;d dir 0 700 1700000000 Qd;s dir 0 755 - Qs;"
       "r file 700000 644 - br;"},
      {Links(R"({"Name":"t","Type":2,"ModTime":"2023-11-14T23:13:20+01:00"})"),
       "t file 0 644 1700000000 ;"},
      // Kubo's sticky flag alone is the stand-in for a mode of 0; beside permission bits, the
      // sticky bit.
      {Links(R"({"Name":"z","Hash":"Qz","Size":1,"Type":2,"Mode":1048576},
                {"Name":"k","Hash":"Qk","Size":0,"Type":1,"Mode":2148532735})"),
       "z file 1 0 - Qz;k dir 0 1777 - Qk;"},
      {Links(""), ""},
      {R"({"Objects":[{"Hash":"/ipfs/QmE","Links":null}]})", ""},
      {Links(R"({"Type":2})"), "error: ls: an entry without a name"},
      {Links("7"), "error: ls: an entry without a name"},
      {R"({"Objects":[]})", "error: ls: the answer is not one node's listing"},
      {R"({"Objects":[{"Links":7}]})", "error: ls: the node's links are not a list"},
      {"not json", "error: ls: the answer is not one node's listing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string shown = Shown(tree::EntriesOfNodeListing(c.answer, KuboDialect()));
    EXPECT_TRUE(shown.starts_with(c.shown)) << shown;
    if (!c.shown.starts_with("error")) {
      EXPECT_EQ(shown, c.shown);
    }
  }
}

TEST(NodeListingTest, TimesThatAreNoneOrNoTime) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20",
                           "2023-11-14T22:13:20+0100", "2023-1x-14T22:13:20Z", ""}) {
    EXPECT_EQ(tree::SecondsOfTime(text), std::nullopt) << text;
  }
  EXPECT_EQ(tree::SecondsOfTime("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(tree::SecondsOfTime("2000-01-01T00:00:00.5-00:30"), 946686600);
}

// Kubo's daemon as far as a listing goes: files/stat of the folder, `ls` of its node. The node's
// hash and links change whenever `version` does, as another client's change would make them.
class KuboFolder {
 public:
  KuboFolder()
      : fixture_([this](const RecordedRequest& request) { return Answer(request); }),
        tree_(NewIpfsFileTree(NewIpfsClient(fixture_.address(), std::chrono::seconds(10)), "/site",
                              KuboDialect())) {}

  FileTree& tree() { return *tree_; }
  std::vector<RecordedRequest> requests() const { return fixture_.requests(); }
  std::atomic<int> version = 0;
  std::atomic<bool> nodeGone = false;

 private:
  testing::Answer Answer(const RecordedRequest& request) {
    const std::string node = "QmV" + std::to_string(version.load());
    if (request.path == "/api/v0/files/stat") {
      if (request.query == "arg=%2Fsite%2Ffile") {
        return Answer::Json(200, R"({"Hash":"QmX","Type":"file","Size":3,"Blocks":1})");
      }
      if (request.query == "arg=%2Fsite%2Fempty") {
        return Answer::Json(200, R"({"Hash":"QmE","Type":"directory","Size":0,"Blocks":0})");
      }
      if (request.query == "arg=%2Fsite%2Fa") {
        return Answer::Json(200, R"({"Hash":"Qa","Type":"file","Size":0,"Mode":"0644"})");
      }
      return Answer::Json(200, R"({"Hash":")" + node + R"(","Type":"directory","Blocks":2})");
    }
    if (request.path == "/api/v0/ls" && request.query == "arg=%2Fipfs%2F" + node && !nodeGone) {
      return Answer::Json(
          200, Links(R"({"Name":"a","Hash":"Qa","Size":)" + std::to_string(version.load()) +
                     R"(,"Type":2,"Mode":420},
                                        {"Name":"b","Hash":"Qb","Type":1,"Mode":2147484141})"));
    }
    if (request.path == "/api/v0/files/ls") {
      return Answer::Json(200, R"({"Entries":[{"Name":"a","Type":0,"Size":)" +
                                   std::to_string(version.load()) + R"(,"Hash":"Qa"},
                                   {"Name":"b","Type":1,"Size":0,"Hash":"Qb"}]})");
    }
    return Answer::Json(500, R"({"Message":"block was not found locally","Code":0})");
  }

  HttpFixture fixture_;
  std::unique_ptr<FileTree> tree_;
};

std::vector<std::string> Commands(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> commands;
  for (const RecordedRequest& request : requests) {
    commands.push_back(request.path.substr(std::string_view("/api/v0/").size()));
  }
  return commands;
}

TEST(NodeListingTest, AListingTakesTwoCallsAndSeesEveryChange) {
  KuboFolder kubo;
  EXPECT_EQ(Shown(kubo.tree().List("/")), "a file 0 644 - Qa;b dir 0 755 - Qb;");
  EXPECT_EQ(Commands(kubo.requests()), (std::vector<std::string>{"files/stat", "ls"}));
  kubo.version = 7;  // changed through the daemon between two listings
  EXPECT_EQ(Shown(kubo.tree().List("/")), "a file 7 644 - Qa;b dir 0 755 - Qb;");
  EXPECT_EQ(kubo.requests().size(), 4u);
}

TEST(NodeListingTest, AFileAnEmptyFolderAndANodeGoneAlready) {
  KuboFolder kubo;
  EXPECT_TRUE(kubo.tree().List("/file").error().Is(ErrNotAFolder()));
  EXPECT_EQ(Shown(kubo.tree().List("/empty")), "");
  EXPECT_EQ(Commands(kubo.requests()), (std::vector<std::string>{"files/stat", "files/stat"}));
  // The node was collected between the stat and the `ls`: entry by entry instead.
  kubo.nodeGone = true;
  kubo.version = 2;
  EXPECT_EQ(Shown(kubo.tree().List("/")), "a file 2 644 - Qa;b dir 0 755 - Qb;");
  EXPECT_EQ(Commands(kubo.requests()),
            (std::vector<std::string>{"files/stat", "files/stat", "files/stat", "ls", "files/ls",
                                      "files/stat", "files/stat"}));
}

}  // namespace
}  // namespace mfs
