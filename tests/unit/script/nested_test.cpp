// Shell text that the interpreter runs itself: sh -c and sh reading its input (the wrappers
// TRAMP sends for process-file, shell-command and start-file-process), exec of a shell given a
// command, and `.`.
#include <gtest/gtest.h>

#include <string>

#include "script/eval.h"
#include "script_fixture.h"

namespace mfs::script {
namespace {

// Runs shell text through a whole session and compares everything it printed, error messages
// included, and the status it ended with. Each case is one row of the table at the end: the test
// body builds a small file tree, feeds the row's input as terminal lines and checks both results.
// Rows share no state, so their order doesn't matter.
struct NestedCase {
  std::string name;
  std::string input;
  std::string output;
  // The session's status after its last command, not the inner shell's. A row ending in `echo $?`
  // prints the inner status and itself ends with 0: not_found prints 127 yet keeps the default
  // here, while own_state ends on the failing `f` and needs 127.
  int status = 0;
};

class NestedTest : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedTest, RunsInTheSessionsInterpreter) {
  const NestedCase& c = GetParam();
  auto tree = NewMemoryFileTree();
  // Put drops the write's result, so a failed setup shows only as a mismatch in the rows that use
  // the file.
  Put(*tree, "/sub/f.txt", "text\n");
  // Sets a variable and a function, so source_keeps_state can see both outlive the `.`; `$1`
  // expands at the call, hence `f a` prints "in f a".
  Put(*tree, "/set.sh", "x=set; f() { echo in f $1; }\n");
  // Has no end of its own: the interpreter must stop the recursion, with one line of output in
  // total, for the row to finish.
  Put(*tree, "/self.sh", ". /self.sh\n");
  // `exit 5` must end only the shell running the script, since script_file goes on to print 5.
  Put(*tree, "/script.sh", "echo script $1\nexit 5\n");
  const SessionResult result = RunSession(*tree, c.input);
  EXPECT_EQ(result.output, c.output);
  EXPECT_EQ(result.state.lastStatus, c.status);
}

// The last argument turns each row's name into the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shells, NestedTest,
    ::testing::Values(
        NestedCase{"exit_status", "( cd /sub/ && /bin/sh -c exit\\ 42 </dev/null; echo s $? )\n",
                   "s 42\n"},
        NestedCase{"runs_builtins", "cd /sub; sh -c 'ls; cat f.txt | wc -l'\n", "f.txt\n1\n"},
        NestedCase{"arguments", "sh -c 'echo $# $1 $2' name a 'b c'\n", "2 a b c\n"},
        NestedCase{"own_state", "sh -c 'x=1; cd /sub; f() { :; }'; echo \"[$x]\"; pwd; f\n",
                   "[]\n/\nsh: 1: f: not found\n", 127},
        NestedCase{"inherits_variables", "y=v; env A=b /bin/sh -c 'echo $A $y'\n", "b v\n"},
        NestedCase{"not_found", "sh -c 'nosuch arg'; echo $?\n", "sh: 1: nosuch: not found\n127\n"},
        NestedCase{"syntax_error", "sh -c 'echo \"a'; echo $?\n",
                   "sh: 1: Syntax error: Unterminated quoted string\n2\n"},
        NestedCase{"reads_its_input", "echo 'echo piped; exit 4' | sh; echo $?\n", "piped\n4\n"},
        NestedCase{"script_file", "sh /script.sh one; echo $?\n", "script one\n5\n"},
        NestedCase{"missing_option_text", "sh -c\n", "sh: -c requires an argument\n", 2},
        NestedCase{"interactive_ends_at_once", "sh -i; echo after\n", "after\n"},
        NestedCase{"exec_heredoc_wrapper",
                   "cd /sub/ &&  exec <<'EOF' 2>/dev/null env PS1=x INSIDE_EMACS=y /bin/sh\n"
                   "(\necho in; pwd; exit 7\n) </dev/tty\nEOF\necho never\n",
                   "in\n/sub\n", 7},
        NestedCase{"exec_shell_with_command",
                   "exec env A=1 /bin/sh -c 'echo $A; exit 3'\necho never\n", "1\n", 3},
        // The program that exec starts in the shell's place reads the terminal, as does a
        // subshell reading /dev/tty (TRAMP's asynchronous processes and their input).
        NestedCase{"exec_program_reads_the_terminal", "exec env A=1 cat\nfoo\nbar\n", "foo\nbar\n"},
        NestedCase{"subshell_reads_the_terminal",
                   "exec <<'EOF' env X=1 /bin/sh\n(\nread line; echo got $line\n) </dev/tty\nEOF\n"
                   "hello\n",
                   "got hello\n"},
        NestedCase{"source_keeps_state", ". /set.sh; echo $x; f a\n", "set\nin f a\n"},
        NestedCase{"source_missing", ". /nosuch; echo $?\n",
                   "sh: 1: .: cannot open /nosuch: No such file or directory\n2\n"},
        NestedCase{"source_itself_is_bounded", ". /self.sh 2>&1 | wc -l; echo done\n",
                   "1\ndone\n"}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace mfs::script
