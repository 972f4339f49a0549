// Handles of one file open for writing at once, as two sessions hold them: one staged copy that
// both see and keep, a new version for an open that truncates, and the old file left whole when
// no handle closes.
#include "sftp/stage.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filetree/open_files.h"
#include "filetree/stamped_tree.h"
#include "sftp/open_file.h"
#include "support/counting_tree.h"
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

// What another client does to a file while a handle writes it, through the tree that the
// sessions share: the close commits where the file is then, or nothing once it is gone, and no
// staged copy is left (the walk looks below the tree that hides them).
TEST(StageFollowsItsFile, TheCloseCommitsWhereTheFileIsNow) {
  struct Case {
    const char* what;
    std::function<void(FileTree&)> meanwhile;
    std::map<std::string, std::string> after;  // every file of the tree, by path
  };
  const Case cases[] = {
      {"renamed", [](FileTree& t) { ASSERT_TRUE(t.Move("/d/f", "/d/g")); }, {{"/d/g", "oldnew"}}},
      {"its folder renamed",
       [](FileTree& t) { ASSERT_TRUE(t.Move("/d", "/e")); },
       {{"/e/f", "oldnew"}}},
      {"removed", [](FileTree& t) { ASSERT_TRUE(t.Remove("/d/f", false)); }, {}},
      {"its folder removed", [](FileTree& t) { ASSERT_TRUE(t.Remove("/d", true)); }, {}},
      {"removed and made anew",
       [](FileTree& t) {
         ASSERT_TRUE(t.Remove("/d/f", false));
         TextReader other("other");
         ASSERT_TRUE(t.Write("/d/f", other, WriteOptions{}));
       },
       {{"/d/f", "other"}}},
      {"replaced by a rename onto it",
       [](FileTree& t) {
         TextReader saved("saved");
         ASSERT_TRUE(t.Write("/d/tmp", saved, WriteOptions{}));
         ASSERT_TRUE(t.Move("/d/tmp", "/d/f"));
       },
       {{"/d/f", "saved"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<FileTree> inner = NewMemoryFileTree();
    const std::shared_ptr<FileTree> tree = tree::NewOpenFilesTree(inner);
    TextReader old("old");
    ASSERT_TRUE(tree->Write("/d/f", old, WriteOptions{}));
    auto file = OpenFile::Open(*tree, "/d/f", kUpdate);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Write(3, "new"));
    c.meanwhile(*tree);
    ASSERT_TRUE((*file)->Close());
    std::map<std::string, std::string> files;
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
      const std::vector<Entry> entries = inner->List(folder).value_or(std::vector<Entry>{});
      for (const Entry& entry : entries) {
        const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
        if (entry.IsFolder()) {
          walk(path);
        } else {
          files[path] = ReadToEnd(**inner->Read(path, 0, std::nullopt)).value_or("?");
        }
      }
    };
    walk("/");
    EXPECT_EQ(files, c.after);
  }
}

// A time set before close (scp's and sftp's -p) is the staged copy's stamp, in the write's own
// touch; once the bytes are in (a read ended their upload), it takes a touch of its own.
TEST(StageTimes, ATimeSetBeforeCloseIsTheStampOfTheBytes) {
  struct Case {
    bool readBeforeClose;
    int touches;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.readBeforeClose ? "read before close" : "straight");
    auto counted = std::make_shared<testing::CountingTree>();
    auto tree = NewStampedFileTree(counted, [] { return int64_t{1800000000}; });
    auto file = OpenFile::Open(*tree, "/new", kSave);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Write(0, "bytes"));
    if (c.readBeforeClose) {
      ASSERT_TRUE(Stage::Find(*tree, "/new")->Read(0, 5));
    }
    ASSERT_TRUE((*file)->SetMode(0600));
    ASSERT_TRUE((*file)->SetMtime(1700000000));
    ASSERT_TRUE((*file)->Close());
    EXPECT_EQ(counted->Count("touch"), c.touches);
    const Result<Entry> stored = counted->Inner().Stat("/new");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Mtime, 1700000000);
    EXPECT_EQ(stored->Mode, 0600u);
    EXPECT_EQ(tree->Stat("/new")->Mtime, 1700000000);
  }
}

}  // namespace
}  // namespace mfs::sftp
