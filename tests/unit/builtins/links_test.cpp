// Symbolic links through the built-ins: Emacs's lock links (ln -s makes one once, readlink,
// ls -l, stat and test show it as a link whose target is only text, ln -sf replaces it, rm
// removes it), and links kept by the site, followed inside the tree.
#include "filetree/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins_fixture.h"
#include "filetree/lock_links.h"

namespace mfs {
namespace {

struct Step {
  std::vector<std::string> argv;
  std::string out;
  int status = 0;
  std::string err = "";
};

TEST(BuiltinsLinks, MakeShowAndRemoveALockLink) {
  const std::shared_ptr<FileTree> tree = NewLockLinkTree(NewSiteTree(), [] { return kSiteTime; });
  ShellState state;
  const std::string lock = "/sub/.#a.txt";
  const std::string holder = "user@host.4242:1700000000";
  const Step steps[] = {
      {{"ln", "-s", holder, lock}, ""},
      {{"ln", "-s", "other@host.1:1", lock},
       "",
       1,
       "ln: failed to create symbolic link '/sub/.#a.txt': File exists\n"},
      {{"readlink", lock}, holder + "\n"},
      {{"readlink", "/sub/a.txt"}, "", 1},
      {{"test", "-h", lock}, ""},
      {{"test", "-L", lock}, ""},
      {{"test", "-e", lock}, "", 1},  // the target is not followed: a link to nothing
      {{"test", "-f", lock}, "", 1},
      {{"stat", "-c", "%N %F %s %A %f", lock},
       "'/sub/.#a.txt' -> '" + holder + "' symbolic link 25 lrwxrwxrwx a1ff\n"},
      {{"ls", "-lA", "/sub"},
       "total 4\n"
       "lrwxrwxrwx 1 vorlan vorlan 25 Nov 14  2023 .#a.txt -> " +
           holder +
           "\n"
           "-rw-r--r-- 1 vorlan vorlan  2 Nov 14  2023 a.txt\n"},
      {{"ln", "-sf", "other@host.1:1", lock}, ""},
      {{"readlink", lock}, "other@host.1:1\n"},
      {{"cat", lock}, "", 1, "cat: /sub/.#a.txt: No such file or directory\n"},
      {{"rm", "-f", lock}, ""},
      {{"readlink", lock}, "", 1},
      {{"ln", "-s", holder, "/missing/.#x"},
       "",
       1,
       "ln: failed to create symbolic link '/missing/.#x': No such file or directory\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.argv));
    ExpectAnswer(RunBuiltin(*tree, state, step.argv), step.out, step.status, step.err);
  }
}

// Over a tree that keeps links (as Kubo's MFS): what names a file follows them inside the tree.
TEST(BuiltinsLinks, FollowSiteLinksInsideTheTree) {
  auto site = std::shared_ptr<FileTree>(NewMemoryFileTree(/*keepsLinks=*/true));
  {
    testing::TextReader a("a\n");
    ASSERT_TRUE(site->Write("/sub/a.txt", a, WriteOptions{}));
  }
  const std::shared_ptr<FileTree> tree = NewLinkFollowingTree(site);
  ShellState state;
  const Step steps[] = {
      {{"ln", "-s", "sub", "/d"}, ""},
      {{"ln", "-s", "../../d/a.txt", "/sub/up"}, ""},  // ".." stops at "/"
      {{"ln", "-s", "/loop", "/loop"}, ""},
      {{"test", "-f", "/d/a.txt"}, ""},
      {{"test", "-d", "/d"}, ""},
      {{"test", "-h", "/d"}, ""},
      {{"test", "-e", "/loop"}, "", 1},
      {{"readlink", "-f", "/sub/up"}, "/sub/a.txt\n"},
      {{"readlink", "-f", "/loop"}, "", 1},
      {{"readlink", "-m", "/loop"}, "/loop\n"},  // as GNU's: TRAMP finds a cycle so
      {{"stat", "-L", "-c", "%F %s", "/sub/up"}, "regular file 2\n"},
      {{"cat", "/sub/up"}, "a\n"},
      {{"cd", "/d"}, ""},
      {{"pwd"}, "/d\n"},
      {{"cat", "a.txt"}, "a\n"},
      {{"ln", "/d/a.txt", "/hard"},
       "",
       1,
       "ln: failed to create hard link '/hard' => '/d/a.txt': Operation not supported\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.argv));
    ExpectAnswer(RunBuiltin(*tree, state, step.argv), step.out, step.status, step.err);
  }
}

}  // namespace
}  // namespace mfs
