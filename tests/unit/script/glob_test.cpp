// Pathname expansion: wildcards over the tree's names, quoting, leading dots, no match, and its
// bound.
#include "script/glob.h"

#include <gtest/gtest.h>

#include <string>

#include "script_fixture.h"

namespace mfs::script {
namespace {

struct GlobCase {
  std::string name;
  std::string input;
  std::string output;
};

class GlobTest : public ::testing::TestWithParam<GlobCase> {};

// /index.html, /.hidden, "/with blank.txt", /sub/a.txt, /sub/b.txt, /sub/c.md, /sub/deep/x.txt
std::unique_ptr<FileTree> NewGlobTree() {
  auto tree = NewMemoryFileTree();
  for (const char* path : {"/index.html", "/.hidden", "/with blank.txt", "/sub/a.txt", "/sub/b.txt",
                           "/sub/c.md", "/sub/deep/x.txt"}) {
    Put(*tree, path, "x");
  }
  return tree;
}

TEST_P(GlobTest, ExpandsAsTheShellDoes) {
  const GlobCase& c = GetParam();
  auto tree = NewGlobTree();
  EXPECT_EQ(RunSession(*tree, c.input).output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Words, GlobTest,
    ::testing::Values(
        GlobCase{"star_skips_dot_names", "echo *\n", "index.html sub with blank.txt\n"},
        GlobCase{"one_field_per_name", "for f in w*; do echo \"[$f]\"; done\n",
                 "[with blank.txt]\n"},
        GlobCase{"dot_named_explicitly", "echo .h* .*\n", ".hidden .hidden\n"},
        GlobCase{"absolute_sorted", "echo /sub/*.txt\n", "/sub/a.txt /sub/b.txt\n"},
        GlobCase{"question_and_brackets", "echo s?b/[ab].txt sub/[!a-b]*\n",
                 "sub/a.txt sub/b.txt sub/c.md sub/deep\n"},
        GlobCase{"wildcard_in_folder_part", "echo /*/deep/*.txt /s*/*/x*\n",
                 "/sub/deep/x.txt /sub/deep/x.txt\n"},
        GlobCase{"trailing_slash_only_folders", "echo */ sub/*/\n", "sub/ sub/deep/\n"},
        GlobCase{"no_match_kept", "echo nomatch* /sub/*.png [z]\n", "nomatch* /sub/*.png [z]\n"},
        GlobCase{"quoted_is_literal", "echo '*' \"s*\" \\* s\\*\n", "* s* * s*\n"},
        GlobCase{"quoted_part_of_pattern", "echo \"su\"b/'a'*\n", "sub/a.txt\n"},
        GlobCase{"unquoted_expansion_expands", "p='sub/*.md'; echo $p \"$p\"\n",
                 "sub/c.md sub/*.md\n"},
        GlobCase{"relative_to_cwd", "cd sub; echo *.txt ../*.html\n",
                 "a.txt b.txt ../index.html\n"},
        GlobCase{"literal_last_part_must_exist", "echo */a.txt */none.txt\n",
                 "sub/a.txt */none.txt\n"},
        GlobCase{"below_a_file_nothing", "echo index.html/*\n", "index.html/*\n"},
        GlobCase{"assignment_not_expanded", "v=*; echo \"$v\"\n", "*\n"},
        GlobCase{"lone_bracket_is_a_character", "[ -e index.html ] && echo [ [x\n", "[ [x\n"}),
    [](const auto& param) { return param.param.name; });

TEST(GlobLimits, TooManyMatchesIsAnErrorNotAFlood) {
  auto tree = NewMemoryFileTree();
  for (size_t i = 0; i <= kMaxGlobMatches; ++i) {
    ASSERT_TRUE(tree->MakeFolder("/d" + std::to_string(i), false).has_value());
  }
  const SessionResult result = RunSession(*tree, "echo /*; echo $?\n");
  EXPECT_EQ(result.output,
            "sh: 1: /*: more than " + std::to_string(kMaxGlobMatches) + " names match\n2\n");
}

}  // namespace
}  // namespace mfs::script
