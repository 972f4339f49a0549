#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins_fixture.h"

namespace mfs {
namespace {

// The text tools never touch the tree.
class NoTree : public FileTree {
 public:
  Result<Entry> Stat(const std::string&) override { return Fail("no tree"); }
  Result<std::vector<Entry>> List(const std::string&) override { return Fail("no tree"); }
  Status MakeFolder(const std::string&, bool) override { return Fail("no tree"); }
  Status Move(const std::string&, const std::string&) override { return Fail("no tree"); }
  Status Copy(const std::string&, const std::string&) override { return Fail("no tree"); }
  Status Remove(const std::string&, bool) override { return Fail("no tree"); }
  Status Touch(const std::string&, int64_t) override { return Fail("no tree"); }
  Status Chmod(const std::string&, uint32_t) override { return Fail("no tree"); }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string&, uint64_t,
                                           std::optional<uint64_t>) override {
    return Fail("no tree");
  }
  Status Write(const std::string&, Reader&, const WriteOptions&) override {
    return Fail("no tree");
  }
};

struct Case {
  std::vector<std::string> argv;
  std::string input;
  std::string out;
  int status = 0;
};

class BuiltinsText : public ::testing::TestWithParam<Case> {};

TEST_P(BuiltinsText, AnswersAsTheShellWould) {
  const Case& c = GetParam();
  NoTree tree;
  ShellState state;
  const RunResult result = RunBuiltin(tree, state, c.argv, c.input);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinsText,
    ::testing::Values(
        Case{{"true"}, "", "", 0}, Case{{"false"}, "", "", 1}, Case{{"echo", "foo"}, "", "foo\n"},
        Case{{"echo"}, "", "\n"}, Case{{"echo", "\"Linux 6.1\""}, "", "\"Linux 6.1\"\n"},
        Case{{"echo", "-n", "a", "b"}, "", "a b"},
        // The shell's echo takes no -e and expands escapes always; \c ends all output.
        Case{{"echo", "-e", "a\\tb\\nc"}, "", "-e a\tb\nc\n"},
        Case{{"echo", "x\\0101y\\\\", "z\\cw", "v"}, "", "xAy\\ z"}));

}  // namespace
}  // namespace mfs
