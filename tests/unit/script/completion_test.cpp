// What Tab completes: command names from the built-ins' table, names from the session's tree.
#include "script/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_fixture.h"

namespace mfs::script {
namespace {

using Names = std::vector<std::string>;

TEST(CompletionTest, CompletesCommandsAndNames) {
  auto tree = NewMemoryFileTree();
  Put(*tree, "/docs/notes.txt", "");
  Put(*tree, "/docs/notes.md", "");
  Put(*tree, "/docs/.hidden", "");
  Put(*tree, "/docs/sub/deep.txt", "");
  Put(*tree, "/top.html", "");
  ShellState state;
  state.cwd = "/docs";
  struct Case {
    const char* word;
    bool commandPosition;
    Names names;
  };
  const std::vector<Case> cases = {
      {"base6", true, {"base64"}},
      {"ch", true, {"chgrp", "chmod", "chown"}},
      {"nosuch", true, {}},
      {"no", false, {"notes.md", "notes.txt"}},
      {"", false, {"notes.md", "notes.txt", "sub/"}},
      {".", false, {".hidden"}},
      {"sub/", false, {"sub/deep.txt"}},
      {"../t", false, {"../top.html"}},
      {"/docs/s", true, {"/docs/sub/"}},  // a path in command position is a file's name
      {"/missing/x", false, {}},
      {"/top.html/x", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(CompleteWord(*tree, state, c.word, c.commandPosition), c.names);
  }
}

}  // namespace
}  // namespace mfs::script
