// The interpreter against dash itself: every case of dash_cases.txt runs as `sh -c SCRIPT` through
// /bin/sh in a new temporary folder and through the interpreter in a memory tree, and the two
// must give the same standard output, exit status and files. With MFS_DASH_SHARE set, the report
// test also runs the cases marked as differing and prints, per area, how many match.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "script/eval.h"
#include "support/tree_files.h"

namespace mfs::script {
namespace {

namespace fs = std::filesystem;

struct DashCase {
  std::string area;
  std::string name;
  std::string script;
  bool differs = false;  // a known difference: run, but not checked
};

std::vector<DashCase> LoadCases() {
  std::ifstream file(fs::path(__FILE__).parent_path() / "dash_cases.txt");
  std::vector<DashCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("=== ")) {
      std::istringstream header(line.substr(4));
      DashCase c;
      std::string mark;
      header >> c.area >> c.name >> mark;
      c.differs = mark == "!";
      cases.push_back(std::move(c));
    } else if (!cases.empty() && !(line.empty() && cases.back().script.empty())) {
      cases.back().script += line + "\n";
    }
  }
  for (DashCase& c : cases) {
    while (c.script.ends_with("\n\n")) {
      c.script.pop_back();
    }
  }
  return cases;
}

// What a run left: its standard output, its status and the files of its folder.
struct Outcome {
  std::string output;
  int status = 0;
  std::map<std::string, std::string> files;

  bool operator==(const Outcome&) const = default;
};

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file's mode and content, as the outcomes show them.
std::string Moded(unsigned mode, const std::string& text) {
  char shown[16];
  std::snprintf(shown, sizeof shown, "(%03o) ", mode);
  return shown + text;
}

Outcome RunDash(const std::string& script) {
  char folderName[] = "/tmp/mfs-dash-XXXXXX";
  const fs::path top = mkdtemp(folderName);
  const fs::path work = top / "w";
  fs::create_directory(work);
  std::ofstream(top / "script", std::ios::binary) << script;
  // umask 022, as the session's shell starts with.
  const std::string command = "umask 022; cd " + work.string() +
                              " && env -i PATH=/usr/bin:/bin HOME=/home/vorlan /bin/sh -c "
                              "\"$(cat ../script)\" sh <" +
                              "/dev/null >../out 2>../err";
  const int raw = std::system(command.c_str());
  Outcome outcome;
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  outcome.output = ReadWhole(top / "out");
  for (const auto& entry : fs::directory_iterator(work)) {
    if (entry.is_regular_file()) {
      const auto mode = static_cast<unsigned>(entry.status().permissions()) & 0777;
      outcome.files[entry.path().filename()] = Moded(mode, ReadWhole(entry.path()));
    }
  }
  fs::remove_all(top);
  return outcome;
}

Outcome RunInterpreter(const std::string& script) {
  auto tree = NewMemoryFileTree();
  (void)tree->MakeFolder("/w", false);
  ShellState state;
  state.cwd = "/w";
  state.variables["HOME"] = "/home/vorlan";
  state.variables["PATH"] = "/usr/bin:/bin";
  Outcome outcome;
  {
    Evaluator evaluator(*tree, state, nullptr);
    EmptyReader input;
    BoundedOutput output(kMaxSubstitutionBytes);
    BoundedOutput errors(kMaxSubstitutionBytes);
    outcome.status = evaluator.RunChildShell(script, {}, CommandIo{input, output, errors});
    outcome.output = output.Text();
    if (std::getenv("MFS_DASH_ERRORS") != nullptr) {
      std::cerr << errors.Text();
    }
  }
  if (auto entries = tree->List("/w")) {
    for (const Entry& entry : *entries) {
      if (!entry.IsFolder()) {
        auto stat = tree->Stat("/w/" + entry.Name);
        outcome.files[entry.Name] =
            Moded(stat ? stat->Mode : 0, testing::Contents(*tree, "/w/" + entry.Name));
      }
    }
  }
  return outcome;
}

std::string Show(const Outcome& outcome) {
  std::string shown = "status " + std::to_string(outcome.status) + ", output:\n" + outcome.output;
  for (const auto& [name, text] : outcome.files) {
    shown += "\n-- file " + name + ":\n" + text;
  }
  return shown;
}

class DashTest : public ::testing::TestWithParam<DashCase> {};

TEST_P(DashTest, GivesDashsOutputStatusAndFiles) {
  const DashCase& c = GetParam();
  if (c.differs) {
    GTEST_SKIP() << "a known difference";
  }
  const Outcome dash = RunDash(c.script);
  const Outcome ours = RunInterpreter(c.script);
  EXPECT_EQ(Show(ours), Show(dash)) << "script:\n" << c.script;
}

INSTANTIATE_TEST_SUITE_P(Cases, DashTest, ::testing::ValuesIn(LoadCases()), [](const auto& param) {
  return param.param.area + "_" + param.param.name;
});

TEST(DashShare, PerArea) {
  if (std::getenv("MFS_DASH_SHARE") == nullptr) {
    GTEST_SKIP() << "set MFS_DASH_SHARE to measure";
  }
  std::map<std::string, std::pair<int, int>> areas;  // matched, all
  for (const DashCase& c : LoadCases()) {
    const bool same = RunDash(c.script) == RunInterpreter(c.script);
    areas[c.area].first += same ? 1 : 0;
    areas[c.area].second += 1;
    if (!same) {
      std::cout << "differs: " << c.area << " " << c.name << "\n";
    }
  }
  int matched = 0;
  int all = 0;
  for (const auto& [area, counts] : areas) {
    std::cout << "| " << area << " | " << counts.first << "/" << counts.second << " |\n";
    matched += counts.first;
    all += counts.second;
  }
  std::cout << "| all | " << matched << "/" << all << " |\n";
}

}  // namespace
}  // namespace mfs::script
