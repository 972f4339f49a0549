// The recursive commands' walk over a tree whose links climb to the folders above them: grep -r
// and find follow links only where GNU's do, tell of the loops that grep -R and find -L meet and
// end; Ctrl-C ends a walk at once.
#include "builtins/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins_fixture.h"
#include "filetree/links.h"
#include "shell/interruption.h"

namespace mfs {
namespace {

// /a.txt, /sub/f, and links in /sub: to a file, to the folder above, to the top, to itself.
std::shared_ptr<FileTree> LoopingTree() {
  auto site = std::shared_ptr<FileTree>(NewMemoryFileTree(/*keepsLinks=*/true));
  for (const auto& [path, text] : {std::pair{"/a.txt", "hello a\n"}, {"/sub/f", "hello\n"}}) {
    testing::TextReader contents(text);
    EXPECT_TRUE(site->Write(path, contents, WriteOptions{}).has_value());
  }
  for (const auto& [target, path] : {std::pair{"f", "/sub/lf"},
                                     {"..", "/sub/parent"},
                                     {"/", "/sub/top"},
                                     {"../sub", "/sub/self"},
                                     {"missing", "/sub/gone"}}) {
    EXPECT_TRUE(site->MakeLink(path, target).has_value()) << path;
  }
  return NewLinkFollowingTree(site);
}

struct WalkCase {
  std::string cwd;
  std::vector<std::string> argv;
  std::string out;
  std::string err = "";
  int status = 0;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
  PrintWords(c.argv, os);
}

class BuiltinsWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(BuiltinsWalk, FollowsLinksAsGnuAndEndsAtLoops) {
  const WalkCase& c = GetParam();
  const std::shared_ptr<FileTree> tree = LoopingTree();
  ShellState state;
  state.cwd = c.cwd;
  ExpectAnswer(RunBuiltin(*tree, state, c.argv), c.out, c.status, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuiltinsWalk,
    ::testing::Values(
        // -r reads the links it is given, and passes over the ones it meets.
        WalkCase{"/", {"grep", "-r", "hello", "/"}, "/a.txt:hello a\n/sub/f:hello\n"},
        WalkCase{"/sub", {"grep", "-r", "hello"}, "f:hello\n"},
        WalkCase{"/",
                 {"grep", "-r", "hello", "sub/top"},
                 "sub/top/a.txt:hello a\nsub/top/sub/f:hello\n"},
        WalkCase{"/", {"grep", "-rl", "hello", "sub/lf"}, "sub/lf\n"},
        // -R follows them all, and tells of each folder it reaches again below itself.
        WalkCase{"/",
                 {"grep", "-R", "hello", "/"},
                 "/a.txt:hello a\n/sub/f:hello\n/sub/lf:hello\n",
                 "grep: /sub/gone: No such file or directory\n"
                 "grep: /sub/parent: warning: recursive directory loop\n"
                 "grep: /sub/self: warning: recursive directory loop\n"
                 "grep: /sub/top: warning: recursive directory loop\n",
                 2},
        // find -P meets links as links; -H follows its start points only; -L all of them.
        WalkCase{
            "/", {"find", "sub"}, "sub\nsub/f\nsub/gone\nsub/lf\nsub/parent\nsub/self\nsub/top\n"},
        WalkCase{"/", {"find", "-H", "sub/self", "-name", "p*"}, "sub/self/parent\n"},
        WalkCase{"/", {"find", "sub/self", "-name", "p*"}, ""},
        WalkCase{"/",
                 {"find", "-L", ".", "-type", "d"},
                 ".\n./sub\n",
                 "find: File system loop detected; './sub/parent' is part of the same file "
                 "system loop as '.'.\n"
                 "find: File system loop detected; './sub/self' is part of the same file system "
                 "loop as './sub'.\n"
                 "find: File system loop detected; './sub/top' is part of the same file system "
                 "loop as '.'.\n",
                 1},
        WalkCase{"/",
                 {"find", "-L", "sub", "-maxdepth", "2", "-name", "f"},
                 "sub/f\n",
                 "find: File system loop detected; 'sub/parent/sub' is part of the same file "
                 "system loop as 'sub'.\n"
                 "find: File system loop detected; 'sub/self' is part of the same file system "
                 "loop as 'sub'.\n"
                 "find: File system loop detected; 'sub/top/sub' is part of the same file "
                 "system loop as 'sub'.\n",
                 1}));

TEST(BuiltinsWalkStops, AtCtrlCAndAtTheVisitorsWord) {
  const std::shared_ptr<FileTree> tree = LoopingTree();
  ShellState state;
  Interruption interruption;
  state.interruption = &interruption;
  interruption.Arm();
  ASSERT_TRUE(interruption.Interrupt());
  ExpectAnswer(RunBuiltin(*tree, state, {"find", "-L", "/"}), "", 0, "");
  ExpectAnswer(RunBuiltin(*tree, state, {"grep", "-R", "hello", "/"}), "", 1, "");

  (void)interruption.Disarm();
  testing::TextReader nothing("");
  CapturedOutput out;
  BuiltinContext context{*tree, state, CommandIo{nothing, out, out}, nullptr};
  TreeWalk walk(context, "test", LinkRule::kAlways);
  std::vector<std::string> met;
  const WalkVisitor visitor{
      .visit =
          [&](const WalkEntry& entry) {
            met.push_back(entry.shown);
            return met.size() < 3 ? WalkStep::kEnter : WalkStep::kStop;
          },
      .loop = [](const WalkEntry&, const WalkEntry&) { FAIL() << "no loop is reached"; },
      .failed = [](const WalkEntry&, const Error& error) { FAIL() << error.Message(); },
  };
  EXPECT_EQ(walk.Walk("/", visitor), WalkEnd::kStopped);
  EXPECT_EQ(met, (std::vector<std::string>{"/", "/a.txt", "/sub"}));
  EXPECT_EQ(walk.Walk("/sub", visitor), WalkEnd::kStopped);  // a walk that ended stays ended
  EXPECT_EQ(met.size(), 3u);
}

}  // namespace
}  // namespace mfs
