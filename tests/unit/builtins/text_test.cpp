// The text tools from tables: command, input, output and status. The sed, printf and base64 lines
// are the ones TRAMP sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "builtins/command_io.h"
#include "builtins_fixture.h"

namespace mfs {
namespace {

using Case = BuiltinCase;

class BuiltinsText : public ::testing::TestWithParam<Case> {};

TEST_P(BuiltinsText, AnswersAsTheShellWould) {
  const Case& c = GetParam();
  auto tree = NewSiteTree();
  ShellState state;
  ExpectAnswer(RunBuiltin(*tree, state, c.argv, c.input), c.out, c.status, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Echo, BuiltinsText,
    ::testing::Values(Case{{"true"}}, Case{{"false"}, "", "", 1},
                      Case{{"echo", "foo"}, "", "foo\n"}, Case{{"echo"}, "", "\n"},
                      Case{{"echo", "\"Linux 6.1\""}, "", "\"Linux 6.1\"\n"},
                      Case{{"echo", "-n", "a", "b"}, "", "a b"},
                      // The shell's echo takes no -e and expands escapes always; \c ends all
                      // output.
                      Case{{"echo", "-e", "a\\tb\\nc"}, "", "-e a\tb\nc\n"},
                      Case{{"echo", "x\\0101y\\\\", "z\\cw", "v"}, "", "xAy\\ z"}));

INSTANTIATE_TEST_SUITE_P(
    Printf, BuiltinsText,
    ::testing::Values(
        Case{{"printf", "(%b", "\"/bin\""}, "", "(\"/bin\""},
        Case{{"printf", " %b)\n", "t"}, "", " t)\n"},
        Case{{"printf", "%s-%d|", "a", "1", "b", "2", "c"}, "", "a-1|b-2|c-0|"},
        Case{{"printf", "%5s|%-3d|%03x|%o|%c|%%\\n", "ab", "7", "255", "8", "xyz"},
             "",
             "   ab|7  |0ff|10|x|%\n"},
        Case{{"printf", "%b", "a\\0101\\cdef"}, "", "aA"},
        Case{{"printf", "\\101\\t%d\n", "'A"}, "", "A\t65\n"},
        Case{{"printf", "%d\n", "x1"}, "", "0\n", 1, "printf: x1: expected numeric value\n"},
        Case{{"printf", "%522s|", "x"}, "", std::string(521, ' ') + "x|"},
        Case{{"printf", "%99999999d", "1"}, "", "", 1, "printf: field too wide: %99999999d\n"},
        Case{{"printf"}, "", "", 1, "printf: usage: printf format [arg ...]\n"}));

INSTANTIATE_TEST_SUITE_P(
    Sed, BuiltinsText,
    ::testing::Values(
        // TRAMP's quoting of stat's answer, and of file names.
        Case{{"sed", "-e", "s/\"/\\\\\"/g", "-e", "s/\\/\\/\\/\\/\\//\"/g"},
             "((/////\u2018/a\"b\u2019/////) 1 /////-rw-r--r--/////)\n",
             "((\"\u2018/a\\\"b\u2019\") 1 \"-rw-r--r--\")\n"},
        Case{{"sed", "-e", "s/^/\"/", "-e", "s/$/\"/"}, "root\n", "\"root\"\n"},
        Case{{"sed", "-e", "s/\"/\\\\\\\\\"/"}, "a\"b\"c\nlast", "a\\\\\"b\"c\nlast"},
        Case{{"sed", "s/\\(a*\\)b/[\\1&]/g"}, "aab b\n", "[aaaab] [b]\n"},
        Case{{"sed", "s|/|:|g", "/sub/a.txt"}, "", "a\n"},
        Case{{"sed", "-e", "k"},
             "",
             "",
             1,
             "sed: -e expression #1, char 1: unknown command: `k'\n"}));

INSTANTIATE_TEST_SUITE_P(
    Grep, BuiltinsText,
    ::testing::Values(
        Case{{"grep", "-iq", "busybox"}, "Usage: ls [OPTION]...\n", "", 1},
        Case{{"grep", "-iq", "busybox"}, "BusyBox v1.36\n", "", 0},
        Case{{"grep", "-v", "b"}, "a\nb\nc\n", "a\nc\n"},
        Case{{"grep", "-c", "^x"}, "x1\ny\nx2\n", "2\n"},
        Case{{"grep", "-F", "a.b"}, "a.b\naxb\n", "a.b\n"},
        Case{{"grep", "x", "/missing"}, "", "", 2, "grep: /missing: No such file or directory\n"}));

INSTANTIATE_TEST_SUITE_P(
    Counts, BuiltinsText,
    ::testing::Values(
        Case{{"wc", "-w"}, "/bin/stat\n", "1\n"}, Case{{"wc", "-w"}, "", "0\n"},
        Case{{"wc", "-l"}, "a\nb\n", "2\n"},
        Case{{"wc"}, "one two\nthree\n", "      2       3      14\n"},
        Case{{"tr", "\\n\\r", "\\000\\000"}, "a\nb\r", std::string("a\0b\0", 4)},
        Case{{"tr", "a-c", "A-C"}, "abcd", "ABCd"}, Case{{"tr", "-d", "\\n"}, "a\nb\n", "ab"},
        Case{{"cat", "/dev/stdin", "-"}, "in", "in"},
        // After "--" a word that starts with '-' is a name (TRAMP's `cat -- *`).
        Case{{"cat", "-u", "--", "-x-"}, "", "", 1, "cat: -x-: No such file or directory\n"},
        Case{{"wc", "-c", "--", "-x-"}, "", "", 1, "wc: -x-: No such file or directory\n"},
        Case{{"xargs", "-0", "stat", "-c", "%n %s", "--"},
             std::string("/index.html\0/sub/a.txt\0", 23),
             "/index.html 15\n/sub/a.txt 2\n"},
        Case{{"xargs", "echo", "x"}, "a b\nc\n", "x a b c\n"},
        Case{{"xargs", "nosuch"}, "a", "", 127, "xargs: nosuch: No such file or directory\n"}));

INSTANTIATE_TEST_SUITE_P(
    Base64, BuiltinsText,
    ::testing::Values(
        Case{{"base64"}, "", ""}, Case{{"base64"}, "xyzzy\n", "eHl6enkK\n"},
        Case{{"base64", "-d", "-i"}, "eHl6enkK\n", "xyzzy\n"},
        Case{{"base64", "-d", "-i"},
             "PGgxPmhlbGxvPC9oMT4KPHA+bW9yZTwvcD4K\n",
             "<h1>hello</h1>\n<p>more</p>\n"},
        Case{
            {"base64"},
            std::string(57, 'a') + "b",
            "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\nYg==\n"},
        Case{{"base64", "-d"}, "YQ==\nYWI=\n", "a", 1, "base64: invalid input\n"},
        Case{{"base64", "-d"}, "YWI=\n", "ab"},
        Case{{"base64", "-d"}, "YW*I\n", "", 1, "base64: invalid input\n"},
        Case{{"base64", "-d", "-i"}, "YW*I=\n", "ab"},
        Case{{"base64", "-d"}, "YWJj\nYW", "abc", 1, "base64: invalid input\n"},
        Case{{"base64", "-x"}, "", "", 1, "base64: invalid option -- 'x'\n"}));

// Bytes that reach an output, kept, with the largest single write.
class RecordingOutput : public Output {
 public:
  Status Write(std::string_view bytes) override {
    text.append(bytes);
    largestWrite = std::max(largestWrite, bytes.size());
    return {};
  }
  std::string text;
  size_t largestWrite = 0;
};

// A 16 MiB file goes through the encoder and back in pieces of bounded size, every byte value
// intact, in lines of 76 characters.
TEST(BuiltinsBase64, StreamsASixteenMebibyteFileBothWays) {
  constexpr size_t kSize = 16u << 20;
  constexpr size_t kBound = 128u << 10;
  auto tree = NewMemoryFileTree();
  testing::PatternReader pattern(7, kSize);
  ASSERT_TRUE(tree->Write("/big.bin", pattern, WriteOptions{}).has_value());
  ShellState state;

  EmptyReader nothing;
  RecordingOutput encoded;
  CapturedOutput err;
  BuiltinContext encoding{*tree, state, CommandIo{nothing, encoded, err}, nullptr};
  const std::vector<std::string> encode = {"base64", "/big.bin"};
  ASSERT_EQ(FindBuiltin("base64")(encoding, encode), 0) << err.text;
  EXPECT_LE(encoded.largestWrite, kBound);
  EXPECT_EQ(encoded.text.size(), (kSize + 2) / 3 * 4 + ((kSize + 2) / 3 * 4 + 75) / 76);
  EXPECT_EQ(encoded.text.find('\n'), 76u);

  testing::TextReader in(std::move(encoded.text));
  RecordingOutput decoded;
  BuiltinContext decoding{*tree, state, CommandIo{in, decoded, err}, nullptr};
  const std::vector<std::string> decode = {"base64", "-d", "-i"};
  ASSERT_EQ(FindBuiltin("base64")(decoding, decode), 0) << err.text;
  EXPECT_LE(decoded.largestWrite, kBound);
  testing::PatternReader expected(7, kSize);
  EXPECT_TRUE(decoded.text == testing::ReadToEnd(expected).value());
}

}  // namespace
}  // namespace mfs
