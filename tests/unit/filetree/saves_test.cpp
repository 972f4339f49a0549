// Saves whose moves fail the way a daemon's do, over a tree whose move replaces a file in one
// step (as Kubo's) and over one that removes the file first (as js-ipfs), and the leftovers a
// crash leaves: the old or the new content is always whole under the real name or the name the
// error gives, and the next start settles what is left without losing either.
#include "filetree/saves.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "filetree/held_bytes.h"
#include "filetree/rules.h"
#include "support/plain_tree.h"
#include "support/test_readers.h"

namespace mfs {
namespace {

using testing::ReadToEnd;
using testing::TextReader;

// How a move onto an existing file goes wrong: before or after the target's removal (which a
// daemon that cannot replace in one step makes itself, and any daemon may fail after), or with
// only the answer lost.
enum class Fault { kNone, kBeforeRemoval, kAfterRemoval, kAfterRemovalOnce, kLostAnswer };

class FaultyMoves final : public testing::PlainTree {
 public:
  FaultyMoves(FileTree& inner, std::string failingTarget, bool oneStep)
      : inner_(inner), target_(std::move(failingTarget)), oneStep_(oneStep) {}
  Fault fault = Fault::kNone;
  bool refuseMarking = false;  // refuse every move to a ready name
  int moves = 0;

  bool MoveReplacesInOneStep(const std::string&) override { return oneStep_; }
  Status Move(const std::string& from, const std::string& to) override {
    ++moves;
    if (refuseMarking && to.find(".saved-") != std::string::npos) {
      return Fail("files/mv: refused to mark");
    }
    if (to != target_ || fault == Fault::kNone) {
      return inner_.Move(from, to);
    }
    const Fault now = fault;
    if (now == Fault::kAfterRemovalOnce) {
      fault = Fault::kNone;
    }
    switch (now) {
      case Fault::kBeforeRemoval:
        return Fail("files/mv: refused");
      case Fault::kLostAnswer:
        (void)inner_.Move(from, to);
        return Fail("files/mv: connection reset");
      default:
        (void)inner_.Remove(to, false);
        return Fail("files/mv: failed after the removal");
    }
  }

  Result<Entry> Stat(const std::string& p) override { return inner_.Stat(p); }
  Result<std::vector<Entry>> List(const std::string& p) override { return inner_.List(p); }
  Status MakeFolder(const std::string& p, bool parents) override {
    return inner_.MakeFolder(p, parents);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return inner_.Copy(from, to);
  }
  Status Remove(const std::string& p, bool recursive) override {
    return inner_.Remove(p, recursive);
  }
  Status Touch(const std::string& p, int64_t mtime) override { return inner_.Touch(p, mtime); }
  Status Chmod(const std::string& p, uint32_t mode) override { return inner_.Chmod(p, mode); }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& p, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return inner_.Read(p, offset, count);
  }
  Status Write(const std::string& p, Reader& contents, const WriteOptions& options) override {
    return inner_.Write(p, contents, options);
  }

 private:
  FileTree& inner_;
  std::string target_;
  bool oneStep_;
};

// Every file below `folder` with its content.
void Collect(FileTree& files, const std::string& folder, std::map<std::string, std::string>& all) {
  for (const Entry& entry : files.List(folder).value_or(std::vector<Entry>{})) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
    if (entry.IsFolder()) {
      Collect(files, path, all);
    } else {
      all[path] = ReadToEnd(**files.Read(path, 0, std::nullopt)).value_or("?");
    }
  }
}

std::map<std::string, std::string> Files(FileTree& files) {
  std::map<std::string, std::string> all;
  Collect(files, "/", all);
  return all;
}

void Put(FileTree& files, const std::string& path, std::string text) {
  TextReader reader(std::move(text));
  ASSERT_TRUE(files.Write(path, reader, WriteOptions{}));
}

constexpr bool kOneStep = true, kRemovesFirst = false;

TEST(Saves, AFailedMoveNeverLosesBothVersions) {
  struct Case {
    const char* name;
    bool oneStep;
    Fault fault;
    bool refuseMarking;
    bool saved;
    const char* page;  // what /page.html holds afterwards, "" when only the kept copy has it
    const char* kept;  // the tag of the name the copy is kept under, then
  };
  const Case cases[] = {
      {"refused before removal", kOneStep, Fault::kBeforeRemoval, false, false, "old", ""},
      {"failed after removal, once", kOneStep, Fault::kAfterRemovalOnce, false, true, "new", ""},
      {"answer lost", kOneStep, Fault::kLostAnswer, false, true, "new", ""},
      {"failed after removal, again", kOneStep, Fault::kAfterRemoval, false, false, "", ".saved-"},
      {"failed after removal, marking refused", kOneStep, Fault::kAfterRemoval, true, false, "",
       ".saving-"},
      {"removing first: refused before removal", kRemovesFirst, Fault::kBeforeRemoval, false, false,
       "old", ""},
      {"removing first: failed after removal, once", kRemovesFirst, Fault::kAfterRemovalOnce, false,
       true, "new", ""},
      {"removing first: answer lost", kRemovesFirst, Fault::kLostAnswer, false, true, "new", ""},
      {"removing first: failed after removal, again", kRemovesFirst, Fault::kAfterRemoval, false,
       false, "", ".saved-"},
      {"removing first: marking refused", kRemovesFirst, Fault::kNone, true, false, "old", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FileTree> memory = NewMemoryFileTree();
    Put(*memory, "/page.html", "old");
    FaultyMoves files(*memory, "/page.html", c.oneStep);
    files.fault = c.fault;
    files.refuseMarking = c.refuseMarking;
    TextReader reader("new");
    Status saved = ReplaceFile(files, "/page.html", reader);
    EXPECT_EQ(bool(saved), c.saved) << (saved ? "" : saved.error().Message());
    std::map<std::string, std::string> after = Files(*memory);
    if (*c.page != '\0') {
      EXPECT_EQ(after, (std::map<std::string, std::string>{{"/page.html", c.page}}));
      continue;
    }
    // The only whole copy stays under the name the error gives, and the start never removes it:
    // from a ready name it takes the file's place; a staging name it leaves as it is.
    ASSERT_EQ(after.size(), 1u);
    const auto& [kept, content] = *after.begin();
    EXPECT_EQ(content, "new");
    EXPECT_NE(kept.find(c.kept), std::string::npos) << kept;
    EXPECT_NE(saved.error().Message().find("kept as " + kept), std::string::npos)
        << saved.error().Message();
    tree::RecoverLeftovers(*memory);
    const bool ready = std::string_view(c.kept) == ".saved-";
    EXPECT_EQ(Files(*memory),
              (std::map<std::string, std::string>{{ready ? "/page.html" : kept, "new"}}));
  }
}

// Where the move replaces a file in one step, the staged copy goes straight over it.
TEST(Saves, ASaveMovesItsCopyOnceWhereTheMoveReplacesInOneStep) {
  for (const auto& [oneStep, moves] : {std::pair{kOneStep, 1}, std::pair{kRemovesFirst, 2}}) {
    SCOPED_TRACE(oneStep ? "one step" : "removing first");
    std::unique_ptr<FileTree> memory = NewMemoryFileTree();
    Put(*memory, "/page.html", "old");
    FaultyMoves files(*memory, "/page.html", oneStep);
    TextReader reader("new");
    ASSERT_TRUE(ReplaceFile(files, "/page.html", reader));
    EXPECT_EQ(files.moves, moves);
    EXPECT_EQ(Files(*memory), (std::map<std::string, std::string>{{"/page.html", "new"}}));
  }
}

TEST(Saves, StartSettlesEveryLeftoverOfItsOwnAndNothingElse) {
  std::unique_ptr<FileTree> files = NewMemoryFileTree();
  ASSERT_TRUE(files->MakeFolder("/d", false));
  const std::map<std::string, std::string> before = {
      {"/a", "old a"},
      {"/.a.saving-0123456789abcdef", "half"},      // cut off while written: the old file stands
      {"/d/.b.saved-00000000000000ff", "whole b"},  // crashed after the removal of b
      {"/c", "old c"},
      {"/.c.saved-abcdef0123456789", "new c"},  // crashed before the removal of c
      {"/d/e", "old e"},
      {"/d/.e.sftp-1234", "upload"},  // an upload staged by an earlier version
      // its file is missing: the only copy of a save whose every move failed, or the part of a
      // new file that a crash cut off; either way it must not take the file's name
      {"/.g.saving-00000000000000aa", "whole or not"},
      {"/.hidden", "mine"},
      {"/.f.saved-not-hex", "mine too"},
      {"/.h.saved-cafe", "a hex word of mine"},
      {"/.saving-0123456789abcdef", "no target name"},
  };
  for (const auto& [path, content] : before) {
    Put(*files, path, content);
  }
  tree::RecoverLeftovers(*files);
  EXPECT_EQ(Files(*files), (std::map<std::string, std::string>{
                               {"/a", "old a"},
                               {"/d/b", "whole b"},
                               {"/c", "old c"},
                               {"/d/e", "old e"},
                               {"/.g.saving-00000000000000aa", "whole or not"},
                               {"/.hidden", "mine"},
                               {"/.f.saved-not-hex", "mine too"},
                               {"/.h.saved-cafe", "a hex word of mine"},
                               {"/.saving-0123456789abcdef", "no target name"},
                           }));
}

}  // namespace
}  // namespace mfs
