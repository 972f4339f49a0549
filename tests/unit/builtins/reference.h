// The real utilities as the reference for the built-ins that imitate them: one set of files is
// made both in the memory tree and in a temporary folder of this machine, the built-in runs over
// the tree and the GNU program over the folder, each with the same words and input, and their
// outputs and statuses are compared.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "builtins_fixture.h"
#include "filetree/filetree.h"

namespace mfs {

// One entry of a reference fixture: a folder when `path` ends in '/', else a file with `text`.
struct FixtureEntry {
  std::string path;  // relative, such as "sub/a.txt"
  std::string text = "";
  int64_t mtime = kSiteTime;
};

// The files that most cases read: a few lines to sort, count and search, in two folders, with
// distinct times and sizes.
inline std::vector<FixtureEntry> StandardFixture() {
  return {
      {"sub/"},
      {"sub/deep/"},
      {"empty/"},
      {"fruit.txt", "banana 3\napple 10\ncherry 2\napple 10\nDate 7\n", kSiteTime - 300},
      {"numbers.txt", "10\n9\n-2\n100\n9\n3.5\n", kSiteTime - 200},
      {"words.txt", "one two  three\nfour\tfive\n\nsix\n", kSiteTime - 100},
      {"table.csv", "name,age,town\nann,31,Oslo\nbob,27,Rome\ncid,45,Oslo\n", kSiteTime - 50},
      {"index.html", "<h1>hello</h1>\n<p>Hello world 2026</p>\n", kSiteTime},
      {"sub/a.txt", "alpha\nbeta\n", kSiteTime - 400},
      {"sub/b.md", "beta gamma\n", kSiteTime - 500},
      {"sub/deep/c.txt", "gamma\nalpha beta\n", kSiteTime - 600},
      {"noeol.txt", "last line without end", kSiteTime - 700},
  };
}

// A temporary folder of this machine holding a fixture; removed with its owner.
class ReferenceFolder {
 public:
  explicit ReferenceFolder(const std::vector<FixtureEntry>& entries) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mfs-reference-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
    for (const FixtureEntry& entry : entries) {
      const std::filesystem::path full = path_ / entry.path;
      if (entry.path.ends_with('/')) {
        std::filesystem::create_directories(full);
      } else {
        std::ofstream(full, std::ios::binary) << entry.text;
      }
    }
    // Times last: writing a file changes its folder's time.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      const timespec times[2] = {{entry->mtime, 0}, {entry->mtime, 0}};
      utimensat(AT_FDCWD, (path_ / entry->path).c_str(), times, 0);
    }
    const timespec rootTimes[2] = {{kSiteTime, 0}, {kSiteTime, 0}};
    utimensat(AT_FDCWD, path_.c_str(), rootTimes, 0);
  }
  ~ReferenceFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ReferenceFolder(const ReferenceFolder&) = delete;
  ReferenceFolder& operator=(const ReferenceFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The same fixture in a memory tree, below its root.
inline std::unique_ptr<FileTree> NewFixtureTree(const std::vector<FixtureEntry>& entries) {
  auto tree = NewMemoryFileTree();
  for (const FixtureEntry& entry : entries) {
    const std::string path = "/" + entry.path;
    if (entry.path.ends_with('/')) {
      EXPECT_TRUE(tree->MakeFolder(path.substr(0, path.size() - 1), true).has_value()) << path;
    } else {
      testing::TextReader reader(entry.text);
      EXPECT_TRUE(tree->Write(path, reader, WriteOptions{}).has_value()) << path;
    }
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    std::string path = "/" + entry->path;
    if (path.size() > 1 && path.ends_with('/')) {
      path.pop_back();
    }
    EXPECT_TRUE(tree->Touch(path, entry->mtime).has_value()) << path;
  }
  EXPECT_TRUE(tree->Touch("/", kSiteTime).has_value());
  return tree;
}

inline std::string SlurpFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program argv[0] of this machine in `folder` with `input` as its standard input, the C
// locale and UTC; its outputs and exit status (128 + N for a signal).
inline RunResult RunReal(const std::filesystem::path& folder, const std::vector<std::string>& argv,
                         const std::string& input) {
  const std::filesystem::path scratch = folder.parent_path() / (folder.filename().string() + ".io");
  std::filesystem::create_directories(scratch);
  // The input comes through a pipe, as a pipeline gives it; the cases' inputs fit its buffer.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  RunResult result;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[1]);
    const int in = pipeEnds[0];
    const int out = open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((scratch / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(folder.c_str()) != 0) {
      _exit(126);
    }
    setenv("LC_ALL", "C", 1);
    setenv("TZ", "UTC", 1);
    unsetenv("POSIXLY_CORRECT");
    unsetenv("COLUMNS");
    unsetenv("GREP_COLORS");
    std::vector<char*> words;
    for (const std::string& word : argv) {
      words.push_back(const_cast<char*>(word.c_str()));
    }
    words.push_back(nullptr);
    execvp(words[0], words.data());
    _exit(127);
  }
  close(pipeEnds[0]);
  signal(SIGPIPE, SIG_IGN);
  for (size_t written = 0; written < input.size();) {
    const ssize_t n = write(pipeEnds[1], input.data() + written, input.size() - written);
    if (n <= 0) {
      break;  // the program ended without reading it all
    }
    written += static_cast<size_t>(n);
  }
  close(pipeEnds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = SlurpFile(scratch / "out");
  result.err = SlurpFile(scratch / "err");
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return result;
}

// One row of a comparison: the words, given to both, and the input.
struct ReferenceCase {
  std::vector<std::string> argv;
  std::string input = "";
  bool compareErrors = true;  // false where only the wording of a message differs by design
  bool compareFiles = false;  // the files afterwards too, for commands that change them
  bool anyOrder = false;      // lines in any order: the real walks go in the folders' own order
  // The real command when it is not argv itself (a shell's own built-in: Dash(argv)).
  std::vector<std::string> real = {};
};

// The words that run argv[0] as dash's own built-in, with argv's operands.
inline std::vector<std::string> Dash(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"dash", "-c", "\"$0\" \"$@\""});
  return argv;
}

// The lines of `text` in byte order.
inline std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::ranges::sort(lines);
  std::string sorted;
  for (const std::string& line : lines) {
    sorted += line + "\n";
  }
  return sorted;
}

inline void PrintTo(const ReferenceCase& c, std::ostream* os) {
  PrintWords(c.argv, os);
}

// Every path below `folder` with its kind and contents, in Describe's form (builtins_fixture.h).
inline std::string DescribeReal(const std::filesystem::path& folder,
                                const std::string& shown = "") {
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path());
  }
  std::ranges::sort(names);
  std::string text;
  for (const std::filesystem::path& name : names) {
    const std::string path = shown + "/" + name.filename().string();
    if (std::filesystem::is_directory(name)) {
      text += path + "/\n" + DescribeReal(name, path);
    } else {
      text += path + " " + SlurpFile(name) + "\n";
    }
  }
  return text;
}

// Runs the case both ways over fresh copies of `fixture` and expects the same answer.
inline void CompareWithReal(const ReferenceCase& c,
                            const std::vector<FixtureEntry>& fixture = StandardFixture()) {
  ReferenceFolder folder(fixture);
  auto tree = NewFixtureTree(fixture);
  ShellState state;
  RunResult real = RunReal(folder.Path(), c.real.empty() ? c.argv : c.real, c.input);
  RunResult builtin = RunBuiltin(*tree, state, c.argv, c.input);
  if (c.anyOrder) {
    for (RunResult* result : {&real, &builtin}) {
      result->out = SortedLines(result->out);
      result->err = SortedLines(result->err);
    }
  }
  EXPECT_EQ(builtin.out, real.out);
  EXPECT_EQ(builtin.status, real.status);
  if (c.compareErrors) {
    EXPECT_EQ(builtin.err, real.err);
  } else {
    EXPECT_EQ(builtin.err.empty(), real.err.empty())
        << "real: " << real.err << "built-in: " << builtin.err;
  }
  if (c.compareFiles) {
    EXPECT_EQ(Describe(*tree), DescribeReal(folder.Path()));
  }
}

}  // namespace mfs
