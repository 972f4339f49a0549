// kill and the signals it sends to the session's shells, checked against what dash does with
// the same lines at an interactive prompt (the line feeds of its prompts aside).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "script_fixture.h"

namespace mfs::script {
namespace {

struct SignalCase {
  std::string name;
  std::string input;
  std::string output;
  int status = 0;  // the session's, once its input ended
};

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, ActsAsDashDoes) {
  const SignalCase& c = GetParam();
  auto tree = NewMemoryFileTree();
  const SessionResult result = RunSession(*tree, c.input);
  EXPECT_EQ(result.output, c.output);
  EXPECT_EQ(result.state.lastStatus, c.status);
}

const std::string kNoSuchProcess = "sh: 1: kill: No such process\n\n";
const std::string kUsage =
    "sh: 1: kill: Usage: kill [-s sigspec | -signum | -sigspec] [pid | job]... or\n"
    "kill -l [exitstatus]\n";

INSTANTIATE_TEST_SUITE_P(
    Kill, SignalTest,
    ::testing::Values(
        // A child shell that a signal ends: 128 + the signal, and the words for it but for INT.
        SignalCase{"interrupted_child", "sh -c 'kill -2 $$; echo no'; echo $?\n", "130\n"},
        SignalCase{"killed_child", "sh -c 'kill -9 $$'; echo $?\n", "Killed\n137\n"},
        SignalCase{"terminated_by_default", "sh -c 'kill $$'; echo $?\n", "Terminated\n143\n"},
        SignalCase{"named_with_s", "sh -c 'kill -s usr1 $$'; echo $?\n",
                   "User defined signal 1\n138\n"},
        SignalCase{"real_time", "sh -c 'kill -RTMIN+1 $$'; echo $?\n", "Real-time signal 1\n163\n"},
        SignalCase{"ignored_by_default", "sh -c 'kill -CHLD $$; echo alive'; echo $?\n",
                   "alive\n0\n"},
        SignalCase{"outer_child_from_inner", "sh -c 'sh -c \"kill -15 $$\"; echo b'; echo $?\n",
                   "Terminated\n143\n"},
        SignalCase{"in_a_substitution", "x=$(sh -c 'kill -2 $$'); echo $?\n", "130\n"},
        SignalCase{"exists", "kill -0 $$; echo $?\n", "0\n"},
        // sleep, which a signal ends early (end to end), and its operands as GNU sleep has them.
        SignalCase{"sleep_operands",
                   "sleep 0 0s .0 0m; echo $?; sleep; sleep x; sleep -1\necho $?\n",
                   "0\nsleep: missing operand\nTry 'sleep --help' for more information.\n"
                   "sleep: invalid time interval 'x'\nTry 'sleep --help' for more information.\n"
                   "sleep: invalid option -- '1'\nTry 'sleep --help' for more information.\n1\n"},
        // The interactive session's own shell lets TERM go, even from a subshell (same $$);
        // INT ends the line it runs; KILL ends the session.
        SignalCase{"session_ignores_term", "(kill -15 $$); kill $$; echo after\n", "after\n"},
        SignalCase{"session_interrupted", "kill -2 $$; echo same line\necho $?\n", "\n130\n"},
        SignalCase{"session_killed", "kill -9 $$; echo no\necho never\n", "", 137},
        // A trap that signals its own shell again ends its rounds and lets the shell go on (dash
        // runs out of stack there).
        SignalCase{"trap_signalling_itself", "trap 'kill -INT $$' INT; kill -INT $$; echo after\n",
                   "after\n"},
        SignalCase{"exec_gives_the_program_the_shells_number",
                   "exec sh -c 'kill -2 $$'\necho never\n", "", 130},
        // Lists and errors, worded as dash words them.
        SignalCase{"name_of_status", "kill -l 130; kill -l 9; kill -l 64\n", "INT\nKILL\nRTMAX\n"},
        SignalCase{"bad_status", "kill -l 0; kill -l 193; kill -l x\necho $?\n",
                   "sh: 1: kill: invalid signal number or exit status: 0\n"
                   "sh: 1: kill: invalid signal number or exit status: 193\n"
                   "sh: 1: kill: Illegal number: x\n2\n"},
        SignalCase{"no_such_process", "kill 999999; echo $?; sh -c 'kill -2 -999999 $$'; echo $?\n",
                   kNoSuchProcess + "1\n" + kNoSuchProcess + "130\n"},
        SignalCase{"usage", "kill; kill -2\necho $?\n", kUsage + kUsage + "2\n"},
        SignalCase{"bad_options",
                   "kill -s; kill -FOO 1; kill -s FOO 1; kill -99 1; kill %1; kill abc\n",
                   "sh: 1: kill: No arg for -s option\n"
                   "sh: 1: kill: Illegal option -F\n"
                   "sh: 1: kill: invalid signal number or name: FOO\n"
                   "sh: 1: kill: Illegal option -9\n"
                   "sh: 1: kill: No such job: %1\n"
                   "sh: 1: kill: Illegal number: abc\n",
                   2}),
    [](const auto& param) { return param.param.name; });

// dash's `kill -l`, one name a line (TRAMP reads its signals' names from it).
TEST(KillList, NamesEverySignalAsDashDoes) {
  std::string names =
      "0 HUP INT QUIT ILL TRAP ABRT BUS FPE KILL USR1 SEGV USR2 PIPE ALRM TERM 16 CHLD CONT STOP "
      "TSTP TTIN TTOU URG XCPU XFSZ VTALRM PROF WINCH IO PWR SYS 32 33 RTMIN RTMIN+1 RTMIN+2 "
      "RTMIN+3 RTMIN+4 RTMIN+5 RTMIN+6 RTMIN+7 RTMIN+8 RTMIN+9 RTMIN+10 RTMIN+11 RTMIN+12 "
      "RTMIN+13 RTMIN+14 RTMIN+15 RTMAX-14 RTMAX-13 RTMAX-12 RTMAX-11 RTMAX-10 RTMAX-9 RTMAX-8 "
      "RTMAX-7 RTMAX-6 RTMAX-5 RTMAX-4 RTMAX-3 RTMAX-2 RTMAX-1 RTMAX ";
  std::ranges::replace(names, ' ', '\n');
  auto tree = NewMemoryFileTree();
  EXPECT_EQ(RunSession(*tree, "kill -l\n").output, names);
}

}  // namespace
}  // namespace mfs::script
