// The tree in the daemon against answers that js-ipfs does not give but a broken or other daemon
// might: they become errors or defaults, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "filestore/daemon_dialect.h"
#include "filestore/ipfsclient.h"
#include "filetree/filetree.h"
#include "support/fake_daemon.h"

namespace mfs {
namespace {

using testing::Answer;
using testing::HttpFixture;
using testing::RecordedRequest;

TEST(FiletreeAnswersTest, MalformedAnswersAreErrorsOrDefaults) {
  const struct {
    std::string_view command;
    std::string body;
    std::string expected;  // the listing or stat as text, or the start of the error
  } cases[] = {
      {"files/stat", R"({"Type":"file","Size":3,"Mode":"bogus"})", "file 3 644"},
      {"files/stat", R"({"Type":"directory","Mode":7})", "dir 0 755"},
      {"files/stat", R"(["not", "an object"])", "error: files/stat: the answer is not"},
      {"files/ls", R"({"Entries":[{"Name":"a","Type":"1"}]})", "a:file"},
      {"files/ls", R"({"Entries":[{"Type":1}]})", "error: files/ls: an entry without a name"},
      {"files/ls", R"({"Entries":[7]})", "error: files/ls: an entry without a name"},
      {"files/ls", R"({"Entries":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpFixture fixture([&](const RecordedRequest&) { return Answer::Json(200, c.body); });
    std::unique_ptr<FileTree> tree = NewIpfsFileTree(
        NewIpfsClient(fixture.address(), std::chrono::seconds(10)), "/site", JsIpfsDialect());
    std::string shown;
    if (c.command == "files/stat") {
      Result<Entry> entry = tree->Stat("/x");
      shown = entry ? std::string(entry->IsFolder() ? "dir " : "file ") +
                          std::to_string(entry->Size) + " " + std::to_string(entry->Mode / 64) +
                          std::to_string(entry->Mode / 8 % 8) + std::to_string(entry->Mode % 8)
                    : "error: " + entry.error().Message();
    } else {
      Result<std::vector<Entry>> entries = tree->List("/x");
      if (!entries) {
        shown = "error: " + entries.error().Message();
      }
      for (const Entry& entry : entries.value_or(std::vector<Entry>{})) {
        shown += entry.Name + (entry.IsFolder() ? ":dir" : ":file");
      }
    }
    EXPECT_TRUE(shown.starts_with(c.expected)) << shown;
  }
}

}  // namespace
}  // namespace mfs
