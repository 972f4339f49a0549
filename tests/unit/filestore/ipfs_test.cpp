// The store against the real development IPFS daemon (tools/ipfs-dev), one per test suite.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "filestore/filestore.h"
#include "support/dev_daemon.h"
#include "support/test_readers.h"

namespace mfs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::chrono::seconds kDeadline{600};

using testing::DevDaemon;
using testing::PatternReader;
using testing::ReadToEnd;
using testing::TempDir;
using testing::TextReader;

Status SetText(Filestore& store, std::string name, std::string text) {
  File file{std::move(name), "", std::make_unique<TextReader>(std::move(text))};
  return store.Set(file);
}

Result<std::string> GetText(Filestore& store, const std::string& name) {
  Result<std::unique_ptr<File>> file = store.Get(name);
  if (!file) {
    return Fail(file.error());
  }
  return ReadToEnd(*(*file)->Contents);
}

class FilestoreIpfsTest : public testing::DevDaemonSuite<FilestoreIpfsTest> {
 protected:
  // A store whose root folder is named after the running test, so that tests share nothing.
  static std::unique_ptr<Filestore> MakeStore() {
    const std::string root =
        std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Result<std::unique_ptr<Filestore>> store =
        NewIPFSFilestore(NewIpfsClient(daemon_->address(), kDeadline), root);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
};

TEST_F(FilestoreIpfsTest, StartupMakesTheRootFolderOnce) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  Result<bool> root = store->Exists("");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(*root);
  // files/mkdir of an existing folder fails, so a second start-up passes only if it skips it.
  EXPECT_NE(MakeStore(), nullptr);
}

TEST_F(FilestoreIpfsTest, ExistsForAFolderAFileAndMissingNames) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SetText(*store, "folder/file.txt", "x"));

  const std::vector<std::pair<std::string, bool>> cases = {
      {"folder", true},   {"folder/file.txt", true}, {"/folder/../folder/", true},
      {"missing", false}, {"folder/missing", false}, {"folder/file.txt/below", false},
  };
  for (const auto& [name, expected] : cases) {
    Result<bool> exists = store->Exists(name);
    ASSERT_TRUE(exists) << name << ": " << exists.error().Message();
    EXPECT_EQ(*exists, expected) << name;
  }
}

TEST_F(FilestoreIpfsTest, LargeFileRoundTripsByteForByte) {
  constexpr size_t kSize = 64 * 1024 * 1024;
  constexpr uint64_t kSeed = 42;
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  File written{"big.bin", "", std::make_unique<PatternReader>(kSeed, kSize)};
  Status set = store->Set(written);
  ASSERT_TRUE(set) << set.error().Message();

  Result<std::unique_ptr<File>> file = store->Get("big.bin");
  ASSERT_TRUE(file) << file.error().Message();
  PatternReader expected(kSeed, kSize);
  std::vector<char> got(256 * 1024);
  std::vector<char> want(got.size());
  size_t total = 0;
  while (true) {
    Result<size_t> n = (*file)->Contents->Read(got);
    if (!n) {
      ASSERT_TRUE(n.error().Is(ErrEOF())) << n.error().Message();
      break;
    }
    ASSERT_LE(total + *n, kSize);
    ASSERT_EQ(expected.Read(std::span(want.data(), *n)).value_or(0), *n);
    ASSERT_EQ(std::memcmp(got.data(), want.data(), *n), 0) << "first difference near " << total;
    total += *n;
  }
  EXPECT_EQ(total, kSize);
}

TEST_F(FilestoreIpfsTest, ShorterRewriteLeavesNoOldTail) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SetText(*store, "page.html", "a much longer first version"));
  ASSERT_TRUE(SetText(*store, "page.html", "short"));
  Result<std::string> text = GetText(*store, "page.html");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "short");
}

TEST_F(FilestoreIpfsTest, DeleteRemovesTheFile) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SetText(*store, "gone.txt", "bye"));
  Result<std::unique_ptr<File>> file = store->Get("gone.txt");
  ASSERT_TRUE(file) << file.error().Message();

  Status deleted = store->Delete(**file);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  Result<bool> exists = store->Exists("gone.txt");
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_FALSE(*exists);
  Result<std::unique_ptr<File>> again = store->Get("gone.txt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrFileNotFound()));
}

TEST_F(FilestoreIpfsTest, GetOfAFolderFailsAtTheFirstRead) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SetText(*store, "dir/inside.txt", "x"));
  Result<std::unique_ptr<File>> file = store->Get("dir");
  ASSERT_TRUE(file) << file.error().Message();

  std::array<char, 16> buffer;
  Result<size_t> read = (*file)->Contents->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(),
            "files/read: /GetOfAFolderFailsAtTheFirstRead/dir was not a file or raw bytes");
}

// This test stops and restarts its own daemon, so it does not share the suite's.
TEST(FilestoreIpfsRestartTest, ExistsFailsWhileTheDaemonIsDownAndRecovers) {
  TempDir repo;
  DevDaemon daemon(repo.path() + "/repo");
  Status started = daemon.Start();
  ASSERT_TRUE(started) << started.error().Message();
  Result<std::unique_ptr<Filestore>> store =
      NewIPFSFilestore(NewIpfsClient(daemon.address(), kDeadline), "/restart");
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE(SetText(**store, "kept.txt", "still here"));

  daemon.Stop();
  Result<bool> down = (*store)->Exists("kept.txt");
  ASSERT_FALSE(down);
  EXPECT_TRUE(IsFailedFileExistsCheck(down.error()));
  EXPECT_THAT(down.error().Message(),
              StartsWith("Failed to determine whether file exists: POST http://" +
                         daemon.address() + "/api/v0/files/stat?arg=%2Frestart%2Fkept.txt: "));
  ASSERT_TRUE(down.error().Cause());
  EXPECT_THAT(down.error().Cause()->Message(), StartsWith("POST http://"));

  started = daemon.Start();
  ASSERT_TRUE(started) << started.error().Message();
  Result<bool> back = (*store)->Exists("kept.txt");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back);
  Result<std::string> text = GetText(**store, "kept.txt");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "still here");
}

}  // namespace
}  // namespace mfs
