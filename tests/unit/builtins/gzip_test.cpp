// gzip between the standard streams: what it compresses comes back whole, in one member or
// several, and input that is not gzip's or ends early is an error with gzip's message.
#include <gtest/gtest.h>

#include <string>

#include "builtins_fixture.h"

namespace mfs {
namespace {

std::string Compressed(const std::string& text) {
  ShellState state;
  auto tree = NewSiteTree();
  const RunResult result = RunBuiltin(*tree, state, {"gzip", "-9n"}, text);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST(Gzip, WhatItCompressesComesBackWhole) {
  std::string big;
  for (int i = 0; big.size() < (3 << 20); ++i) {
    big += "<p>line " + std::to_string(i % 977) + " of the page</p>\n";
  }
  for (const std::string& text : {std::string("xyzzy\n"), std::string(), big}) {
    const std::string packed = Compressed(text);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");  // gzip's own format, which real gzip reads
    ShellState state;
    auto tree = NewSiteTree();
    const RunResult back = RunBuiltin(*tree, state, {"gzip", "-d"}, packed);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == text) << text.size() << " bytes came back as " << back.out.size();
  }
  EXPECT_LT(Compressed(big).size(), big.size() / 20);
}

TEST(Gzip, ReadsMembersOneAfterAnotherAndRefusesWhatIsNotItsOwn) {
  const std::string two = Compressed("one\n") + Compressed("two\n");
  const std::string whole = Compressed(std::string(100000, 'q'));
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string out;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"gzip", "-dc"}, two, "one\ntwo\n", 0, ""},
      {{"gzip", "-d"}, "plain text\n", "", 1, "\ngzip: stdin: not in gzip format\n"},
      {{"gzip", "-d"},
       whole.substr(0, whole.size() / 2),
       "",
       1,
       "gzip: stdin: unexpected end of file\n"},
  };
  for (const Case& c : cases) {
    ShellState state;
    auto tree = NewSiteTree();
    const RunResult result = RunBuiltin(*tree, state, c.argv, c.input);
    if (c.status == 0) {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.status, c.status) << c.argv.back();
    EXPECT_EQ(result.err, c.err) << c.argv.back();
  }
}

}  // namespace
}  // namespace mfs
