// The built-ins over the file tree, from tables: the command, the answer and status, and what
// the tree holds afterwards. The lines TRAMP sends are taken from its recorded sessions.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "builtins_fixture.h"

namespace mfs {
namespace {

using Case = BuiltinCase;

class BuiltinsAnswer : public ::testing::TestWithParam<Case> {};

TEST_P(BuiltinsAnswer, FromTheSiteTree) {
  const Case& c = GetParam();
  auto tree = NewSiteTree();
  ShellState state;
  ExpectAnswer(RunBuiltin(*tree, state, c.argv), c.out, c.status, c.err);
}

// The stat format TRAMP 2.5 sends for file attributes, with its markers.
const std::string kTrampStat = "((/////%N/////) %h %u %g %X %Y %Z %s /////%A///// t %i -1)";

INSTANTIATE_TEST_SUITE_P(
    Test, BuiltinsAnswer,
    ::testing::Values(
        Case{{"test", "-e", "/"}}, Case{{"test", "-e", "/ this file does not exist "}, "", "", 1},
        Case{{"test", "-d", "/sub"}}, Case{{"test", "-d", "/index.html"}, "", "", 1},
        Case{{"test", "-f", "/index.html"}}, Case{{"test", "-r", "/sub/a.txt"}},
        Case{{"test", "-w", "/"}}, Case{{"test", "-s", "/with blank.txt"}, "", "", 1},
        Case{{"test", "-h", "/index.html"}, "", "", 1},
        Case{{"test", "-e", "/INDEX.HTML"}, "", "", 1}, Case{{"test", "0"}},
        Case{{"test", "-n", ""}, "", "", 1}, Case{{"test", "-z", ""}},
        Case{{"test", "!", "-e", "/missing"}}, Case{{"test", "a", "=", "a"}},
        Case{{"test", "a", "!=", "a"}, "", "", 1}, Case{{"test", "3", "-lt", "12"}},
        Case{{"test", "-e", "/index.html", "-a", "-d", "/sub"}},
        Case{{"test", "-e", "/missing", "-o", "-d", "/sub"}},
        Case{{"test", "x", "-eq", "1"}, "", "", 2, "test: illegal number: x\n"},
        Case{{"[", "-d", "/sub", "]"}}, Case{{"[", "-d", "/sub"}, "", "", 2, "[: missing ]\n"},
        Case{{"test", "/index.html", "-nt", "/missing"}},
        // The imitated system: program folders and programs, the null device, /tmp.
        Case{{"test", "-d", "/usr/local/bin"}}, Case{{"test", "-d", "/opt/bin"}, "", "", 1},
        Case{{"test", "-x", "/bin/id"}}, Case{{"test", "-f", "/bin/id"}},
        Case{{"test", "-x", "/bin/perl"}, "", "", 1}, Case{{"test", "-c", "/dev/null"}},
        Case{{"test", "-c", "/dev/stderr"}}, Case{{"test", "-d", "/tmp"}},
        Case{{"test", "-d", "/tmp/tramp.816D5J"}, "", "", 1},
        // The session user's home: there, empty, and not to be written to.
        Case{{"test", "-d", "/home/vorlan"}}, Case{{"test", "-w", "/home/vorlan"}, "", "", 1},
        Case{{"test", "-e", "/home/vorlan/notes.txt"}, "", "", 1}));

INSTANTIATE_TEST_SUITE_P(
    Stat, BuiltinsAnswer,
    ::testing::Values(
        Case{{"env", "QUOTING_STYLE=locale", "stat", "-c", "(\"%N\" %s)", "/"},
             "",
             "(\"\u2018/\u2019\" 4096)\n"},
        Case{{"env", "QUOTING_STYLE=locale", "stat", "-c", kTrampStat, "/index.html"},
             "",
             "((/////\u2018/index.html\u2019/////) 1 1000 1000 1700000000 1700000000 1700000000 15 "
             "/////-rw-r--r--///// t 1165777521 -1)\n"},
        Case{{"stat", "-c", "%n %F %a %U:%G %f", "/sub", "/with blank.txt", "/dev/null"},
             "",
             "/sub directory 755 vorlan:vorlan 41ed\n"
             "/with blank.txt regular empty file 644 vorlan:vorlan 81a4\n"
             "/dev/null character special file 666 vorlan:vorlan 21b6\n"},
        Case{{"stat", "-c", "%N", "it's"},
             "",
             "",
             1,
             "stat: cannot statx 'it's': No such file or directory\n"},
        Case{{"stat", "-c", "%N", "--", "/with blank.txt"}, "", "'/with blank.txt'\n"},
        Case{{"stat", "-c", "%A", "/tmp"}, "", "drwxrwxrwt\n"}));

INSTANTIATE_TEST_SUITE_P(
    Ls, BuiltinsAnswer,
    ::testing::Values(
        Case{{"/bin/ls", "-lnd", "/"}, "", "drwxr-xr-x 2 1000 1000 4096 Nov 14  2023 /\n"},
        Case{{"ls", "-ld", "/home/vorlan", "/home/vorlan/."},
             "",
             "dr-xr-xr-x 2 vorlan vorlan 4096 Jan  1  2024 /home/vorlan\n"
             "dr-xr-xr-x 2 vorlan vorlan 4096 Jan  1  2024 /home/vorlan/.\n"},
        Case{{"ls", "-a", "/"}, "", ".\n..\nempty\nindex.html\nsub\nwith blank.txt\n"},
        // The imitated folders show the ones inside them: /home the session user's home.
        Case{{"ls", "/home", "/usr", "/home/vorlan"},
             "",
             "/home:\nvorlan\n\n/home/vorlan:\n\n/usr:\nbin\nlocal\nsbin\n"},
        Case{{"ls", "--quoting-style=shell-escape", "/"},
             "",
             "empty\nindex.html\nsub\n'with blank.txt'\n"},
        Case{{"ls", "/sub", "/missing"},
             "",
             "a.txt\n",
             2,
             "ls: cannot access '/missing': No such file or directory\n"},
        Case{{"ls", "--color=never", "--help"},
             "",
             "Usage: ls [OPTION]... [FILE]...\n"
             "List information about the FILEs (the current directory by default).\n"},
        Case{{"ls", "--color=never", "--dired", "-al", "/dev/null"},
             "",
             "  crw-rw-rw- 1 vorlan vorlan 1, 3 Jan  1  2024 /dev/null\n"
             "//DIRED// 47 56\n//DIRED-OPTIONS// --quoting-style=literal\n"},
        Case{{"ls", "--color=never", "--dired", "-al", "--quoting-style=literal",
              "--show-control-chars", "/sub/."},
             "",
             "  total 12\n"
             "  drwxr-xr-x 2 vorlan vorlan 4096 Nov 14  2023 .\n"
             "  drwxr-xr-x 2 vorlan vorlan 4096 Nov 14  2023 ..\n"
             "  -rw-r--r-- 1 vorlan vorlan    2 Nov 14  2023 a.txt\n"
             "//DIRED// 58 59 107 109 157 162\n//DIRED-OPTIONS// --quoting-style=literal\n"},
        Case{{"ls", "--dired", "-al", "-d", "/tramp-test*"},
             "",
             "//DIRED-OPTIONS// --quoting-style=literal\n",
             2,
             "ls: cannot access '/tramp-test*': No such file or directory\n"},
        Case{{"/bin/ls", "--color=never", "-ildn", "/sub"},
             "",
             "1464860012 drwxr-xr-x 2 1000 1000 4096 Nov 14  2023 /sub\n"},
        Case{{"ls", "-i", "/sub"}, "", "1170326814 a.txt\n"},
        Case{{"ls", "-Z", "/"},
             "",
             "",
             2,
             "ls: invalid option -- 'Z'\nTry 'ls --help' for more information.\n"}));

INSTANTIATE_TEST_SUITE_P(
    Read, BuiltinsAnswer,
    ::testing::Values(
        Case{{"cat", "/index.html", "/dev/null", "/sub/a.txt"}, "", "<h1>hello</h1>\na\n"},
        Case{{"cat", "/sub"}, "", "", 1, "cat: /sub: Is a directory\n"},
        Case{{"base64", "/index.html"}, "", "PGgxPmhlbGxvPC9oMT4K\n"},
        Case{{"base64", "/missing"}, "", "", 1, "base64: /missing: No such file or directory\n"},
        Case{{"readlink", "--canonicalize-missing", "/sub/../new.txt"}, "", "/new.txt\n"},
        Case{{"readlink", "--canonicalize-missing", "/sub/"}, "", "/sub\n"},
        Case{{"readlink", "/index.html"}, "", "", 1},
        Case{{"df", "--block-size=1", "--output=size,used,avail", "/"},
             "",
             "    1B-blocks          Used         Avail\n"
             "4398046511104 2199023255552 2199023255552\n"},
        Case{{"wc", "-c", "/index.html"}, "", "15 /index.html\n"}));

// dd's partial reads, and ln answering as a file system without links.
INSTANTIATE_TEST_SUITE_P(
    DdAndLn, BuiltinsAnswer,
    ::testing::Values(
        Case{{"dd", "bs=1", "skip=1", "if=/index.html", "count=2"},
             "",
             "h1",
             0,
             "2+0 records in\n2+0 records out\n2 bytes copied, 0 s, 0 B/s\n"},
        Case{{"dd", "if=/index.html", "bs=4", "skip=1", "status=none"}, "", "hello</h1>\n"},
        Case{{"dd", "if=/missing"},
             "",
             "",
             1,
             "dd: failed to open '/missing': No such file or directory\n"},
        Case{{"dd", "bs=0"}, "", "", 1, "dd: invalid number: '0'\n"},
        Case{{"dd", "bogus"}, "", "", 1, "dd: unrecognized operand 'bogus'\n"},
        Case{{"ln", "-sf", "/index.html", "./x"},
             "",
             "",
             1,
             "ln: failed to create symbolic link './x': Operation not supported\n"},
        Case{{"ln", "-s", "/index.html", "/sub"},
             "",
             "",
             1,
             "ln: failed to create symbolic link '/sub/index.html': Operation not supported\n"},
        Case{{"ln", "/index.html", "/hard"},
             "",
             "",
             1,
             "ln: failed to create hard link '/hard' => '/index.html': Operation not supported\n"},
        Case{{"ln"},
             "",
             "",
             1,
             "ln: missing file operand\nln: Try 'ln --help' for more information.\n"}));

// Commands that change the tree: the answer, and the tree afterwards.
struct Change {
  std::vector<std::string> argv;
  std::string tree;  // Describe's text of the tree after the command
  int status = 0;
  std::string err = "";
};

void PrintTo(const Change& c, std::ostream* os) {
  PrintWords(c.argv, os);
}

class BuiltinsChange : public ::testing::TestWithParam<Change> {};

TEST_P(BuiltinsChange, LeavesTheTree) {
  const Change& c = GetParam();
  auto tree = NewSiteTree();
  ShellState state;
  const RunResult result = RunBuiltin(*tree, state, c.argv);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(Describe(*tree), c.tree);
}

constexpr char kSite[] =
    "/empty/\n/index.html <h1>hello</h1>\n\n/sub/\n/sub/a.txt a\n\n/with blank.txt \n";

INSTANTIATE_TEST_SUITE_P(
    Files, BuiltinsChange,
    ::testing::Values(
        Change{{"cp", "-f", "/sub/a.txt", "/copy.txt"},
               "/copy.txt a\n\n/empty/\n/index.html <h1>hello</h1>\n\n/sub/\n/sub/a.txt a\n\n"
               "/with blank.txt \n"},
        // Over an existing file, and into a folder.
        Change{{"cp", "-f", "/sub/a.txt", "/index.html"},
               "/empty/\n/index.html a\n\n/sub/\n/sub/a.txt a\n\n/with blank.txt \n"},
        Change{{"cp", "/index.html", "/empty"},
               "/empty/\n/empty/index.html <h1>hello</h1>\n\n/index.html <h1>hello</h1>\n\n"
               "/sub/\n/sub/a.txt a\n\n/with blank.txt \n"},
        Change{
            {"cp", "/sub", "/sub2"}, kSite, 1, "cp: -r not specified; omitting directory '/sub'\n"},
        Change{{"cp", "/missing", "/x"},
               kSite,
               1,
               "cp: cannot stat '/missing': No such file or directory\n"},
        Change{{"cp", "/index.html", "/nowhere/x"},
               kSite,
               1,
               "cp: cannot create regular file '/nowhere/x': No such file or directory\n"},
        Change{{"mv", "-f", "/sub/a.txt", "/moved.txt"},
               "/empty/\n/index.html <h1>hello</h1>\n\n/moved.txt a\n\n/sub/\n/with blank.txt \n"},
        Change{{"mv", "/index.html", "/sub"},
               "/empty/\n/sub/\n/sub/a.txt a\n\n/sub/index.html <h1>hello</h1>\n\n"
               "/with blank.txt \n"},
        Change{{"rm", "-f", "/index.html", "/missing", "/tmp/tramp.816D5J"},
               "/empty/\n/sub/\n/sub/a.txt a\n\n/with blank.txt \n"},
        Change{{"rm", "/missing"},
               kSite,
               1,
               "rm: cannot remove '/missing': No such file or directory\n"},
        Change{{"rm", "/sub"}, kSite, 1, "rm: cannot remove '/sub': Is a directory\n"},
        Change{{"rm", "-rf", "/sub"}, "/empty/\n/index.html <h1>hello</h1>\n\n/with blank.txt \n"},
        Change{{"rm", "-f", "/dev/null"},
               kSite,
               1,
               "rm: cannot remove '/dev/null': Permission denied\n"},
        Change{{"rmdir", "/empty"},
               "/index.html <h1>hello</h1>\n\n/sub/\n/sub/a.txt a\n\n/with blank.txt \n"},
        Change{
            {"rmdir", "/sub"}, kSite, 1, "rmdir: failed to remove '/sub': Directory not empty\n"},
        Change{{"rmdir", "/index.html"},
               kSite,
               1,
               "rmdir: failed to remove '/index.html': Not a directory\n"},
        Change{{"mkdir", "-m", "0755", "/new"},
               "/empty/\n/index.html <h1>hello</h1>\n\n/new/\n/sub/\n/sub/a.txt a\n\n/with "
               "blank.txt \n"},
        Change{{"mkdir", "-p", "/a/b", "/sub"},
               "/a/\n/a/b/\n/empty/\n/index.html <h1>hello</h1>\n\n/sub/\n/sub/a.txt a\n\n"
               "/with blank.txt \n"},
        Change{{"mkdir", "/sub"}, kSite, 1, "mkdir: cannot create directory '/sub': File exists\n"},
        Change{{"mkdir", "/a/b"},
               kSite,
               1,
               "mkdir: cannot create directory '/a/b': No such file or directory\n"},
        Change{{"mkdir", "/bin/x"},
               kSite,
               1,
               "mkdir: cannot create directory '/bin/x': Permission denied\n"},
        Change{{"touch", "/new.txt"},
               "/empty/\n/index.html <h1>hello</h1>\n\n/new.txt \n/sub/\n/sub/a.txt a\n\n"
               "/with blank.txt \n"},
        Change{{"touch", "-c", "/new.txt"}, kSite},
        Change{{"touch", "/home/vorlan/notes.txt"},
               kSite,
               1,
               "touch: cannot touch '/home/vorlan/notes.txt': Permission denied\n"},
        Change{{"mkdir", "/home/vorlan/d"},
               kSite,
               1,
               "mkdir: cannot create directory '/home/vorlan/d': Permission denied\n"},
        Change{{"touch", "-t", "2612211200", "/nowhere/x"},
               kSite,
               1,
               "touch: cannot touch '/nowhere/x': No such file or directory\n"},
        Change{{"touch", "-t", "yesterday", "/index.html"},
               kSite,
               1,
               "touch: invalid date format 'yesterday'\n"},
        Change{{"chmod", "644", "/missing"},
               kSite,
               1,
               "chmod: cannot access '/missing': No such file or directory\n"},
        Change{{"chmod", "u+rwz", "/index.html"}, kSite, 1, "chmod: invalid mode: 'u+rwz'\n"},
        Change{{"chown", "0:0", "/index.html"}, kSite},
        Change{{"dd", "if=/index.html", "of=/part", "bs=1", "skip=4", "count=5", "status=none"},
               "/empty/\n/index.html <h1>hello</h1>\n\n/part hello\n/sub/\n/sub/a.txt a\n\n"
               "/with blank.txt \n"},
        Change{{"dd", "if=/sub/a.txt", "of=/index.html", "bs=1", "seek=1", "conv=notrunc",
                "status=none"},
               "/empty/\n/index.html <a\n>hello</h1>\n\n/sub/\n/sub/a.txt a\n\n/with blank.txt \n"},
        Change{{"ln", "-s", "/index.html", "/link"},
               kSite,
               1,
               "ln: failed to create symbolic link '/link': Operation not supported\n"}));

// What the changes do to the attributes.
TEST(BuiltinsAttributes, TouchAndChmodChangeWhatStatShows) {
  auto tree = NewSiteTree();
  ShellState state;
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"env", "TZ=UTC", "touch", "-t", "202612211200.57", "-h", "/index.html"}, ""},
      {{"chmod", "600", "/index.html"}, ""},
      {{"stat", "-c", "%Y %A", "/index.html"}, "1797854457 -rw-------\n"},
      {{"chmod", "go+r,u+x", "/index.html"}, ""},
      {{"touch", "-d", "@1700000001", "/sub"}, ""},
      {{"stat", "-c", "%Y %a", "/index.html", "/sub"}, "1797854457 744\n1700000001 755\n"},
      {{"touch", "-d", "2024-02-29 10:11:12", "/sub"}, ""},
      {{"stat", "-c", "%y", "/sub"}, "2024-02-29 10:11:12.000000000 +0000\n"},
  };
  for (const auto& [argv, out] : steps) {
    const RunResult result = RunBuiltin(*tree, state, argv);
    EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
    EXPECT_EQ(result.out, out) << argv[0];
  }
}

// The session's user owns every name, so test -r and -w read the owner's bits of the mode.
TEST(BuiltinsAttributes, ReadAndWriteTestsFollowTheOwnersBits) {
  auto tree = NewSiteTree();
  ShellState state;
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"644", "-r", 0}, {"644", "-w", 0}, {"444", "-w", 1},
      {"200", "-r", 1}, {"200", "-w", 0}, {"000", "-r", 1},
  };
  for (const auto& [mode, check, status] : cases) {
    ASSERT_EQ(RunBuiltin(*tree, state, {"chmod", mode, "/sub"}).status, 0);
    EXPECT_EQ(RunBuiltin(*tree, state, {"test", check, "/sub"}).status, status)
        << mode << " " << check;
  }
}

}  // namespace
}  // namespace mfs
