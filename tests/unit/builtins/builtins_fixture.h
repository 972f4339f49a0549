// Runs one built-in with captured outputs and a given input, for the built-ins' table tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "filetree/filetree.h"
#include "support/test_readers.h"

namespace mfs {

class CapturedOutput : public Output {
 public:
  Status Write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

// A small site: /index.html, /sub/a.txt, "/with blank.txt" and the empty folder /empty, every
// entry with the modification time kSiteTime.
inline constexpr int64_t kSiteTime = 1700000000;  // 2023-11-14 22:13:20 UTC
inline std::unique_ptr<FileTree> NewSiteTree() {
  auto tree = NewMemoryFileTree();
  const auto write = [&](const std::string& path, const std::string& contents) {
    testing::TextReader reader(contents);
    EXPECT_TRUE(tree->Write(path, reader, WriteOptions{}).has_value()) << path;
  };
  EXPECT_TRUE(tree->MakeFolder("/sub", false).has_value());
  EXPECT_TRUE(tree->MakeFolder("/empty", false).has_value());
  write("/index.html", "<h1>hello</h1>\n");
  write("/sub/a.txt", "a\n");
  write("/with blank.txt", "");
  for (const char* path : {"/", "/sub", "/empty", "/index.html", "/sub/a.txt", "/with blank.txt"}) {
    EXPECT_TRUE(tree->Touch(path, kSiteTime).has_value()) << path;
  }
  return tree;
}

// Every path below `folder` with its kind and contents, one per line, in byte order.
inline std::string Describe(FileTree& tree, const std::string& folder = "/") {
  std::string text;
  Result<std::vector<Entry>> entries = tree.List(folder);
  if (!entries) {
    return "(" + entries.error().Message() + ")";
  }
  std::ranges::sort(*entries, {}, &Entry::Name);
  for (const Entry& entry : *entries) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
    if (entry.IsFolder()) {
      text += path + "/\n" + Describe(tree, path);
      continue;
    }
    std::string contents;
    if (auto stream = tree.Read(path, 0, std::nullopt)) {
      contents = testing::ReadToEnd(**stream).value_or("(unreadable)");
      (void)(*stream)->Close();
    }
    text += path + " " + contents + "\n";
  }
  return text;
}

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// One row of a built-in's table: the words, the input, and the answer expected.
struct BuiltinCase {
  std::vector<std::string> argv;
  std::string input = "";
  std::string out = "";
  int status = 0;
  std::string err = "";
};

inline void PrintWords(const std::vector<std::string>& words, std::ostream* os) {
  for (const std::string& word : words) {
    *os << word << ' ';
  }
}
inline void PrintTo(const BuiltinCase& c, std::ostream* os) {
  PrintWords(c.argv, os);
}

inline void ExpectAnswer(const RunResult& result, const std::string& out, int status,
                         const std::string& err) {
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.err, err);
}

// Looks the command up by argv[0] and runs it; status 127 when there is no such built-in.
inline RunResult RunBuiltin(FileTree& tree, ShellState& state, std::vector<std::string> argv,
                            std::string input = "") {
  RunResult result;
  const Builtin builtin = FindBuiltin(argv.at(0));
  if (builtin == nullptr) {
    result.status = 127;
    return result;
  }
  testing::TextReader in(std::move(input));
  CapturedOutput out;
  CapturedOutput err;
  BuiltinContext context{tree, state, CommandIo{in, out, err}, nullptr};
  result.status = builtin(context, argv);
  result.out = out.text;
  result.err = err.text;
  return result;
}

}  // namespace mfs
