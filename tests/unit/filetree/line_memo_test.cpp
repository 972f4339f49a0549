// The memo of one command line: a path asked about again, or listed before, costs no call of the
// tree below it; a change through the memo is seen at once, and a change beside it (another
// session, a client of the daemon) by the next command line.
#include "filetree/line_memo.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "filetree/held_bytes.h"
#include "filetree/rules.h"
#include "support/plain_tree.h"
#include "support/test_readers.h"

namespace mfs {
namespace {

using testing::TextReader;

// The memory tree, counting the stats and listings that reach it; `failNext` makes the next
// stat fail as a broken daemon would.
class CountingTree final : public testing::PlainTree {
 public:
  FileTree& inner() { return *inner_; }
  int stats = 0;
  int lists = 0;
  bool failNext = false;

  Result<Entry> Stat(const std::string& path) override {
    ++stats;
    if (failNext) {
      failNext = false;
      return Fail("files/stat: connection refused");
    }
    return inner_->Stat(path);
  }
  Result<std::vector<Entry>> List(const std::string& path) override {
    ++lists;
    return inner_->List(path);
  }
  Status MakeFolder(const std::string& path, bool parents) override {
    return inner_->MakeFolder(path, parents);
  }
  Status Move(const std::string& from, const std::string& to) override {
    return inner_->Move(from, to);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return inner_->Copy(from, to);
  }
  Status Remove(const std::string& path, bool recursive) override {
    return inner_->Remove(path, recursive);
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    return inner_->Touch(path, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    return inner_->Chmod(path, mode);
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return inner_->Read(path, offset, count);
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    return inner_->Write(path, contents, options);
  }

 private:
  std::unique_ptr<FileTree> inner_ = NewMemoryFileTree();
};

Status WriteText(FileTree& tree, const std::string& path, std::string text) {
  TextReader reader(std::move(text));
  return tree.Write(path, reader, WriteOptions{});
}

// "size mode" of the path, or "missing".
std::string Shown(FileTree& tree, const std::string& path) {
  Result<Entry> entry = tree.Stat(path);
  if (!entry) {
    return entry.error().Is(ErrNoSuchFile()) ? "missing" : "error";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", entry->Mode);
  return std::to_string(entry->Size) + " " + mode;
}

class LineMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(below_.inner().MakeFolder("/site", false));
    ASSERT_TRUE(WriteText(below_.inner(), "/site/a.html", "one"));
    ASSERT_TRUE(WriteText(below_.inner(), "/site/b.html", "two!"));
  }

  CountingTree below_;
  LineMemo memo_{below_};
};

TEST_F(LineMemoTest, WithinALineEachPathIsAskedOnceAndAListingAnswersForItsEntries) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Shown(memo_, "/site/a.html"), "3 644");
    EXPECT_EQ(Shown(memo_, "/site/none"), "missing");
  }
  EXPECT_EQ(below_.stats, 2);
  ASSERT_TRUE(memo_.List("/site"));
  ASSERT_TRUE(memo_.List("/site"));
  EXPECT_EQ(Shown(memo_, "/site/b.html"), "4 644");
  EXPECT_EQ(below_.lists, 1);
  EXPECT_EQ(below_.stats, 2);
  // A failure of the store stands for nothing about the path: asked again.
  below_.failNext = true;
  EXPECT_EQ(Shown(memo_, "/other"), "error");
  EXPECT_EQ(Shown(memo_, "/other"), "missing");
  EXPECT_EQ(below_.stats, 4);
}

TEST_F(LineMemoTest, AChangeBesideTheMemoIsSeenByTheNextLine) {
  EXPECT_EQ(Shown(memo_, "/site/a.html"), "3 644");
  EXPECT_EQ(Shown(memo_, "/site/c.html"), "missing");
  ASSERT_TRUE(memo_.List("/site"));
  // Another session, or a client of the daemon, changes the tree.
  ASSERT_TRUE(WriteText(below_.inner(), "/site/a.html", "longer"));
  ASSERT_TRUE(WriteText(below_.inner(), "/site/c.html", "new"));
  ASSERT_TRUE(below_.inner().Remove("/site/b.html", false));
  memo_.Forget();  // the next command line
  EXPECT_EQ(Shown(memo_, "/site/a.html"), "6 644");
  EXPECT_EQ(Shown(memo_, "/site/b.html"), "missing");
  EXPECT_EQ(Shown(memo_, "/site/c.html"), "3 644");
  Result<std::vector<Entry>> entries = memo_.List("/site");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Name + " " + (*entries)[1].Name, "a.html c.html");
}

TEST_F(LineMemoTest, AChangeThroughTheMemoIsSeenAtOnce) {
  const struct {
    const char* what;
    std::function<Status(FileTree&)> change;
    const char* path;
    const char* shown;
  } cases[] = {
      {"write", [](FileTree& t) { return WriteText(t, "/site/a.html", "longer"); }, "/site/a.html",
       "6 644"},
      {"chmod", [](FileTree& t) { return t.Chmod("/site/a.html", 0600); }, "/site/a.html", "3 600"},
      {"move", [](FileTree& t) { return t.Move("/site/a.html", "/site/n.html"); }, "/site/a.html",
       "missing"},
      {"copy", [](FileTree& t) { return t.Copy("/site/a.html", "/site/c.html"); }, "/site/c.html",
       "3 644"},
      {"remove", [](FileTree& t) { return t.Remove("/site/a.html", false); }, "/site/a.html",
       "missing"},
      {"touch", [](FileTree& t) { return t.Touch("/site/c.html", 1000); }, "/site/c.html", "0 644"},
      {"mkdir", [](FileTree& t) { return t.MakeFolder("/site/c.html", false); }, "/site/c.html",
       "0 755"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingTree below;
    ASSERT_TRUE(below.inner().MakeFolder("/site", false));
    ASSERT_TRUE(WriteText(below.inner(), "/site/a.html", "one"));
    LineMemo memo(below);
    (void)Shown(memo, c.path);
    ASSERT_TRUE(memo.List("/site"));
    ASSERT_TRUE(c.change(memo));
    EXPECT_EQ(Shown(memo, c.path), c.shown);
    Result<std::vector<Entry>> entries = memo.List("/site");
    ASSERT_TRUE(entries);
    EXPECT_EQ(below.lists, 2);
  }
}

}  // namespace
}  // namespace mfs
