// Named pipes in the memory folder: each open waits for the other end, the bytes cross a bounded
// buffer whole and in order, the end comes once the writer closes, a writer without readers gets
// a broken pipe, a stop wakes a waiting open, and the name behaves as a file's name.
#include "filetree/named_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "filetree/memory_folder.h"
#include "support/tree_files.h"

namespace mfs {
namespace {

using testing::Contents;
using testing::Put;

// The scope of a session's thread that nothing stops.
struct Unstopped : PipeWaitStop {
  Unstopped() : PipeWaitStop([] { return false; }) {}
};

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + i % 23);
  }
  return text;
}

TEST(NamedPipe, CarriesMoreThanItsBufferToTheReaderAndEndsWithTheWriter) {
  auto site = NewMemoryFileTree();
  auto tree = NewMemoryFolderTree(*site, "/tmp");
  ASSERT_TRUE(tree->MakePipe("/tmp/p"));
  const std::string sent = Pattern(5 * kNamedPipeBytes + 17);
  const Unstopped scope;
  Status written;
  std::thread writer([&] {
    const Unstopped writerScope;
    written = Put(*tree, "/tmp/p", sent);
  });
  EXPECT_EQ(Contents(*tree, "/tmp/p"), sent);  // read up to the end: the writer has closed
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(tree->Stat("/tmp/p")->Size, 0u);  // nothing of it was held in the folder
}

TEST(NamedPipe, AWriterWhoseReaderHasGoneGetsABrokenPipe) {
  auto pipe = std::make_shared<NamedPipe>(16);
  const Unstopped scope;
  Status written;
  std::thread writer([&] {
    const Unstopped writerScope;
    auto end = pipe->OpenWriter();
    written = end ? (*end)->Write(std::string(64, 'x')) : Status(Fail(end.error()));
  });
  {
    auto reader = pipe->OpenReader();
    ASSERT_TRUE(reader);
  }  // closed unread
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(ErrBrokenPipe()));
}

TEST(NamedPipe, AStopWakesAnOpenThatWaitsForTheOtherEnd) {
  auto pipe = std::make_shared<NamedPipe>();
  for (const bool forWriting : {false, true}) {
    std::atomic<bool> stop = false;
    std::optional<Error> failure;
    std::thread opener([&] {
      const PipeWaitStop scope([&stop] { return stop.load(); });
      if (forWriting) {
        auto end = pipe->OpenWriter();
        failure = end ? std::nullopt : std::optional(end.error());
      } else {
        auto end = pipe->OpenReader();
        failure = end ? std::nullopt : std::optional(end.error());
      }
    });
    stop = true;
    opener.join();
    ASSERT_TRUE(failure) << forWriting;
    EXPECT_TRUE(failure->Is(ErrPipeWaitStopped()));
  }
}

TEST(NamedPipe, AThreadThatNothingCanWakeNeverWaits) {
  auto pipe = std::make_shared<NamedPipe>();
  auto reader = pipe->OpenReader();
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().Is(ErrPipeWaitStopped()));
}

TEST(NamedPipe, LivesOnlyInTheMemoryFolderAndGoesWithItsName) {
  auto site = NewMemoryFileTree();
  auto tree = NewMemoryFolderTree(*site, "/tmp");
  ASSERT_TRUE(tree->MakePipe("/tmp/p"));
  EXPECT_TRUE(tree->Stat("/tmp/p")->IsPipe());
  auto listed = tree->List("/tmp");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().IsPipe());

  Status outside = tree->MakePipe("/p");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(ErrNotPermitted()));
  EXPECT_FALSE(site->Stat("/p"));
  EXPECT_TRUE(tree->MakePipe("/tmp/p").error().Is(ErrFileExists()));
  EXPECT_TRUE(tree->Copy("/tmp/p", "/tmp/q").error().Is(ErrNotSupported()));
  EXPECT_FALSE(tree->Move("/tmp/p", "/p"));  // no pipe crosses into the site

  ASSERT_TRUE(tree->Move("/tmp/p", "/tmp/moved"));
  EXPECT_TRUE(tree->Stat("/tmp/moved")->IsPipe());
  EXPECT_TRUE(tree->PipeAt("/tmp/moved"));
  EXPECT_FALSE(tree->PipeAt("/tmp/p"));
  // A file put in its place is a file again.
  ASSERT_TRUE(Put(*tree, "/tmp/f", "text"));
  ASSERT_TRUE(tree->Move("/tmp/f", "/tmp/moved"));
  EXPECT_FALSE(tree->Stat("/tmp/moved")->IsPipe());
  EXPECT_EQ(Contents(*tree, "/tmp/moved"), "text");

  ASSERT_TRUE(tree->MakePipe("/tmp/gone"));
  ASSERT_TRUE(tree->Remove("/tmp/gone", false));
  EXPECT_FALSE(tree->Stat("/tmp/gone"));
  ASSERT_TRUE(Put(*tree, "/tmp/gone", "a file"));
  EXPECT_EQ(Contents(*tree, "/tmp/gone"), "a file");
}

}  // namespace
}  // namespace mfs
