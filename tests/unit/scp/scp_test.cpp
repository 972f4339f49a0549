// The scp protocol's remote ends over a file tree in memory: the command's flags, what the sink
// writes (and leaves whole when the client stops half-way), and the source's exact stream.
#include "scp/scp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "filetree/stamped_tree.h"
#include "support/counting_tree.h"
#include "support/log_capture.h"

namespace mfs::scp {
namespace {

using namespace std::string_literals;

// The client's side, scripted: every byte it will send is there from the start, in small
// pieces so that lines and data cross read boundaries; what the server writes is kept.
class ScriptedStream : public Stream {
 public:
  explicit ScriptedStream(std::string input) : input_(std::move(input)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == input_.size()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min({buffer.size(), input_.size() - offset_, size_t{3}});
    std::copy_n(input_.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }
  Status Write(std::string_view bytes) override {
    output += bytes;
    return {};
  }
  std::string output;

 private:
  std::string input_;
  size_t offset_ = 0;
};

std::string Contents(FileTree& tree, const std::string& path) {
  auto reader = tree.Read(path, 0, std::nullopt);
  EXPECT_TRUE(reader) << path;
  if (!reader) {
    return {};
  }
  std::string text;
  std::vector<char> buffer(4096);
  for (;;) {
    auto n = (*reader)->Read(buffer);
    if (!n) {
      break;
    }
    text.append(buffer.data(), *n);
  }
  return text;
}

void PutFile(FileTree& tree, const std::string& path, const std::string& text) {
  auto upload = StartUpload(tree, path, WriteOptions{}, false);
  ASSERT_TRUE(upload);
  ASSERT_TRUE((*upload)->Write(text));
  ASSERT_TRUE((*upload)->Finish(std::nullopt));
}

std::vector<std::string> Names(FileTree& tree, const std::string& folder) {
  std::vector<std::string> names;
  auto entries = tree.List(folder);
  EXPECT_TRUE(entries) << folder;
  for (const Entry& entry : entries ? *entries : std::vector<Entry>{}) {
    names.push_back(entry.Name);
  }
  return names;
}

struct Outcome {
  int status;
  std::string output;
};

Outcome Serve(FileTree& tree, const std::string& command, std::string input) {
  ScriptedStream stream(std::move(input));
  auto options = ParseCommand(command);
  EXPECT_TRUE(options) << command;
  const int status = options ? Serve(tree, *options, stream) : -1;
  return {status, stream.output};
}

TEST(ScpCommand, FlagsAndNames) {
  struct Case {
    std::string command;
    Direction direction;
    bool preserve, recursive, targetIsFolder;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"scp -t /a", Direction::kSink, false, false, false, {"/a"}},
      {"scp -v -r -p -t -- /a", Direction::kSink, true, true, false, {"/a"}},
      {"scp -prd -t 'x y'", Direction::kSink, true, true, true, {"x y"}},
      {"scp -q -T -f /a /b", Direction::kSource, false, false, false, {"/a", "/b"}},
      {"scp -f -- -odd", Direction::kSource, false, false, false, {"-odd"}},
  };
  for (const Case& c : cases) {
    auto options = ParseCommand(c.command);
    ASSERT_TRUE(options) << c.command << ": " << options.error().Message();
    EXPECT_EQ(options->direction, c.direction) << c.command;
    EXPECT_EQ(options->preserve, c.preserve) << c.command;
    EXPECT_EQ(options->recursive, c.recursive) << c.command;
    EXPECT_EQ(options->targetIsFolder, c.targetIsFolder) << c.command;
    EXPECT_EQ(options->names, c.names) << c.command;
  }
}

TEST(ScpCommand, RefusesWhatItDoesNotServe) {
  for (const std::string command : {"scp -t", "scp /a /b", "scp -f -t /a", "scp -t /a /b",
                                    "scp -3 -t /a", "scp -t -l 5 /a", "scp -f 'open"}) {
    EXPECT_FALSE(ParseCommand(command)) << command;
  }
  EXPECT_TRUE(IsScpCommand("scp -x"));
  EXPECT_FALSE(IsScpCommand("ls -l"));
  EXPECT_FALSE(IsScpCommand("/usr/bin/scp -t /a"));
}

TEST(ScpSink, WritesFilesWithModesAndTimes) {
  LogCapture log;
  auto tree = NewMemoryFileTree();
  ASSERT_TRUE(tree->MakeFolder("/site", false));
  PutFile(*tree, "/site/old.txt", "old text");
  const Outcome run = Serve(*tree, "scp -p -t /site",
                            "T1700000000 0 1700000000 0\nC0600 5 new.txt\nhello\0"
                            "C0640 3 old.txt\nnew\0"s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "\0\0\0\0\0\0"s);  // start, T, C and data, C and data
  EXPECT_EQ(Contents(*tree, "/site/new.txt"), "hello");
  EXPECT_EQ(Contents(*tree, "/site/old.txt"), "new");
  const Entry entry = tree->Stat("/site/new.txt").value();
  EXPECT_EQ(entry.Mode, 0600u);
  EXPECT_EQ(entry.Mtime, 1700000000);
  EXPECT_EQ(tree->Stat("/site/old.txt").value().Mode, 0640u);
  EXPECT_EQ(Names(*tree, "/site"), (std::vector<std::string>{"new.txt", "old.txt"}));
}

// With -p the sent time is the stamp of the file's bytes: one touch a file, whatever its mode; and
// what the save's plan found serves the sink's checks, so a new file costs two stats (the name and
// its folder; the stamp's node comes with the next stat), and one more after a chmod.
TEST(ScpSink, EachFileIsStampedOnceWithTheSentTime) {
  LogCapture log;
  auto counted = std::make_shared<testing::CountingTree>();
  auto tree = NewStampedFileTree(counted, [] { return int64_t{1800000000}; });
  ASSERT_TRUE(tree->MakeFolder("/site", false));
  counted->calls.clear();
  const Outcome run = Serve(*tree, "scp -p -t /site",
                            "T1700000000 0 1700000000 0\nC0600 5 a.txt\nhello\0"
                            "T1600000000 0 1600000000 0\nC0644 2 b.txt\nhi\0"s);
  EXPECT_EQ(run.status, 0);
  const std::map<std::string, int> expected = {
      {"stat", 1 + 2 * 2 + 1}, {"write", 2}, {"touch", 2}, {"mv", 2}, {"chmod", 1}};
  EXPECT_EQ(counted->calls, expected);
  const Result<Entry> a = counted->Inner().Stat("/site/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Mtime, 1700000000);
  EXPECT_EQ(a->Mode, 0600u);
  EXPECT_EQ(tree->Stat("/site/a.txt")->Mtime, 1700000000);
  EXPECT_EQ(counted->Inner().Stat("/site/b.txt")->Mtime, 1600000000);
}

TEST(ScpSink, TargetNamesTheFileItself) {
  LogCapture log;
  auto tree = NewMemoryFileTree();
  const Outcome run = Serve(*tree, "scp -t /renamed", "C0755 2 whatever\nhi\0"s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Contents(*tree, "/renamed"), "hi");
  // Without -p a new file takes the sent mode under the umask.
  EXPECT_EQ(tree->Stat("/renamed").value().Mode, 0755u);
}

TEST(ScpSink, ClientGoneHalfWayLeavesTheOldFileWhole) {
  LogCapture log;
  auto tree = NewMemoryFileTree();
  PutFile(*tree, "/f", "the old content");
  const Outcome cut = Serve(*tree, "scp -t /f", "C0644 100 f\npartial"s);
  EXPECT_EQ(cut.status, 1);
  // The client's own failure after the data: nothing is moved over the file either.
  const Outcome failed = Serve(*tree, "scp -t /f", "C0644 3 f\nabc\1scp: read error\n"s);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(Contents(*tree, "/f"), "the old content");
  EXPECT_EQ(Names(*tree, "/"), std::vector<std::string>{"f"});
}

TEST(ScpSink, FoldersWithRecursion) {
  LogCapture log;
  auto tree = NewMemoryFileTree();
  const Outcome run =
      Serve(*tree, "scp -r -t /", "D0755 0 top\nC0644 1 a\nA\0D0700 0 sub\nC0644 1 b\nB\0E\nE\n"s);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Contents(*tree, "/top/a"), "A");
  EXPECT_EQ(Contents(*tree, "/top/sub/b"), "B");
  // Onto a name that is not there, the first folder takes the target's name.
  const Outcome renamed = Serve(*tree, "scp -r -t /copy", "D0755 0 top\nC0644 1 a\nA\0E\n"s);
  EXPECT_EQ(renamed.status, 0);
  EXPECT_EQ(Contents(*tree, "/copy/a"), "A");
}

TEST(ScpSink, ProtocolErrorsEndTheExchange) {
  LogCapture log;
  struct Case {
    std::string command;
    std::string input;
  };
  const Case cases[] = {
      {"scp -t /", "C0644 1 ../up\nX\0"s},
      {"scp -t /", "C0644 1 a/b\nX\0"s},
      {"scp -t /", "C0644 1 a\0b\nX\0"s},
      {"scp -t /", "C0644 x a\n"s},
      {"scp -t /", "D0755 0 dir\nE\n"s},  // a folder without -r
      {"scp -r -t /", "E\n"s},
      {"scp -t /", "T1 0 1 0\n"s},  // times without -p
      {"scp -t /", "Xjunk\n"s},
      {"scp -t /", std::string(kMaxLineBytes + 10, 'C')},
  };
  for (const Case& c : cases) {
    auto tree = NewMemoryFileTree();
    const Outcome run = Serve(*tree, c.command, c.input);
    EXPECT_EQ(run.status, 1) << c.input.substr(0, 40);
    EXPECT_TRUE(run.output.find("\2scp: ") != std::string::npos) << c.input.substr(0, 40);
    EXPECT_TRUE(Names(*tree, "/").empty()) << c.input.substr(0, 40);
  }
}

TEST(ScpSink, NamesAboveTheRootAreRefused) {
  LogCapture log;
  auto tree = NewMemoryFileTree();
  const Outcome run = Serve(*tree, "scp -t ../../x", "C0644 1 x\nX\0"s);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.output.starts_with("\1scp: ")) << run.output;
  EXPECT_TRUE(run.output.find("permission denied") != std::string::npos) << run.output;
  EXPECT_TRUE(Names(*tree, "/").empty());
}

TEST(ScpSource, SendsFilesAndFolders) {
  LogCapture log;
  auto tree = NewMemoryFileTree();
  ASSERT_TRUE(tree->MakeFolder("/d", false));
  PutFile(*tree, "/d/a", "hello");
  ASSERT_TRUE(tree->Chmod("/d/a", 0600));
  ASSERT_TRUE(tree->Touch("/d/a", 1700000000));
  // Every answer of the client is a zero byte: one to start, one after each line and file.
  const Outcome file = Serve(*tree, "scp -p -f /d/a", "\0\0\0\0"s);
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.output, "T1700000000 0 1700000000 0\nC0600 5 a\nhello\0"s);
  const Outcome folder = Serve(*tree, "scp -r -f /d", "\0\0\0\0\0"s);
  EXPECT_EQ(folder.status, 0);
  EXPECT_EQ(folder.output, "D0755 0 d\nC0600 5 a\nhello\0E\n"s);
}

TEST(ScpSource, ReportsWhatItCannotSendAndGoesOn) {
  LogCapture log;
  auto tree = NewMemoryFileTree();
  ASSERT_TRUE(tree->MakeFolder("/d", false));
  PutFile(*tree, "/f", "x");
  const Outcome run = Serve(*tree, "scp -f /missing /d ../up /f", "\0\0\0"s);
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> expected = {"\1scp: /missing: ", "\1scp: /d: not a regular file",
                                             "\1scp: \"../up\" is outside the root",
                                             "C0644 1 f\nx\0"s};
  size_t at = 0;
  for (const std::string& part : expected) {
    const size_t found = run.output.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << run.output;
    at = found + part.size();
  }
}

}  // namespace
}  // namespace mfs::scp
