// The order of the shared tree's changes: a write never reaches the store's tree while a move is
// under way, yet a long write's bytes travel during the move.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "filetree/held_bytes.h"
#include "filetree/rules.h"
#include "filetree/stamped_tree.h"
#include "support/test_readers.h"

namespace mfs {
namespace {

using testing::PatternReader;
using testing::ReadToEnd;
using testing::TextReader;

constexpr auto kWait = std::chrono::seconds(60);

// A tree in memory whose moves wait at a gate, and which notes every write or placing of bytes
// that comes while a move is under way.
class GatedMoves final : public FileTree {
 public:
  Result<Entry> Stat(const std::string& p) override { return memory_->Stat(p); }
  Result<std::vector<Entry>> List(const std::string& p) override { return memory_->List(p); }
  Status MakeFolder(const std::string& p, bool parents) override {
    return memory_->MakeFolder(p, parents);
  }
  Status Move(const std::string& from, const std::string& to) override {
    std::unique_lock lock(mutex_);
    moving_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    Status moved = memory_->Move(from, to);
    moving_ = false;
    return moved;
  }
  bool MoveReplacesInOneStep(const std::string& p) override {
    return memory_->MoveReplacesInOneStep(p);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return memory_->Copy(from, to);
  }
  Status Remove(const std::string& p, bool recursive) override {
    return memory_->Remove(p, recursive);
  }
  Status Touch(const std::string& p, int64_t mtime) override { return memory_->Touch(p, mtime); }
  Status Chmod(const std::string& p, uint32_t mode) override { return memory_->Chmod(p, mode); }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& p, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return memory_->Read(p, offset, count);
  }
  Status Write(const std::string& p, Reader& contents, const WriteOptions& options) override {
    NoteChange();
    return memory_->Write(p, contents, options);
  }
  Status MakeLink(const std::string& p, const std::string&) override {
    return tree::LinksNotSupported(p);
  }
  Status Create(const std::string& p) override { return tree::CreateByWriting(*this, p); }
  Result<std::string> Store(const std::string&, Reader& contents) override {
    Result<std::string> stored = tree::StoreInIdentifier(contents);
    std::lock_guard lock(mutex_);
    ++stored_;
    changed_.notify_all();
    return stored;
  }
  Status Place(const std::string& id, const std::string& p, const WriteOptions& options) override {
    NoteChange();
    TextReader bytes(id);
    return memory_->Write(p, bytes, options);
  }
  Status MakePipe(const std::string& p) override { return tree::PipesNotPermitted(p); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& p) override {
    return tree::NoPipeAt(p);
  }

  bool WaitFor(bool (GatedMoves::*what)() const) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return (this->*what)(); });
  }
  bool Moving() const { return moving_; }
  bool Stored() const { return stored_ > 0; }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Overlaps() {
    std::lock_guard lock(mutex_);
    return overlaps_;
  }

 private:
  void NoteChange() {
    std::lock_guard lock(mutex_);
    overlaps_ += moving_ ? 1 : 0;
  }

  std::unique_ptr<FileTree> memory_ = NewMemoryFileTree();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool moving_ = false;
  bool open_ = false;
  int stored_ = 0;
  int overlaps_ = 0;
};

TEST(StampedTreeOrder, WritesWaitForAMoveWhileALongWritesBytesTravel) {
  auto gated = std::make_shared<GatedMoves>();
  std::shared_ptr<FileTree> tree = NewStampedFileTree(gated, [] { return 1800000000; });
  TextReader old("old");
  ASSERT_TRUE(tree->Write("/a", old, WriteOptions{}));

  std::thread move([&] { EXPECT_TRUE(tree->Move("/a", "/b")); });
  ASSERT_TRUE(gated->WaitFor(&GatedMoves::Moving));
  constexpr size_t kLong = 3 * 1024 * 1024;
  std::thread longWrite([&] {
    PatternReader bytes(7, kLong);
    EXPECT_TRUE(tree->Write("/long", bytes, WriteOptions{}));
  });
  std::thread shortWrite([&] {
    TextReader bytes("short");
    EXPECT_TRUE(tree->Write("/short", bytes, WriteOptions{}));
  });
  const bool stored = gated->WaitFor(&GatedMoves::Stored);
  gated->Open();
  move.join();
  longWrite.join();
  shortWrite.join();

  EXPECT_TRUE(stored) << "a long write's bytes waited for the move";
  EXPECT_EQ(gated->Overlaps(), 0) << "a write reached the tree during a move";
  PatternReader expected(7, kLong);
  EXPECT_EQ(ReadToEnd(**tree->Read("/long", 0, std::nullopt)).value_or("?"),
            ReadToEnd(expected).value_or("!"));
  EXPECT_EQ(ReadToEnd(**tree->Read("/short", 0, std::nullopt)).value_or("?"), "short");
  EXPECT_EQ(ReadToEnd(**tree->Read("/b", 0, std::nullopt)).value_or("?"), "old");
}

}  // namespace
}  // namespace mfs
