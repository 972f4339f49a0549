// The everyday utilities against the real ones: every case runs the GNU program over a folder of
// this machine and the built-in over the same files in the memory tree, and expects the same
// output and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference.h"
#include "support/tree_files.h"

namespace mfs {
namespace {

using Case = ReferenceCase;

// A case of a shell's own built-in, compared with dash's.
Case ShellCase(std::vector<std::string> argv) {
  // The argv is copied into the case rather than moved, because Dash(argv) later in the same
  // initialiser still reads it.
  return Case{.argv = argv, .real = Dash(argv)};
}

// The class is empty because a case carries its whole setup in its parameter. The suites below
// feed it; googletest names their tests by suite and position, as in
// Wc/LikeTheRealTool.GivesItsOutputAndStatus/0, so a case inserted in the middle of a list
// renumbers those after it.
class LikeTheRealTool : public ::testing::TestWithParam<Case> {};

TEST_P(LikeTheRealTool, GivesItsOutputAndStatus) {
  // No fixture is passed here, so these cases share the default files. CheckTheListsTheyPrinted,
  // further down, calls the same function with a fixture of its own.
  CompareWithReal(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Grep, LikeTheRealTool,
    ::testing::Values(
        // Several patterns, bundled letters, attached values.
        Case{{"grep", "-e", "apple", "-e", "Date", "fruit.txt"}},
        Case{{"grep", "-ne", "beta", "sub/a.txt", "sub/b.md"}},
        Case{{"grep", "-ie", "HELLO", "index.html"}}, Case{{"grep", "-eapple", "fruit.txt"}},
        Case{{"grep", "--regexp=cherry", "--line-number", "fruit.txt"}},
        Case{{"grep", "-c", "a", "fruit.txt", "words.txt", "noeol.txt"}},
        Case{{"grep", "apple\ncherry", "fruit.txt"}},
        // The kinds of pattern and how a line must match.
        Case{{"grep", "-E", "^(apple|Date) [0-9]+$", "fruit.txt"}},
        Case{{"grep", "-F", "3.5", "numbers.txt"}},
        Case{{"grep", "-w", "alpha", "sub/deep/c.txt", "sub/a.txt"}},
        Case{{"grep", "-x", "-e", "9", "-e", "10", "numbers.txt"}},
        Case{{"grep", "-vn", "a", "fruit.txt"}},
        Case{{"grep", "-o", "-i", "h[a-z]*", "index.html"}},
        Case{{"grep", "-m", "1", "apple", "fruit.txt"}}, Case{{"grep", "\\(ap\\)\\1", "fruit.txt"}},
        Case{{"grep", "-q", "beta", "sub/a.txt"}},
        Case{{"grep", "-l", "beta", "sub/a.txt", "sub/b.md", "fruit.txt"}},
        Case{{"grep", "-L", "beta", "sub/a.txt", "sub/b.md", "fruit.txt"}},
        Case{{"grep", "-H", "four", "words.txt"}},
        Case{{"grep", "-Z", "-l", "beta", "sub/a.txt", "sub/b.md"}},
        Case{{"grep", "--null", "-n", "-H", "beta", "sub/a.txt"}},
        Case{{"grep", "--color=always", "-nH", "l", "sub/a.txt", "index.html"}},
        Case{{"grep", "--color=always", "-c", "l", "sub/a.txt"}},
        Case{{"grep", "--color=never", "l", "sub/a.txt"}},
        Case{{"grep", "--colour", "l", "sub/a.txt"}}, Case{{"grep", "last", "noeol.txt"}},
        // Context.
        Case{{"grep", "-A", "1", "apple", "fruit.txt"}},
        Case{{"grep", "-B1", "-n", "Date", "fruit.txt"}},
        Case{{"grep", "-C", "1", "-n", "cherry", "fruit.txt", "sub/a.txt"}},
        Case{{"grep", "-A1", "-e", "banana", "-e", "Date", "fruit.txt"}},
        Case{{"grep", "-B", "2", "^9"}, "1\n2\n9\n3\n4\n5\n9\n"},
        Case{{"grep", "-m1", "-A2", "9", "numbers.txt"}},
        Case{{"grep", "-C1", "-c", "9", "numbers.txt"}},
        Case{{"grep", "--color=always", "-A1", "-n", "cherry", "fruit.txt"}},
        Case{{"grep", "-A", "x", "a", "fruit.txt"}}, Case{{"grep", "-n", "b"}, "abc\nxyz\nbb\n"},
        Case{{"grep", "-c", "x", "-"}, "x\ny\nx\n"},
        // Recursive searches: names relative to the operand, or bare without one.
        Case{.argv = {"grep", "-r", "gamma"}, .anyOrder = true},
        Case{.argv = {"grep", "-rn", "alpha", "sub"}, .anyOrder = true},
        Case{.argv = {"grep", "-R", "--include=*.txt", "beta", "."}, .anyOrder = true},
        Case{{"grep", "-r", "--exclude=*.txt", "beta", "sub"}},
        Case{{"grep", "-r", "--exclude-dir=deep", "alpha", "sub"}},
        Case{{"grep", "-rl", "beta", "sub/a.txt"}}, Case{{"grep", "-rh", "gamma", "sub"}},
        // Errors.
        Case{{"grep", "beta", "missing.txt", "sub/a.txt"}},
        Case{{"grep", "-s", "beta", "missing.txt", "sub/a.txt"}},
        Case{{"grep", "-q", "beta", "missing.txt", "sub/a.txt"}}, Case{{"grep", "beta", "sub"}},
        Case{{"grep", "-k", "x"}}, Case{{"grep"}}, Case{{"grep", "--frobnicate", "x"}},
        Case{{"grep", "-e"}},
        Case{.argv = {"grep", "-E", "a(", "fruit.txt"}, .compareErrors = false},
        Case{{"egrep", "a|e", "sub/a.txt"}}, Case{{"fgrep", "a|e", "sub/a.txt"}},
        Case{{"fgrep", "-x", "ann,31,Oslo", "table.csv"}}));

// "one two\nthree\n" counts as 2 lines, 3 words and 14 bytes. "x y z" has no final newline, yet
// its last word still counts, which makes 3. A missing file is put both before and after a good
// one, because an operand that fails must not stop the others or drop the total line, and the
// status must still report it whichever comes last.
INSTANTIATE_TEST_SUITE_P(Wc, LikeTheRealTool,
                         ::testing::Values(Case{{"wc", "fruit.txt"}},
                                           Case{{"wc", "-l", "fruit.txt"}},
                                           Case{{"wc", "fruit.txt", "words.txt", "noeol.txt"}},
                                           Case{{"wc", "-lw", "fruit.txt", "numbers.txt"}},
                                           Case{{"wc", "-c", "-m", "-L", "words.txt", "noeol.txt"}},
                                           Case{{"wc", "--lines", "--words", "sub/a.txt"}},
                                           Case{{"wc"}, "one two\nthree\n"},
                                           Case{{"wc", "-l"}, "a\nb\n"},
                                           Case{{"wc", "-w", "-", "sub/a.txt"}, "x y z"},
                                           Case{{"wc", "missing.txt", "sub/a.txt"}},
                                           Case{{"wc", "sub/a.txt", "missing.txt"}},
                                           Case{{"wc", "sub", "sub/a.txt"}}, Case{{"wc", "-x"}}));

INSTANTIATE_TEST_SUITE_P(
    HeadTailTac, LikeTheRealTool,
    ::testing::Values(
        Case{{"head", "-n", "2", "fruit.txt"}}, Case{{"head", "-2", "fruit.txt"}},
        Case{{"head", "-n", "-2", "fruit.txt"}}, Case{{"head", "-c", "7", "fruit.txt"}},
        Case{{"head", "-c", "-7", "fruit.txt"}}, Case{{"head", "-n", "0", "fruit.txt"}},
        Case{{"head", "fruit.txt", "sub/a.txt"}},
        Case{{"head", "-q", "-n1", "fruit.txt", "sub/a.txt"}},
        Case{{"head", "-v", "-n1", "noeol.txt"}}, Case{{"head", "-c", "1k", "noeol.txt"}},
        Case{{"head", "-n", "x", "fruit.txt"}}, Case{{"head", "missing.txt", "sub/a.txt"}},
        Case{{"head", "sub"}}, Case{{"head", "-n", "1"}, "a\nb\n"},
        Case{{"tail", "-n", "2", "fruit.txt"}}, Case{{"tail", "-2", "fruit.txt"}},
        Case{{"tail", "-n", "+4", "fruit.txt"}}, Case{{"tail", "+4", "fruit.txt"}},
        Case{{"tail", "-c", "5", "fruit.txt"}}, Case{{"tail", "-c", "+30", "fruit.txt"}},
        Case{{"tail", "-n", "1", "noeol.txt"}}, Case{{"tail", "-n", "0", "fruit.txt"}},
        Case{{"tail", "fruit.txt", "sub/a.txt"}}, Case{{"tail", "-q", "fruit.txt", "sub/a.txt"}},
        Case{{"tail", "missing.txt"}}, Case{{"tail", "-n", "1"}, "a\nb\nc"}, Case{{"tail", "-k"}},
        Case{{"tac", "fruit.txt"}}, Case{{"tac", "noeol.txt", "sub/a.txt"}},
        Case{{"tac"}, "1\n2\n3"}, Case{{"tac", "missing.txt"}}, Case{{"tac", "sub"}}));

// Sizes under -h sort by suffix before number, giving 512, 2K, 3k, 1M; under -g the line that is
// no number comes first: x, -1.5, 2, 1e3. With "-s -k 1,1" equal keys keep their input order (a 1,
// a 0, b 2, b 1), where the usual last comparison of whole lines would give a 0 before a 1. uniq
// joins adjacent lines alone, so its -c case counts 2 a, 1 b, 3 a, 1 c. Cases that name an output
// file set compareFiles, because the result is in that file and not on standard output.
INSTANTIATE_TEST_SUITE_P(
    SortUniq, LikeTheRealTool,
    ::testing::Values(
        Case{{"sort", "fruit.txt"}}, Case{{"sort", "-r", "fruit.txt"}},
        Case{{"sort", "-n", "numbers.txt"}}, Case{{"sort", "-nr", "numbers.txt"}},
        Case{{"sort", "-u", "fruit.txt"}}, Case{{"sort", "-f", "fruit.txt"}},
        Case{{"sort", "-k", "2", "-n", "fruit.txt"}},
        Case{{"sort", "-k2,2n", "-k1,1r", "fruit.txt"}},
        Case{{"sort", "-t", ",", "-k", "2", "table.csv"}},
        Case{{"sort", "-t,", "-k3,3", "-k2,2nr", "table.csv"}},
        Case{{"sort", "-t", ",", "-k", "3", "-u", "table.csv"}},
        Case{{"sort", "-k1.2,1.3", "fruit.txt"}},
        Case{{"sort", "-b", "-k", "2"}, "x  b\ny a\nz   c\n"},
        Case{{"sort", "-h"}, "2K\n1M\n512\n3k\n"}, Case{{"sort", "-g"}, "1e3\n2\n-1.5\nx\n"},
        Case{{"sort", "-s", "-k", "1,1"}, "b 2\na 1\nb 1\na 0\n"},
        Case{{"sort", "fruit.txt", "noeol.txt", "sub/a.txt"}}, Case{{"sort"}, "b\na\nc"},
        Case{{"sort", "missing.txt"}}, Case{{"sort", "-k", "0", "fruit.txt"}, "", false},
        Case{{"sort", "-t", "ab", "fruit.txt"}}, Case{{"sort", "-x"}},
        Case{.argv = {"sort", "-o", "sorted.txt", "fruit.txt"}, .compareFiles = true},
        Case{{"uniq", "fruit.txt"}}, Case{{"uniq"}, "a\na\nb\na\na\na\nc"},
        Case{{"uniq", "-c"}, "a\na\nb\na\na\na\nc\n"}, Case{{"uniq", "-d"}, "a\na\nb\nc\nc\n"},
        Case{{"uniq", "-u"}, "a\na\nb\nc\nc\n"}, Case{{"uniq", "-i", "-c"}, "A\na\nb\n"},
        Case{{"uniq", "-f", "1"}, "x a\ny a\nz b\n"}, Case{{"uniq", "-s", "2"}, "x a\ny a\nz b\n"},
        Case{{"uniq", "missing.txt"}}, Case{{"uniq", "a", "b", "c"}},
        Case{.argv = {"uniq", "-c", "fruit.txt", "counted.txt"}, .compareFiles = true}));

// A line without the delimiter passes through cut whole, so "-f 2" gives "b" and "none", and -s
// drops the second. seq counts down with a negative step (5, 3, 1, -1, -3), prints nothing and
// succeeds for "5 1", and refuses a step of zero, which would not end. A fractional step sets the
// precision of the whole run: 1.0, 1.5, 2.0, 2.5, 3.0. With -w the sign takes part in the width:
// -1, 00, 01.
INSTANTIATE_TEST_SUITE_P(
    CutSeq, LikeTheRealTool,
    ::testing::Values(
        Case{{"cut", "-d", ",", "-f", "1,3", "table.csv"}},
        Case{{"cut", "-d,", "-f2-", "table.csv"}}, Case{{"cut", "-f", "2"}, "a\tb\tc\nnone\n"},
        Case{{"cut", "-s", "-f", "2"}, "a\tb\tc\nnone\n"},
        Case{{"cut", "-c", "1-3,5", "fruit.txt"}}, Case{{"cut", "-b", "-2", "fruit.txt"}},
        Case{{"cut", "-c", "3-", "noeol.txt"}},
        Case{{"cut", "-d", ",", "--complement", "-f", "2", "table.csv"}},
        Case{{"cut", "-d", ",", "-f", "1,3", "--output-delimiter=|", "table.csv"}},
        Case{{"cut", "fruit.txt"}}, Case{{"cut", "-f", "0", "fruit.txt"}},
        Case{{"cut", "-d", "ab", "-f", "1", "fruit.txt"}}, Case{{"cut", "-f", "1", "missing.txt"}},
        Case{{"cut", "-f", "3-1", "fruit.txt"}}, Case{{"seq", "3"}}, Case{{"seq", "2", "5"}},
        Case{{"seq", "1", "2", "9"}}, Case{{"seq", "5", "-2", "-3"}},
        Case{{"seq", "1", "0.5", "3"}}, Case{{"seq", "0.5", "3"}}, Case{{"seq", "-w", "8", "11"}},
        Case{{"seq", "-s", ",", "3"}}, Case{{"seq", "5", "1"}}, Case{{"seq", "-f", "%03g", "3"}},
        Case{{"seq", "x"}}, Case{{"seq"}}, Case{{"seq", "1", "0", "3"}},
        Case{{"seq", "-w", "-1", "1"}}));

// tee echoes its input whatever happens to its files, so its cases compare the files too. In "tee
// nofolder/x ok.txt" the first name cannot be opened, but ok.txt must still receive the text and
// the status must be a failure. A suffix equal to the whole name is not removed, so "basename
// c.txt c.txt" gives c.txt. Trailing and doubled slashes do not count as parts: "basename a//" is
// a, and "dirname a//b//" is a as well.
INSTANTIATE_TEST_SUITE_P(
    TeeAndNames, LikeTheRealTool,
    ::testing::Values(
        Case{.argv = {"tee", "copy.txt", "sub/copy.txt"},
             .input = "one\ntwo\n",
             .compareFiles = true},
        Case{.argv = {"tee", "-a", "fruit.txt"}, .input = "more\n", .compareFiles = true},
        Case{.argv = {"tee", "nofolder/x", "ok.txt"}, .input = "x\n", .compareFiles = true},
        Case{.argv = {"tee", "sub"}, .input = "x\n", .compareFiles = true},
        Case{{"basename", "/a/b/c.txt"}}, Case{{"basename", "/a/b/c.txt", ".txt"}},
        Case{{"basename", "c.txt", "c.txt"}}, Case{{"basename", "/"}}, Case{{"basename", "a//"}},
        Case{{"basename", "-a", "x/y", "z/w/"}}, Case{{"basename", "-s", ".md", "a.md", "b.md"}},
        Case{{"basename"}}, Case{{"basename", "a", "b", "c"}}, Case{{"dirname", "/a/b/c.txt"}},
        Case{{"dirname", "c.txt"}}, Case{{"dirname", "/"}}, Case{{"dirname", "a//b//"}},
        Case{{"dirname", "/a", "x/y"}}, Case{{"dirname"}}));

INSTANTIATE_TEST_SUITE_P(
    Sed, LikeTheRealTool,
    ::testing::Values(
        // Addresses.
        Case{{"sed", "-n", "2p", "fruit.txt"}}, Case{{"sed", "-n", "$p", "fruit.txt", "sub/a.txt"}},
        Case{{"sed", "-s", "-n", "$p", "fruit.txt", "sub/a.txt"}},
        Case{{"sed", "2,3d", "fruit.txt"}}, Case{{"sed", "/apple/d", "fruit.txt"}},
        Case{{"sed", "-n", "/banana/,/apple/p", "fruit.txt"}},
        Case{{"sed", "-n", "/cherry/,+1p", "fruit.txt"}}, Case{{"sed", "-n", "1~2p", "fruit.txt"}},
        Case{{"sed", "-n", "2,~4p", "numbers.txt"}}, Case{{"sed", "0,/apple/d", "fruit.txt"}},
        Case{{"sed", "3,1d", "fruit.txt"}}, Case{{"sed", "-n", "/apple/!p", "fruit.txt"}},
        Case{{"sed", "\\,a,d", "fruit.txt"}}, Case{{"sed", "-n", "/APPLE/Ip", "fruit.txt"}},
        Case{{"sed", "-n", "$=", "fruit.txt"}}, Case{{"sed", "=", "sub/a.txt"}},
        // Commands.
        Case{{"sed", "s/a/A/", "fruit.txt"}}, Case{{"sed", "s/a/A/g", "fruit.txt"}},
        Case{{"sed", "s/a/A/2", "fruit.txt"}}, Case{{"sed", "s/a/A/2g", "fruit.txt"}},
        Case{{"sed", "-n", "s/apple/APPLE/p", "fruit.txt"}},
        Case{{"sed", "s/\\([a-z]*\\) \\([0-9]*\\)/\\2:\\1 [&]/", "fruit.txt"}},
        Case{{"sed", "-E", "s/([a-z]+) ([0-9]+)/\\2-\\1/", "fruit.txt"}},
        Case{{"sed", "s/x*/-/g"}, "abc\nbaaac\n"}, Case{{"sed", "s/a*/x/g"}, "baaac\n"},
        Case{{"sed", "s|/|\\||g"}, "/a/b\n"}, Case{{"sed", "s/A/b/I"}, "xax\n"},
        Case{{"sed", "y/abc/xyz/", "fruit.txt"}}, Case{{"sed", "n;d", "fruit.txt"}},
        Case{{"sed", "$!N;s/\\n/ + /", "fruit.txt"}}, Case{{"sed", "N;P;D", "fruit.txt"}},
        Case{{"sed", "1!G;h;$!d", "fruit.txt"}}, Case{{"sed", "-n", "h;n;G;p", "fruit.txt"}},
        Case{{"sed", "x;$!d", "fruit.txt"}}, Case{{"sed", "2q", "fruit.txt"}},
        Case{{"sed", "2q5", "fruit.txt"}}, Case{{"sed", "3Q", "fruit.txt"}},
        Case{{"sed", "2i\\\nbefore", "sub/a.txt"}}, Case{{"sed", "1a after", "sub/a.txt"}},
        Case{{"sed", "-e", "$a\\", "-e", "the end", "sub/a.txt"}},
        Case{{"sed", "/beta/c\\\nchanged", "sub/a.txt"}}, Case{{"sed", "2,4c gone", "fruit.txt"}},
        Case{{"sed", "-n", "/apple/{p;=}", "fruit.txt"}}, Case{{"sed", "/a/{/e/d}", "fruit.txt"}},
        Case{{"sed", ":a;s/^a//;ta", "-"}, "aaab\n"}, Case{{"sed", "s/x/y/;T;s/$/!/"}, "x\nz\n"},
        Case{{"sed", "-e", "s/a/1/", "-e", "s/b/2/", "sub/a.txt"}},
        Case{{"sed", "--expression=s/a/1/", "-n", "-e", "p", "sub/a.txt"}},
        Case{{"sed", "# a comment\ns/a/b/ ; p", "sub/a.txt"}}, Case{{"sed", "s/$/!/", "noeol.txt"}},
        Case{{"sed", "p"}, "no end"}, Case{{"sed", "s/a/b/w"}, "a\n", false},
        // Errors.
        Case{{"sed", "k", "fruit.txt"}}, Case{{"sed", "s/a/b", "fruit.txt"}},
        Case{{"sed", "s/a/b/q", "fruit.txt"}}, Case{{"sed", "p", "missing.txt", "sub/a.txt"}},
        Case{{"sed", "p", "sub"}}, Case{{"sed", "b nowhere"}}, Case{{"sed", "y/ab/c/"}},
        Case{{"sed", "{p"}}, Case{{"sed", "p}"}}, Case{{"sed", "0p"}},
        Case{.argv = {"sed"}, .compareErrors = false}, Case{{"sed", "--bogus"}, "", false},
        // In place, each file on its own.
        Case{.argv = {"sed", "-i", "s/apple/pear/", "fruit.txt", "sub/a.txt"},
             .compareFiles = true},
        Case{.argv = {"sed", "-i.bak", "2d", "sub/a.txt"}, .compareFiles = true},
        Case{.argv = {"sed", "-n", "-i", "$p", "fruit.txt", "numbers.txt"}, .compareFiles = true},
        Case{.argv = {"sed", "-i", "-e", "1i top", "noeol.txt"}, .compareFiles = true},
        Case{.argv = {"sed", "--in-place=.orig", "s/a/b/", "sub/b.md"}, .compareFiles = true},
        Case{.argv = {"sed", "-i", "p", "missing.txt", "sub/a.txt"}, .compareFiles = true},
        Case{.argv = {"sed", "-i", "p", "sub"}, .compareFiles = true},
        Case{.argv = {"sed", "-i", "p"}, .compareFiles = true}));

// "*" takes its width or precision from the arguments: "%*s|%-*s|" with 6 ab 4 c gives "    ab|c
// |", and "%.*s" with 2 keeps "ab". Zero padding goes after the sign, so -1.5 under %08.2f is
// "-0001.50". A leading quote yields the character's code: 'A is 65 and 'B is 66.000000. Arguments
// left over run the format again, so a, b, c take three lines. The "%f" of x is written out in
// full because ShellCase has no way to turn off the comparison of errors.
INSTANTIATE_TEST_SUITE_P(
    Printf, LikeTheRealTool,
    ::testing::Values(ShellCase({"printf", "--", "%s|%s\n", "a", "b"}),
                      ShellCase({"printf", "%*s|%-*s|\n", "6", "ab", "4", "c"}),
                      ShellCase({"printf", "%.*s|\n", "2", "abcdef"}),
                      ShellCase({"printf", "%f %.2f %e %g %G\n", "3.14159", "2.5", "1234.5",
                                 "0.0001", "1e20"}),
                      ShellCase({"printf", "%8.3f|%-8.1f|%08.2f\n", "3.14159", "2", "-1.5"}),
                      Case{.argv = {"printf", "%f\n", "x"},
                           .compareErrors = false,  // dash names its script and line first
                           .real = Dash({"printf", "%f\n", "x"})},
                      ShellCase({"printf", "%d %f\n", "'A", "'B"}),
                      ShellCase({"printf", "%5d|%-5i|%x\n", "42", "7", "255"}),
                      ShellCase({"printf", "%s\n", "a", "b", "c"})));

// expr succeeds or fails by its value as well: "2 - 2" and "7 / 2 % 3" (3 % 3) print 0 and exit
// with 1, while a syntax error or a division by zero exits with 2. Two integers compare as
// numbers, so "10 < 9" is 0 although it would hold for strings. "index hello lo" is 3, the first
// place where either letter occurs. The date cases without -u need both sides to be in the same
// time zone, and "-r fruit.txt" needs both copies of the file to have the same modification time.
INSTANTIATE_TEST_SUITE_P(
    ExprDate, LikeTheRealTool,
    ::testing::Values(
        Case{{"expr", "1", "+", "2", "*", "3"}}, Case{{"expr", "(", "1", "+", "2", ")", "*", "3"}},
        Case{{"expr", "7", "/", "2", "%", "3"}}, Case{{"expr", "-5", "+", "3"}},
        Case{{"expr", "2", "-", "2"}}, Case{{"expr", "a", "<", "b"}},
        Case{{"expr", "10", "<", "9"}}, Case{{"expr", "abc", "=", "abc"}},
        Case{{"expr", "1", "!=", "1"}}, Case{{"expr", "", "|", "x"}}, Case{{"expr", "0", "|", ""}},
        Case{{"expr", "a", "&", "0"}}, Case{{"expr", "hello.txt", ":", ".*\\.\\(.*\\)"}},
        Case{{"expr", "hello", ":", "hel"}}, Case{{"expr", "hello", ":", "x"}},
        Case{{"expr", "match", "abc", "a.c"}}, Case{{"expr", "substr", "hello", "2", "3"}},
        Case{{"expr", "index", "hello", "lo"}}, Case{{"expr", "length", "hello"}},
        Case{{"expr", "1", "/", "0"}}, Case{{"expr", "a", "+", "1"}}, Case{{"expr", "1", "+"}},
        Case{{"expr", "1", "2"}}, Case{{"expr"}}, Case{{"expr", "(", "1"}},
        Case{{"date", "-u", "-d", "@1700000000"}},
        Case{{"date", "-d", "@0", "+%Y-%m-%d %H:%M:%S %Z %z"}},
        Case{{"date", "-u", "--date=@1700000000.5", "+%s.%N %j %a %A %b %B %p %y %e"}},
        Case{{"date", "-u", "-d", "2024-02-29 13:45", "+%F %T %u %w %U"}},
        Case{{"date", "-d", "2024-02-29T13:45:10Z", "-R"}}, Case{{"date", "-d", "@86399", "-I"}},
        Case{{"date", "-d", "@86399", "-Iseconds"}}, Case{{"date", "-r", "fruit.txt", "+%s"}},
        Case{{"date", "-d", "nonsense"}}, Case{{"date", "x"}}, Case{{"date", "-r", "missing.txt"}},
        Case{{"date", "-d", "@1700000000", "+%q %%"}}));

// The names are relative because they are printed beside the sums, and a path to the folder would
// differ between the two sides. "-" hashes the piped text and is shown as "-". --tag puts the
// algorithm and name before the sum, and -b marks the name with "*". A missing file ahead of a
// good one checks that the good one is still hashed while the status reports the failure.
INSTANTIATE_TEST_SUITE_P(
    Checksums, LikeTheRealTool,
    ::testing::Values(Case{{"md5sum", "fruit.txt", "sub/a.txt"}}, Case{{"sha1sum", "fruit.txt"}},
                      Case{{"sha256sum", "-", "noeol.txt"}, "piped\n"},
                      Case{{"sha512sum", "--tag", "sub/a.txt"}}, Case{{"sha224sum", "sub/b.md"}},
                      Case{{"sha384sum", "-b", "sub/b.md"}},
                      Case{{"md5sum", "missing.txt", "sub/a.txt"}}, Case{{"md5sum", "sub"}}));

// The folders of this machine's disk take a block each, as the tree's folders do in du.
INSTANTIATE_TEST_SUITE_P(
    Du, LikeTheRealTool,
    ::testing::Values(Case{{"du", "fruit.txt", "sub/a.txt"}},
                      Case{{"du", "-b", "fruit.txt", "noeol.txt"}},
                      Case{{"du", "-c", "--apparent-size", "-b", "fruit.txt", "numbers.txt"}},
                      Case{{"du", "-h", "--apparent-size", "fruit.txt"}},
                      Case{{"du", "-sh", "sub"}}, Case{.argv = {"du", "sub"}, .anyOrder = true},
                      Case{.argv = {"du", "-a", "sub"}, .anyOrder = true},
                      Case{.argv = {"du", "-ab"}, .anyOrder = true},
                      Case{.argv = {"du", "-d", "1", "."}, .anyOrder = true},
                      Case{.argv = {"du", "--max-depth=0", "sub", "empty"}, .anyOrder = true},
                      Case{{"du", "-s", "-c", "sub", "empty"}}, Case{{"du", "-sk", "sub"}},
                      Case{{"du", "-sm", "sub"}}, Case{{"du", "missing.txt", "fruit.txt"}},
                      Case{{"du", "-s", "-d", "1", "sub"}}, Case{{"du", "-x", "-s", "sub"}}));

// Forty equal bytes make rows of 16, 16 and 8: od folds the second into "*", and -v keeps it.
// "abc" read as u2 is short by a byte, which od fills with zero, so on a little-endian machine the
// values are 25185 and 99. Units wider than a byte follow the byte order of the machine running
// the real od, and the built-in has to agree. Empty input still gives od its closing offset, but
// gives xxd nothing. "xxd -r -p" turns 68656c6c6f0a back into "hello" and a newline.
INSTANTIATE_TEST_SUITE_P(
    OdXxd, LikeTheRealTool,
    ::testing::Values(
        Case{{"od", "fruit.txt"}}, Case{{"od", "-c", "words.txt"}},
        Case{{"od", "-An", "-tx1", "sub/a.txt"}}, Case{{"od", "-t", "x2", "noeol.txt"}},
        Case{{"od", "-A", "x", "-t", "x4", "fruit.txt"}},
        Case{{"od", "-t", "d1", "-t", "c"}, "ab\001\n\377x"},
        Case{{"od", "-t", "u2", "-t", "c"}, "abc"},
        Case{{"od", "-b", "-N", "5", "-j", "2", "fruit.txt"}},
        Case{{"od", "-d", "-Ad", "sub/b.md"}}, Case{{"od", "-x", "-v"}, std::string(40, 'a')},
        Case{{"od", "-tx1"}, std::string(40, 'a')}, Case{{"od", "-t", "x1z", "sub/a.txt"}},
        Case{{"od", "-w8", "-tx1", "sub/a.txt"}}, Case{{"od", "-t", "x8", "fruit.txt"}},
        Case{{"od", "-t", "o4", "-t", "d4", "sub/a.txt"}}, Case{{"od"}, ""},
        Case{{"od", "-t", "q"}}, Case{{"od", "missing.txt"}}, Case{{"xxd", "fruit.txt"}},
        Case{{"xxd", "noeol.txt"}}, Case{{"xxd", "-p", "fruit.txt"}},
        Case{{"xxd", "-ps", "sub/a.txt"}}, Case{{"xxd", "-c", "8", "-g", "1", "sub/a.txt"}},
        Case{{"xxd", "-u", "-l", "5", "-s", "2", "fruit.txt"}},
        Case{{"xxd", "-g", "4", "fruit.txt"}}, Case{{"xxd", "-r", "-p"}, "68656c6c6f0a\n"},
        Case{{"xxd"}, ""}));

INSTANTIATE_TEST_SUITE_P(
    Xargs, LikeTheRealTool,
    ::testing::Values(
        Case{{"xargs"}, "a b\n c\n"}, Case{{"xargs", "wc", "-l"}, "fruit.txt sub/a.txt\n"},
        Case{{"xargs", "-n", "2", "echo"}, "1 2 3 4 5\n"},
        Case{{"xargs", "-L", "1", "echo", "x"}, "a b\nc\n"},
        Case{{"xargs", "-I", "{}", "echo", "[{}]", "{}."}, "  one two\nthree\n\n"},
        Case{{"xargs", "-i", "echo", "<{}>"}, "a\nb\n"},
        Case{{"xargs", "-0", "echo"}, std::string("a b\0c\0", 6)},
        Case{{"xargs", "-d", ",", "echo"}, "a,b b,c"},
        Case{{"xargs", "-d", "\\n", "echo"}, "a b\nc\n"},
        Case{{"xargs", "echo"}, "'a b' \"c d\" e\\ f\n"}, Case{{"xargs", "echo"}, "'open\n"},
        Case{{"xargs", "-r", "echo", "x"}, ""}, Case{{"xargs", "echo", "x"}, ""},
        Case{{"xargs", "-t", "-n1", "echo"}, "a b\n"},
        Case{{"xargs", "grep", "-l", "beta"}, "fruit.txt sub/a.txt\n"},
        Case{{"xargs", "head", "-n1"}, "missing.txt sub/a.txt\n"},
        Case{{"xargs", "-a", "sub/a.txt", "echo"}}, Case{{"xargs", "-n", "0", "echo"}, "a\n"},
        Case{{"xargs", "nosuchcommand"}, "a\n"}));

// Names only: the long form's owners, link counts and folder sizes are this machine's own.
INSTANTIATE_TEST_SUITE_P(
    Ls, LikeTheRealTool,
    ::testing::Values(Case{{"ls"}}, Case{{"ls", "-1", "sub"}}, Case{{"ls", "-t"}},
                      Case{{"ls", "-tr"}}, Case{{"ls", "-r", "sub"}},
                      Case{{"ls", "-S", "fruit.txt", "numbers.txt", "words.txt", "table.csv"}},
                      Case{{"ls", "-Sr", "fruit.txt", "numbers.txt", "words.txt", "table.csv"}},
                      Case{{"ls", "-R"}}, Case{{"ls", "-R", "sub", "empty"}},
                      Case{{"ls", "-Rt", "sub"}}, Case{{"ls", "-C"}},
                      Case{{"ls", "-C", "-w", "30"}}, Case{{"ls", "-x", "-w", "40"}},
                      Case{{"ls", "-C", "--width=20", "sub"}}, Case{{"ls", "-Cw100"}},
                      Case{{"ls", "-a", "sub"}}, Case{{"ls", "-F"}}, Case{{"ls", "-p", "sub"}},
                      Case{{"ls", "-d", "sub", "empty"}}, Case{{"ls", "sub", "fruit.txt", "empty"}},
                      Case{{"ls", "missing", "fruit.txt"}}, Case{{"ls", "-w", "x"}},
                      Case{{"ls", "--sort=time", "sub"}}, Case{{"ls", "-j"}}));

// The real walks go in the folders' own order: the lines compare in any order.
INSTANTIATE_TEST_SUITE_P(
    Find, LikeTheRealTool,
    ::testing::Values(
        Case{.argv = {"find", ".", "-newer", "numbers.txt"}, .anyOrder = true},
        Case{.argv = {"find", "sub", "!", "-newer", "sub/a.txt"}, .anyOrder = true},
        Case{.argv = {"find", ".", "-type", "f", "-mtime", "+100"}, .anyOrder = true},
        Case{.argv = {"find", ".", "-mtime", "-100", "-o", "-mmin", "-5"}, .anyOrder = true},
        Case{.argv = {"find", ".", "-type", "f", "-size", "-1k"}, .anyOrder = true},
        Case{.argv = {"find", ".", "-type", "f", "-size", "+40c"}, .anyOrder = true},
        Case{.argv = {"find", ".", "-type", "f", "-size", "11c"}, .anyOrder = true},
        Case{.argv = {"find", ".", "-size", "1", "-type", "f"}, .anyOrder = true},
        Case{.argv = {"find", "-type", "d"}, .anyOrder = true},
        Case{.argv = {"find", ".", "-path", "./sub", "-prune", "-o", "-name", "*.txt", "-print"},
             .anyOrder = true},
        Case{.argv = {"find", "sub", "-name", "*.txt", "-exec", "wc", "-l", "{}", "+"},
             .anyOrder = true},
        Case{.argv = {"find", "sub", "-type", "f", "-exec", "head", "-n1", "{}", ";"},
             .anyOrder = true},
        Case{.argv = {"find", ".", "-name", "*.txt", "-delete"}, .compareFiles = true},
        Case{.argv = {"find", "sub", "-delete"}, .compareFiles = true},
        Case{{"find", ".", "-newer", "missing.txt"}}, Case{{"find", ".", "-size", "3x"}},
        Case{{"find", ".", "-mtime", "x"}}));

// gzip's messages and statuses; what it writes is checked both ways below, since two deflate
// implementations compress the same text to different bytes.
INSTANTIATE_TEST_SUITE_P(Gzip, LikeTheRealTool,
                         ::testing::Values(Case{{"gzip", "missing.txt"}}, Case{{"gzip", "sub"}},
                                           Case{{"gzip", "-z"}}, Case{{"gunzip", "fruit.txt"}},
                                           Case{{"gzip", "-d"}, "plain text\n"},
                                           Case{{"gzip", "-dc", "fruit.txt"}},
                                           Case{{"gzip", "-q", "sub"}}));

// Folder `dir` as DescribeReal shows it, but each .gz file by what it decompresses to (with the
// real gzip), so that the output of either implementation compares.
std::string Uncompressed(const std::filesystem::path& dir) {
  std::string text;
  std::vector<std::filesystem::path> names;
  // The paths are gathered before anything is described, because the iterator's order is
  // unspecified and two folders with the same files could be walked differently.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(entry.path());
  }
  // Paths compare part by part, so a folder comes ahead of what it holds. The prefix is common to
  // one folder's paths, so two folders with the same names sort alike wherever they lie.
  std::ranges::sort(names);
  for (const std::filesystem::path& name : names) {
    // The name is made relative so that the text does not contain the folder's own location, which
    // differs between the two folders compared.
    const std::string shown = std::filesystem::relative(name, dir).string();
    if (std::filesystem::is_directory(name)) {
      text += shown + "/\n";
    } else if (name.extension() == ".gz") {
      // The .gz name stays in the description, so a file that one side compressed and the other
      // left plain shows up as a difference even though the contents agree. gzip runs inside the
      // folder, which is why the relative name is enough.
      text += shown + " -> " + RunReal(dir, {"gzip", "-dc", shown}, "").out + "\n";
    } else {
      text += shown + " " + SlurpFile(name) + "\n";
    }
  }
  return text;
}

// Copies the tree's files into a folder of this machine.
void CopyOut(FileTree& tree, const std::string& folder, const std::filesystem::path& to) {
  Result<std::vector<Entry>> entries = tree.List(folder);
  // A fatal assertion returns from this function, which therefore has to be void. It ends this
  // call alone: the calling level goes on with its next entry, and the test is already marked as
  // failed.
  ASSERT_TRUE(entries.has_value());
  for (const Entry& entry : *entries) {
    // The root is special so that its children do not start with two slashes: "/" and "sub" give
    // "/sub", while "/sub" and "a.txt" give "/sub/a.txt".
    const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
    if (entry.IsFolder()) {
      // The leading slash is cut because joining an absolute path with "/" discards the left side:
      // to / "/sub" would be "/sub" on the real disk, outside the target. The folder is made
      // before the recursion, since ofstream does not create missing parents; this also carries
      // empty folders over.
      std::filesystem::create_directories(to / path.substr(1));
      CopyOut(tree, path, to);
    } else {
      // The stream is a temporary, so the file is flushed and closed at the end of the statement,
      // before anything reads the folder. Binary mode keeps the bytes as they are, which
      // compressed data needs.
      std::ofstream(to / path.substr(1), std::ios::binary) << testing::Contents(tree, path);
    }
  }
}

TEST(Checksums, CheckTheListsTheyPrinted) {
  // This folder serves to have the real tools print the lists. The comparisons below use the
  // extended fixture, whose standard files have the same contents, so the sums still fit.
  ReferenceFolder real(StandardFixture());
  // The two lists cover both layouts a check must parse: the plain one, with the sum before the
  // name, and the tagged one, which names its algorithm.
  const std::string lists[] = {
      RunReal(real.Path(), {"md5sum", "fruit.txt", "sub/a.txt"}, "").out,
      RunReal(real.Path(), {"sha256sum", "--tag", "numbers.txt"}, "").out,
  };
  // The same damaged list is checked plainly, with --quiet, which leaves out the OK lines, and
  // with --status, which leaves the verdict to the exit status. fruit.txt stands for a file with
  // no checksum lines at all, and missing.list for a list that cannot be opened.
  const std::vector<std::vector<std::string>> checks = {
      {"md5sum", "-c", "ok.list"},        {"md5sum", "-c", "--quiet", "bad.list"},
      {"md5sum", "-c", "bad.list"},       {"md5sum", "--check", "--status", "bad.list"},
      {"sha256sum", "-c", "tagged.list"}, {"md5sum", "-c", "fruit.txt"},
      {"md5sum", "-c", "missing.list"},   {"md5sum", "-c", "-"},
  };
  std::string bad = lists[0];
  // Swapping the first digit for a different hexadecimal digit keeps the line well formed, so it
  // must be reported as a mismatch and not as a bad line: a sum starting "0a" becomes "1a", and
  // one starting "7a" becomes "0a". It is the first file's sum that changes; the second still
  // matches.
  bad[0] = bad[0] == '0' ? '1' : '0';
  // Two more kinds of failure join the mismatch: a well-formed line of 32 digits whose file does
  // not exist, and a line that is no checksum. The check has to count the three separately.
  // Appending works because md5sum ends its last line with a newline.
  bad += "0123456789abcdef0123456789abcdef  missing.txt\nnot a checksum line\n";
  std::vector<FixtureEntry> fixture = StandardFixture();
  fixture.push_back({"ok.list", lists[0]});
  fixture.push_back({"bad.list", bad});
  fixture.push_back({"tagged.list", lists[1]});
  for (const std::vector<std::string>& argv : checks) {
    // The intact list is given as input to each check, but it matters to "-c -", which reads its
    // list from there.
    CompareWithReal(Case{.argv = argv, .input = lists[0]}, fixture);
  }
}

TEST(GzipFiles, CompressAndDecompressInPlaceAsTheRealOne) {
  // The lines differ in what must remain afterwards: plain gzip replaces the files it packs, -k
  // keeps the original beside the .gz, and -c writes to standard output and leaves the folder
  // alone. In the last line numbers.txt must still be packed although missing.txt fails.
  const std::vector<std::vector<std::string>> lines = {
      {"gzip", "fruit.txt", "sub/a.txt"},
      {"gzip", "-k", "-9", "noeol.txt"},
      {"gzip", "-c", "words.txt"},
      {"gzip", "-f", "numbers.txt", "missing.txt"},
  };
  const std::vector<FixtureEntry> fixture = StandardFixture();
  for (const std::vector<std::string>& argv : lines) {
    // The second word is enough to tell the runs apart in a failure message: fruit.txt, -k, -c and
    // -f.
    SCOPED_TRACE(argv[1]);
    // Folder and tree are built afresh for each line, because gzip removes the files it packs and
    // the next line needs the full fixture. The second folder starts empty and receives the tree's
    // files after the run.
    ReferenceFolder real(fixture);
    ReferenceFolder copied({});
    auto tree = NewFixtureTree(fixture);
    ShellState state;
    const RunResult mine = RunBuiltin(*tree, state, argv);
    const RunResult theirs = RunReal(real.Path(), argv, "");
    EXPECT_EQ(mine.status, theirs.status);
    EXPECT_EQ(mine.err, theirs.err);
    // The packed bytes may differ, so both outputs go through the real gzip and the texts are
    // compared. This matters for the -c line; the others write nothing to standard output, and
    // then both sides decompress the same empty input. Reading from standard input leaves the
    // folder as the run left it for the comparison below.
    EXPECT_EQ(RunReal(real.Path(), {"gzip", "-d"}, mine.out).out,
              RunReal(real.Path(), {"gzip", "-d"}, theirs.out).out);
    CopyOut(*tree, "/", copied.Path());
    // Comparing whole folders covers more than the packed text: an original that should have been
    // removed, or one that -k should have kept, changes the description too.
    EXPECT_EQ(Uncompressed(copied.Path()), Uncompressed(real.Path()));
    // What the real one made, the built-in reads back.
    for (const FixtureEntry& entry : fixture) {
      const std::filesystem::path packed = real.Path() / (entry.path + ".gz");
      // Whether a file was packed is read from the folder, not from the argv, so the loop suits
      // each line: two files for the first, and none for -c, which leaves no .gz behind.
      if (!std::filesystem::exists(packed)) {
        continue;
      }
      ShellState again;
      // The tree holds nothing but the packed file, so the text found under the plain name
      // afterwards can only have come from gunzip.
      auto other = NewFixtureTree({{entry.path + ".gz", SlurpFile(packed)}});
      EXPECT_EQ(RunBuiltin(*other, again, {"gunzip", entry.path + ".gz"}).status, 0);
      // The expected text comes from the fixture, since the original in the real folder is gone
      // unless -k kept it.
      EXPECT_EQ(testing::Contents(*other, "/" + entry.path), entry.text);
      // "<missing>" is how Contents reports a name that is not there: gunzip must remove the
      // packed file once it has written the plain one.
      EXPECT_EQ(testing::Contents(*other, "/" + entry.path + ".gz"), "<missing>");
    }
  }
}

}  // namespace
}  // namespace mfs
