// Kubo makes an empty file where nothing is in one call, a copy of the empty file that refuses a
// taken name, a missing folder and a path below a file; each refusal reads as the stat would.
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

std::string KuboError(const std::string& path, const std::string& why) {
  return R"({"Message":"cp: cannot put node in path )" + path + ": " + why +
         R"(","Code":0,"Type":"error"})";
}

TEST(DaemonCreate, OneCopyOfTheEmptyFileMakesItOrSaysWhyNot) {
  HttpFixture fixture([](const RecordedRequest& request) {
    if (request.query.contains("taken")) {
      return Answer::Json(500,
                          KuboError("/site/taken", "directory already has entry by that name"));
    }
    if (request.query.contains("missing")) {
      return Answer::Json(500, KuboError("/site/missing/x", "file does not exist"));
    }
    if (request.query.contains("file%2Fx")) {
      return Answer::Json(500, KuboError("/site/file/x", "/site/file/ is not a directory"));
    }
    return Answer{};
  });
  std::unique_ptr<FileTree> tree = NewIpfsFileTree(
      NewIpfsClient(fixture.address(), std::chrono::seconds(10)), "/site", KuboDialect());
  struct Case {
    std::string path;
    const Error& (*kind)();  // nullptr: made
    std::string named;       // the path the error names
  };
  const Case cases[] = {{"/new", nullptr, ""},
                        {"/taken", ErrFileExists, "/taken"},
                        {"/missing/x", ErrNoSuchFile, "/missing"},
                        {"/file/x", ErrNotAFolder, "/file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status made = tree->Create(c.path);
    if (c.kind == nullptr) {
      EXPECT_TRUE(made) << made.error().Message();
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Is(c.kind())) << made.error().Message();
    EXPECT_TRUE(made.error().Message().starts_with(c.named + ":")) << made.error().Message();
  }
  ASSERT_EQ(fixture.requests().size(), std::size(cases));
  for (const RecordedRequest& request : fixture.requests()) {
    EXPECT_EQ(request.path, "/api/v0/files/cp");
    EXPECT_TRUE(request.query.starts_with("arg=%2Fipfs%2Fbafyaabqkaqeaegaa&")) << request.query;
  }
}

}  // namespace
}  // namespace mfs
