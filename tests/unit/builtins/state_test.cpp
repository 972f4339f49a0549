// The shell's own commands and the system probes, from tables; the state they leave behind is
// checked through the variables and working folder they change.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "builtins_fixture.h"

namespace mfs {
namespace {

struct Case {
  std::vector<std::string> argv;
  std::string input = "";
  std::string out = "";
  int status = 0;
  std::map<std::string, std::string> variables = {};  // expected afterwards (a subset)
  std::string cwd = "/";
  std::string err = "";
};

void PrintTo(const Case& c, std::ostream* os) {
  PrintWords(c.argv, os);
}

class BuiltinsState : public ::testing::TestWithParam<Case> {};

TEST_P(BuiltinsState, AnswersAndKeepsState) {
  const Case& c = GetParam();
  auto tree = NewSiteTree();
  ShellState state;
  state.variables = {{"HOME", "/"}, {"KEEP", "old"}};
  ExpectAnswer(RunBuiltin(*tree, state, c.argv, c.input), c.out, c.status, c.err);
  EXPECT_EQ(state.cwd, c.cwd);
  for (const auto& [name, value] : c.variables) {
    const auto found = state.variables.find(name);
    ASSERT_NE(found, state.variables.end()) << name;
    EXPECT_EQ(found->second, value) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shell, BuiltinsState,
    ::testing::Values(
        Case{{"cd", "/sub"}, "", "", 0, {{"PWD", "/sub"}, {"OLDPWD", "/"}}, "/sub"},
        Case{{"cd", "/sub/../.."}, "", "", 0, {}, "/"}, Case{{"cd"}, "", "", 0, {}, "/"},
        Case{{"cd", "/index.html"}, "", "", 2, {}, "/", "sh: 1: cd: can't cd to /index.html\n"},
        Case{{"pwd"}, "", "/\n"},
        Case{{"export", "LC_ALL=C.utf8", "PATH"}, "", "", 0, {{"LC_ALL", "C.utf8"}}},
        Case{{"unset", "KEEP", "CDPATH"}, "", "", 0, {}}, Case{{"set", "+o", "vi", "+o", "emacs"}},
        // read as TRAMP uses it: fields split at blanks, the last one keeping the rest.
        Case{{"read", "var", "val"},
             "LC_ALL C.utf8\nTMOUT 0\n",
             "",
             0,
             {{"var", "LC_ALL"}, {"val", "C.utf8"}}},
        Case{{"read", "var", "val"}, "ENV ''\n", "", 0, {{"var", "ENV"}, {"val", "''"}}},
        Case{{"read", "d"}, "  /bin  x \n", "", 0, {{"d", "/bin  x"}}},
        Case{{"read", "a", "b", "c"}, "one\n", "", 0, {{"a", "one"}, {"b", ""}, {"c", ""}}},
        Case{{"read", "-r", "f"}, "a\\ b\n", "", 0, {{"f", "a\\ b"}}},
        Case{{"read", "f"}, "a\\ b\\\nc\n", "", 0, {{"f", "a bc"}}},
        Case{{"read", "f"}, "last", "", 1, {{"f", "last"}}},
        Case{{"read", "f"}, "", "", 1, {{"f", ""}}},
        Case{{"read", "-x"}, "", "", 2, {}, "/", "sh: 1: read: Illegal option -x\n"},
        // env: the assignments hold for the command only; the shell keeps them.
        Case{{"env", "KEEP=new", "printf", "%s"}, "", "", 0, {{"KEEP", "old"}}},
        Case{{"env", "TERM=dumb", "PS1=#$ ", "/bin/sh", "-i"}, "", "", 0, {{"PS1", "#$ "}}},
        Case{{"env", "X=1", "perl", "-e", "1"},
             "",
             "",
             127,
             {},
             "/",
             "env: 'perl': No such file or directory\n"},
        Case{{"which", "stat"}, "", "/bin/stat\n"}, Case{{"which", "perl"}, "", "", 1},
        Case{{"which", "git"}, "", "", 1},
        Case{{"command", "-v", "ls", "cd", "selinuxenabled"}, "", "/bin/ls\ncd\n", 127},
        Case{{"command", "echo", "x"}, "", "x\n"}));

INSTANTIATE_TEST_SUITE_P(
    Probes, BuiltinsState,
    ::testing::Values(
        Case{{"/bin/id", "-u"}, "", "1000\n"}, Case{{"/bin/id", "-g"}, "", "1000\n"},
        Case{{"id", "-un"}, "", "vorlan\n"}, Case{{"id", "-gn", "vorlan"}, "", "vorlan\n"},
        Case{{"id"}, "", "uid=1000(vorlan) gid=1000(vorlan) groups=1000(vorlan)\n"},
        Case{{"id", "-u", "root"}, "", "", 1, {}, "/", "id: 'root': no such user\n"},
        Case{{"whoami"}, "", "vorlan\n"}, Case{{"uname", "-s"}, "", "Linux\n"},
        Case{{"getconf", "PATH"}, "", "/bin:/usr/bin\n"},
        Case{{"getconf", "PIPE_BUF", "/"}, "", "4096\n"},
        Case{{"getconf", "NOPE"}, "", "", 1, {}, "/", "getconf: Unrecognized variable 'NOPE'\n"},
        Case{{"locale", "-a"}, "", "C\nC.utf8\nPOSIX\n"}, Case{{"tty"}, "", "not a tty\n", 1},
        Case{{"stty", "-onlcr"}}, Case{{"mesg", "n"}}, Case{{"biff", "n"}}));

// Names not offered are not built-ins at all, by name or by path.
TEST(BuiltinsTable, OffersOnlyItsOwnNames) {
  for (const char* name : {"perl", "perl5", "getfacl", "selinuxenabled", "git", "/bin/perl",
                           "/opt/bin/ls", "/bin/cd", "bin/ls", "/sub/ls"}) {
    EXPECT_EQ(FindBuiltin(name), nullptr) << name;
  }
  for (const char* name : {"ls", "/bin/ls", "/usr/bin/stat", "/usr/local/bin/id", "cd", "["}) {
    EXPECT_NE(FindBuiltin(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace mfs
