// Handles of one file open for writing at once, as two sessions hold them: one staged copy that
// both see and keep, a new version for an open that truncates, and the old file left whole when
// no handle closes.
#include "sftp/stage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sftp/open_file.h"
#include "support/test_readers.h"

namespace mfs::sftp {
namespace {

using testing::ReadToEnd;
using testing::TextReader;

const OpenMode kUpdate{.read = true, .write = true, .permissions = std::nullopt};
const OpenMode kSave{.write = true, .create = true, .truncate = true, .permissions = std::nullopt};

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TextReader old("....................");
    ASSERT_TRUE(tree_->Write("/f", old, WriteOptions{}));
  }
  std::unique_ptr<OpenFile> Open(const OpenMode& mode) {
    auto file = OpenFile::Open(*tree_, "/f", mode);
    EXPECT_TRUE(file) << (file ? "" : file.error().Message());
    return file ? std::move(*file) : nullptr;
  }
  std::string Stored() { return ReadToEnd(**tree_->Read("/f", 0, std::nullopt)).value_or("?"); }

  std::unique_ptr<FileTree> tree_ = NewMemoryFileTree();
};

TEST_F(StageTest, HandlesShareOneCopyThatGoesInPlaceWhenTheLastCloses) {
  auto one = Open(kUpdate);
  auto two = Open(kUpdate);
  ASSERT_TRUE(one->Write(0, "AAAA"));
  ASSERT_TRUE(two->Write(10, "BBBB"));
  EXPECT_EQ(one->Read(10, 4).value_or("?"), "BBBB");
  // By name, as another session asks: the size and the attributes set meanwhile.
  std::shared_ptr<Stage> stage = Stage::Find(*tree_, "/f");
  ASSERT_NE(stage, nullptr);
  stage->SetMode(0640);
  EXPECT_EQ(stage->Stat().Size, 20u);
  ASSERT_TRUE(one->Close());
  EXPECT_EQ(Stored(), "....................");
  ASSERT_TRUE(two->Close());
  EXPECT_EQ(Stored(), "AAAA......BBBB......");
  EXPECT_EQ(tree_->Stat("/f")->Mode, 0640u);
  EXPECT_EQ(Stage::Find(*tree_, "/f"), nullptr);
}

TEST_F(StageTest, ATruncatingOpenStartsAVersionOfItsOwn) {
  auto updating = Open(kUpdate);
  auto saving = Open(kSave);
  ASSERT_TRUE(updating->Write(0, "AAAA"));
  ASSERT_TRUE(saving->Write(0, "new"));
  EXPECT_EQ(Stage::Find(*tree_, "/f")->Stat().Size, 3u);  // the newest version shows
  ASSERT_TRUE(saving->Close());
  EXPECT_EQ(Stored(), "new");
  ASSERT_TRUE(updating->Close());  // the last to be put in place stands, whole
  EXPECT_EQ(Stored(), "AAAA................");
}

TEST_F(StageTest, TheCopyIsDroppedOnlyWhenNoHandleClosedIt) {
  auto lost = Open(kUpdate);
  ASSERT_TRUE(lost->Write(0, "XXXX"));
  lost->Abort();  // its client vanished
  EXPECT_EQ(Stored(), "....................");
  auto closing = Open(kUpdate);
  auto vanishing = Open(kUpdate);
  ASSERT_TRUE(closing->Write(0, "AAAA"));
  ASSERT_TRUE(closing->Close());
  vanishing->Abort();  // the last to let go, but the other closed: its bytes are kept
  EXPECT_EQ(Stored(), "AAAA................");
  auto listed = tree_->List("/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u) << "a staged copy was left";
}

}  // namespace
}  // namespace mfs::sftp
