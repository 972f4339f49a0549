// TRAMP's temporary files in /tmp: they behave as on a real /tmp for as long as the session runs,
// and never reach the site's tree.
#include <gtest/gtest.h>

#include <string>

#include "script_fixture.h"

namespace mfs::script {
namespace {

struct TempCase {
  std::string name;
  std::string input;
  std::string output;
};

class TempFilesTest : public ::testing::TestWithParam<TempCase> {};

TEST_P(TempFilesTest, BehaveAsOnARealTmp) {
  const TempCase& c = GetParam();
  auto tree = NewMemoryFileTree();
  Put(*tree, "/page.html", "page\n");
  EXPECT_EQ(RunSession(*tree, c.input).output, c.output);
  EXPECT_FALSE(tree->Stat("/tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Tmp, TempFilesTest,
    ::testing::Values(
        TempCase{"touch_chmod_test",
                 "touch -t 202612211200.57 /tmp/tramp.X; chmod 700 /tmp/tramp.X; "
                 "test -f /tmp/tramp.X && stat -c '%a %s %Y' /tmp/tramp.X\n",
                 "700 0 1797854457\n"},
        TempCase{"write_read_remove",
                 "echo hello >/tmp/t; cat /tmp/t; rm /tmp/t; test -e /tmp/t || echo gone\n",
                 "hello\ngone\n"},
        TempCase{"copied_into_the_site", "cp /page.html /tmp/p; cat /tmp/p\n", "page\n"},
        TempCase{
            "mktemp_makes_the_file",
            "f=`mktemp`; test -f $f && echo made; touch /tmp/b; ls /tmp | wc -l; echo /tmp/[b]\n",
            "made\n2\n/tmp/b\n"},
        TempCase{"sourced_and_run", "echo 'echo run $1' >/tmp/s.sh; . /tmp/s.sh; sh /tmp/s.sh a\n",
                 "run\nrun a\n"},
        TempCase{"partial_read_by_dd",
                 "dd bs=1 skip=1 if=/page.html count=2 of=/tmp/tramp.X 2>/dev/null; "
                 "cat /tmp/tramp.X; echo; echo abcdef | dd ibs=2 skip=1 count=1 status=none\n",
                 "ag\ncd"},
        TempCase{"the_folder_itself_stays", "rm -rf /tmp; rmdir /tmp; test -d /tmp && echo kept\n",
                 "rm: cannot remove '/tmp': Permission denied\n"
                 "rmdir: failed to remove '/tmp': Permission denied\nkept\n"}),
    [](const auto& param) { return param.param.name; });

TEST(TempFiles, GoWithTheirSession) {
  auto tree = NewMemoryFileTree();
  (void)RunSession(*tree, "echo x >/tmp/kept\n");
  EXPECT_EQ(RunSession(*tree, "cat /tmp/kept\n").output,
            "cat: /tmp/kept: No such file or directory\n");
}

}  // namespace
}  // namespace mfs::script
