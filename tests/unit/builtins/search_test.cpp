// find and grep -r over the file tree, in the forms Emacs sends: find-name-dired, find-grep-dired,
// M-x find-grep, project.el's file list and xref's grep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins_fixture.h"

namespace mfs {
namespace {

using namespace std::string_literals;
using Case = BuiltinCase;

class SearchAnswer : public ::testing::TestWithParam<Case> {};

TEST_P(SearchAnswer, FromTheSiteTree) {
  const Case& c = GetParam();
  auto tree = NewSiteTree();
  ShellState state;
  ExpectAnswer(RunBuiltin(*tree, state, c.argv), c.out, c.status, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Find, SearchAnswer,
    ::testing::Values(
        // find-name-dired
        Case{{"find", ".", "(", "-name", "*.txt", ")", "-exec", "ls", "-ld", "{}", "+"},
             "",
             "-rw-r--r-- 1 vorlan vorlan 2 Nov 14  2023 ./sub/a.txt\n"
             "-rw-r--r-- 1 vorlan vorlan 0 Nov 14  2023 ./with blank.txt\n"},
        // find-grep-dired: -exec as a test
        Case{{"find", ".", "(", "-type", "f", "-exec", "grep", "-q", "-e", "hello", "{}", ";", ")",
              "-exec", "ls", "-ld", "{}", "+"},
             "",
             "-rw-r--r-- 1 vorlan vorlan 15 Nov 14  2023 ./index.html\n"},
        // project.el: ignored folders pruned, files NUL-separated
        Case{{"find", "-H", ".", "(", "-path", "./sub", "-o", "-path", "./empty", ")", "-prune",
              "-o", "-type", "f", "-print0"},
             "",
             "./index.html\0./with blank.txt\0"s},
        // M-x find-grep
        Case{{"find", ".", "-type", "f", "-exec", "grep", "--color=auto", "-nH", "--null", "-e",
              "a", "{}", "+"},
             "",
             "./sub/a.txt\0"s
             "1:a\n"},
        // find-name-dired in Emacs 30
        Case{{"find", ".", "(", "-name", "a.*", ")", "-ls"},
             "",
             "1170326814 4 -rw-r--r-- 1 vorlan vorlan 2 Nov 14  2023 ./sub/a.txt\n"},
        Case{{"find", "/", "-type", "d"}, "", "/\n/empty\n/sub\n"},
        Case{{"find", ".", "-iname", "INDEX*"}, "", "./index.html\n"},
        Case{{"find", "/", "-maxdepth", "1", "-name", "*e*"}, "", "/empty\n/index.html\n"},
        Case{{"find", "/sub", "!", "-name", "*.txt"}, "", "/sub\n"},
        Case{{"find", "/", "-empty"}, "", "/empty\n/with blank.txt\n"},
        Case{{"find", "/missing", "/sub"},
             "",
             "/sub\n/sub/a.txt\n",
             1,
             "find: '/missing': No such file or directory\n"},
        Case{{"find", ".", "-bogus"}, "", "", 1, "find: unknown predicate `-bogus'\n"},
        Case{{"find", ".", "(", "-name", "x"},
             "",
             "",
             1,
             "find: invalid expression; I was expecting to find a ')' somewhere\n"},
        Case{{"find", "/sub", "-exec", "nosuch", "{}", ";", "-print"},
             "",
             "",
             1,
             "find: 'nosuch': No such file or directory\n"
             "find: 'nosuch': No such file or directory\n"}));

INSTANTIATE_TEST_SUITE_P(
    GrepFiles, SearchAnswer,
    ::testing::Values(Case{{"grep", "-rn", "hello", "/"}, "", "/index.html:1:<h1>hello</h1>\n"},
                      Case{{"grep", "-snHE", "--null", "-e", "h[0-9]", "/index.html", "/sub/a.txt"},
                           "",
                           "/index.html\0"s
                           "1:<h1>hello</h1>\n"},
                      Case{{"grep", "-rl", "a", "."}, "", "./sub/a.txt\n"},
                      Case{{"grep", "-c", "-r", "h", "/sub"}, "", "/sub/a.txt:0\n", 1},
                      Case{{"grep", "-h", "a", "/sub/a.txt", "/index.html"}, "", "a\n"},
                      Case{{"grep", "-r", "x", "/missing"},
                           "",
                           "",
                           2,
                           "grep: /missing: No such file or directory\n"}));

}  // namespace
}  // namespace mfs
