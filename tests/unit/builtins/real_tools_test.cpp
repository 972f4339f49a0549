// The everyday utilities against the real ones: every case runs the GNU program over a folder of
// this machine and the built-in over the same files in the memory tree, and expects the same
// output and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference.h"

namespace mfs {
namespace {

using Case = ReferenceCase;

class LikeTheRealTool : public ::testing::TestWithParam<Case> {};

TEST_P(LikeTheRealTool, GivesItsOutputAndStatus) {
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
        Case{{"grep", "-n", "b"}, "abc\nxyz\nbb\n"}, Case{{"grep", "-c", "x", "-"}, "x\ny\nx\n"},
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

}  // namespace
}  // namespace mfs
