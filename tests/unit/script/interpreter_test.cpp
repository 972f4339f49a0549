// The file mode's interpreter: grammar, expansion, redirections over the tree, here-documents
// from the terminal, and the faults (unfinished input, deep nesting, huge lines, unknown
// commands), with the real built-ins.
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <string>

#include "base/fixed.h"
#include "script_fixture.h"

namespace mfs::script {
namespace {

struct Case {
  std::string name;
  std::string input;
  std::string output;
  int status;
};

class SessionTest : public ::testing::TestWithParam<Case> {};

TEST_P(SessionTest, AnswersAsTheShellDoes) {
  const Case& c = GetParam();
  auto tree = NewMemoryFileTree();
  const SessionResult result = RunSession(*tree, c.input);
  EXPECT_EQ(result.output, c.output);
  EXPECT_EQ(result.state.lastStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, SessionTest,
    ::testing::Values(
        Case{"lists", "echo a; echo b\necho c\n", "a\nb\nc\n", 0},
        Case{"and_or", "false && echo no || echo yes\ntrue || echo no\n", "yes\n", 0},
        Case{"exit_status", "false; echo $?; true; echo $?\nfalse\n", "1\n0\n", 1},
        Case{"negation", "! false; echo $?; ! true\n", "0\n", 1},
        Case{"quoting", "echo 'a  b' \"c  $HOME\" e\\ \\ f '' \"\" x\n",
             "a  b c  /home/vorlan e  f   x\n", 0},
        Case{"line_continuation", "echo a\\\nb\n", "ab\n", 0},
        Case{"multi_line_quote", "echo 'a\nb'\n", "a\nb\n", 0},
        Case{"parameters",
             "x=1; y=\"a  b\"; echo \"$x\" ${x} \"${z:-def}\" ${#y} $y \"$y\" ${x:+set} ${z-u}\n",
             "1 1 def 4 a b a  b set u\n", 0},
        Case{"default_assigns", "echo ${v:=w}; echo $v\n", "w\nw\n", 0},
        Case{"tilde", "echo ~ ~/x ~vorlan/y ~root ~nobody '~'; HOME=/h; echo ~ ~vorlan\n",
             "/home/vorlan /home/vorlan/x /home/vorlan/y /root ~nobody ~\n/h /home/vorlan\n", 0},
        Case{"function_arguments",
             "f () { echo \"$#:$1:$2\"; for a in \"$@\"; do echo \"[$a]\"; done; }; f a 'b c'\n",
             "2:a:b c\n[a]\n[b c]\n", 0},
        Case{"function_over_lines", "g () {\necho in g\n}\ng; g\n", "in g\nin g\n", 0},
        Case{"function_return", "f() { return 3; echo no; }; f; echo $?\n", "3\n", 0},
        Case{"if_elif_else",
             "if false; then echo 1; elif true; then echo 2; else echo 3; fi\n"
             "if false\nthen echo 1\nelse echo 3\nfi\n",
             "2\n3\n", 0},
        Case{"for_and_break", "for i in a b c; do echo $i; if true; then break; fi; done\n", "a\n",
             0},
        Case{"for_continue", "for i in 1 2 3; do continue; echo no; done; echo $i\n", "3\n", 0},
        Case{"while_read_heredoc",
             "while read var val; do echo \"$var=$val\"; done <<'EOF'\nA 1\nB two words\nEOF\n",
             "A=1\nB=two words\n", 0},
        Case{"while_break_leaves_rest",
             "while read d; do echo $d; break; done <<'EOF'; echo after\n/bin\n/usr/bin\nEOF\n",
             "/bin\nafter\n", 0},
        Case{"subshell_keeps_state", "x=1; (x=2; cd_=3; echo $x); echo $x $cd_\n", "2\n1\n", 0},
        Case{"subshell_exit", "(exit 4); echo $?\n", "4\n", 0},
        Case{"group_redirected", "{ echo a; nosuch; } 2>/dev/null; echo $?\n", "a\n127\n", 0},
        Case{"pipeline", "echo foo | cat | cat\necho x | read v; echo \"[$v]\"\n", "foo\n[]\n", 0},
        Case{"pipeline_status", "echo a | false; echo $?\n", "1\n", 0},
        Case{"substitution", "echo \\\"`echo hi`\\\" $(echo a $(echo b)) \"$(echo 'c  d')\"\n",
             "\"hi\" a b c  d\n", 0},
        Case{"substitution_status", "x=$(false); echo $? $x.\n", "1 .\n", 0},
        Case{"backquote_escapes", "echo `echo \\$HOME`\n", "/home/vorlan\n", 0},
        Case{"stderr_to_stdout", "nosuch 2>&1 | cat; echo x >&2\n", "sh: 1: nosuch: not found\nx\n",
             0},
        Case{"heredoc_then_more", "cat <<'E' ; echo after\nx\nE\n", "x\nafter\n", 0},
        Case{"heredoc_inside_command", "cat <<E; if true\nbody\nE\nthen echo t; fi\n", "body\nt\n",
             0},
        Case{"heredoc_expanded", "x=v; cat <<E\n$x `echo s` \\$x\nE\n", "v s $x\n", 0},
        Case{"heredoc_quoted", "cat <<\"E\"\n$x `no`\nE\n", "$x `no`\n", 0},
        Case{"heredoc_strip_tabs", "cat <<-E\n\t\tx\n\tE\n", "x\n", 0},
        Case{"two_heredocs", "cat <<A; cat <<B\na\nA\nb\nB\n", "a\nb\n", 0},
        Case{"unread_heredoc_skipped", "false && cat <<E; echo after\nnot run\nE\necho next\n",
             "after\nnext\n", 0},
        Case{"env_runs_builtin", "env A=b echo $A hi; env X=1 | cat\n",
             "hi\nHOME=/home/vorlan\nLOGNAME=vorlan\nPATH=/usr/local/bin:/usr/bin:/bin\nPWD=/"
             "\nUSER=vorlan\nX=1\n",
             0},
        Case{"eval", "eval 'echo a; echo b'\n", "a\nb\n", 0},
        Case{"comment", "echo a # b\n# only\n", "a\n", 0},
        Case{"exit_ends_session", "echo a; exit 3; echo b\necho c\n", "a\n", 3},
        Case{"unknown_command", "frob a b\n", "sh: 1: frob: not found\n", 127},
        Case{"unknown_silenced", "frob 2>/dev/null; echo $?\n", "127\n", 0},
        Case{"syntax_error_goes_on", "echo a; fi\necho b\n",
             "sh: 1: Syntax error: \"fi\" unexpected\nb\n", 0},
        Case{"unterminated_quote", "echo 'abc\n",
             "sh: 1: Syntax error: Unterminated quoted string\n", 0},
        Case{"unterminated_if", "if true; then echo a\n",
             "sh: 1: Syntax error: end of file unexpected (expecting \"fi\")\n", 0},
        Case{"missing_input", "cat </nosuch; echo $?\n",
             "sh: 1: cannot open /nosuch: No such file\n2\n", 0}),
    [](const auto& param) { return param.param.name; });

TEST(SessionPrompt, ExecOfAShellAndPs1SetThePrompt) {
  auto tree = NewMemoryFileTree();
  const SessionResult result = RunSession(
      *tree,
      "exec env TERM='dumb' INSIDE_EMACS='28.2,tramp:2.5.3.28.2' ENV='' "
      "HISTFILE=~/.tramp_history PROMPT_COMMAND='' PS1=\\#\\$\\  PS2='' PS3='' /bin/sh  -i\n"
      "PS1=///0ba815ce\\#\\$ PS2='' PS3='' PROMPT_COMMAND=''\necho $TERM\n");
  EXPECT_EQ(result.prompts, (std::vector<std::string>{"#$ ", "///0ba815ce#$"}));
  EXPECT_EQ(result.output, "dumb\n");
}

// ---- Redirections to and from the tree ----

// What a command wrote stays whatever its status; the file is made even when it wrote nothing.
TEST(SessionFiles, OutputReplacesAFileWhateverTheCommandsStatus) {
  auto tree = NewMemoryFileTree();
  Put(*tree, "/f", "old\n");
  RunSession(*tree, "{ echo half; nosuch; } >/f\nfalse >/e\n");
  EXPECT_EQ(Contents(*tree, "/f"), "half\n");
  EXPECT_EQ(Contents(*tree, "/e"), "");
  RunSession(*tree, "echo new >/f; echo more >>/f; echo x >/g\n");
  EXPECT_EQ(Contents(*tree, "/f"), "new\nmore\n");
  EXPECT_EQ(Contents(*tree, "/g"), "x\n");
  const SessionResult missing = RunSession(*tree, "echo x >/no/f; echo x >/g/f\n");
  EXPECT_EQ(missing.output,
            "sh: 1: cannot create /no/f: Directory nonexistent\n"
            "sh: 1: cannot create /g/f: Not a directory\n");
  EXPECT_FALSE(tree->Stat("/no"));
}

// What a failing command says is what its standard error's file is for (TRAMP reads it back).
TEST(SessionFiles, StandardErrorReachesItsFileAlsoWhenTheCommandFails) {
  auto tree = NewMemoryFileTree();
  Put(*tree, "/f", "old\n");
  const SessionResult result =
      RunSession(*tree,
                 "cat /nosuch 2>/err; echo $?\n{ echo half; nosuch; } >/f 2>>/tmp/e\n"
                 "cat /tmp/e\n");
  EXPECT_EQ(result.output, "1\nsh: 1: nosuch: not found\n");
  EXPECT_EQ(Contents(*tree, "/err"), "cat: /nosuch: No such file or directory\n");
  EXPECT_EQ(Contents(*tree, "/f"), "half\n");
}

TEST(SessionFiles, RelativeNamesAndDotsStayBelowTheTop) {
  auto tree = NewMemoryFileTree();
  ASSERT_TRUE(tree->MakeFolder("/sub", false));
  const SessionResult result =
      RunSession(*tree, "echo a >/../../top; cat <../top\necho b >/sub/../sub/./f\n");
  EXPECT_EQ(result.output, "a\n");
  EXPECT_EQ(Contents(*tree, "/top"), "a\n");
  EXPECT_EQ(Contents(*tree, "/sub/f"), "b\n");
}

TEST(SessionFiles, DeviceNamesNeverReachTheTree) {
  auto tree = NewMemoryFileTree();
  const SessionResult result =
      RunSession(*tree,
                 "echo x >/dev/null; cat </dev/null; echo y >/dev/stdout; echo t >/tmp/tramp.1\n"
                 "echo z >/dev/sda\n");
  EXPECT_EQ(result.output, "y\nsh: 1: cannot create /dev/sda: Directory nonexistent\n");
  EXPECT_FALSE(tree->Stat("/dev"));
  EXPECT_FALSE(tree->Stat("/tmp"));
}

TEST(SessionFiles, AHeredocThatNeverEndsWritesNothing) {
  auto tree = NewMemoryFileTree();
  Put(*tree, "/f", "old\n");
  const SessionResult result = RunSession(*tree, "cat >/f <<'EOF'\nnew line\nanother\n");
  EXPECT_EQ(Contents(*tree, "/f"), "old\n");
  EXPECT_NE(result.output.find("here-document ended before its end line"), std::string::npos)
      << result.output;
  RunSession(*tree, "cat >/new <<'EOF'\npartial");
  EXPECT_FALSE(tree->Stat("/new"));
  // A command that never reads its document waits for its end as well.
  RunSession(*tree, "echo new >/f <<'EOF'\nbody\n");
  EXPECT_EQ(Contents(*tree, "/f"), "old\n");
}

// exec keeps a file's descriptor for the rest of the session, and completes the file when the
// descriptor closes; a document typed after the line is gone with the line.
TEST(SessionFiles, ExecKeepsDescriptorsForTheSession) {
  auto tree = NewMemoryFileTree();
  const SessionResult result =
      RunSession(*tree,
                 "exec 3>/kept; echo one >&3\necho two >&3; exec 3>&-; cat /kept\n"
                 "exec 4<<EOF\nbody\nEOF\necho after; exec 5>/open; echo five >&5\n");
  EXPECT_EQ(result.output, "one\ntwo\nafter\n");
  EXPECT_EQ(Contents(*tree, "/open"), "five\n");  // completed as the session ends
  // A copy of a group's own descriptor closes with the group (dash keeps it open).
  const SessionResult copied =
      RunSession(*tree, "{ exec 3>&1; echo a >&3; } >/g; echo b >&3; echo $?; cat /g\n");
  EXPECT_EQ(copied.output, "sh: 1: 3: Bad file descriptor\n2\na\n");
}

TEST(SessionFiles, AStreamedHeredocSavesEveryLine) {
  auto tree = NewMemoryFileTree();
  std::string body;
  for (int i = 0; i < 20000; ++i) {
    body += "line " + std::to_string(i) + " of the saved file\n";
  }
  const SessionResult result = RunSession(
      *tree, "cat >/big <<'EOF' 2>/dev/null; echo status $?\n" + body + "EOF\necho next\n",
      FindBuiltin, 997);
  EXPECT_EQ(result.output, "status 0\nnext\n");
  EXPECT_EQ(Contents(*tree, "/big"), body);
}

// ---- Limits ----

// A session thread's stack, as the daemon gives it, for what recurses.
template <class Body>
void OnSessionStack(Body body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, fixed::kFileModeStackBytes);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* run) -> void* {
                  (*static_cast<Body*>(run))();
                  return nullptr;
                },
                &body),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(SessionLimits, DeepNestingIsAClearErrorWithinTheSessionStack) {
  auto tree = NewMemoryFileTree();
  const std::string open(200, '(');
  const std::string close(200, ')');
  SessionResult nested;
  SessionResult recursion;
  SessionResult substitutions;
  SessionResult arithmetic;
  std::string deep = "echo x";
  for (int i = 0; i < 100; ++i) {
    deep = "echo $(" + deep + ")";
  }
  OnSessionStack([&] {
    nested = RunSession(*tree, open + "echo x" + close + "\necho after\n");
    recursion = RunSession(*tree, "f() { f; }; f; echo $?\n");
    substitutions = RunSession(*tree, deep + "\n");
    arithmetic =
        RunSession(*tree, "echo $((" + std::string(100000, '(') + "1" + std::string(100000, ')') +
                              ")); echo $((" + std::string(100000, '!') + "0)); echo after\n");
  });
  EXPECT_EQ(nested.output, "sh: 1: Syntax error: nesting too deep (more than 40 levels)\nafter\n");
  EXPECT_EQ(recursion.output, "sh: 1: f: functions nested more than 20 calls deep\n2\n");
  EXPECT_EQ(substitutions.output, "sh: 1: Syntax error: nesting too deep\n");
  EXPECT_EQ(arithmetic.output.substr(0, 56),
            "sh: 1: arithmetic expression: nested too deep: \"((((((((");
  EXPECT_TRUE(arithmetic.output.ends_with("after\n")) << arithmetic.output.size();
}

TEST(SessionLimits, ATenMebibyteLineEndsTheSessionWithoutRunningIt) {
  auto tree = NewMemoryFileTree();
  const SessionResult result =
      RunSession(*tree, "echo x >/f; echo " + std::string(10 << 20, 'a') + "\necho after >/g\n",
                 FindBuiltin, 65536);
  EXPECT_EQ(result.output, "sh: 1: command line longer than 1048576 bytes\n");
  EXPECT_FALSE(tree->Stat("/f"));
  EXPECT_FALSE(tree->Stat("/g"));
}

// ---- What TRAMP sends ----

std::string Fixture(const std::string& name) {
  const char* source = std::getenv("MFS_SOURCE_DIR");
  std::ifstream file(std::string(source ? source : ".") + "/../shared/fixtures/" + name);
  if (!file) {
    file.open("/work/shared/fixtures/" + name);
  }
  EXPECT_TRUE(file) << name;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// What TRAMP typed: in a transcript "$ " starts a command line and "> " continues it; the set-up
// list holds the lines themselves after its comment.
std::string TypedLines(const std::string& text) {
  std::string typed;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("$ ") || line.starts_with("> ")) {
      typed += line.substr(2) + "\n";
    } else if (!line.starts_with("# ") && !line.starts_with("| ")) {
      typed += line + "\n";
    }
  }
  return typed;
}

// TRAMP's exact lines with the answers a real shell gave, on the folder of the recordings.
TEST(TrampLines, AnswerAsTheRecordedShell) {
  const std::string vcFunction =
      "tramp_vc_registered_read_file_names () {\n"
      "echo \"(\"\n"
      "while read file; do\n"
      "    quoted=`echo \"$file\" | sed -e \"s/\\\"/\\\\\\\\\\\\\\\\\\\"/\"`\n"
      "    if test -e \"$file\"; then\n"
      "        echo \"(\\\"$quoted\\\" \\\"file-exists-p\\\" t)\"\n"
      "    else\n"
      "        echo \"(\\\"$quoted\\\" \\\"file-exists-p\\\" nil)\"\n"
      "    fi\n"
      "done\n"
      "echo \")\"\n"
      "} 2>/dev/null; echo tramp_exit_status $?\n";
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"test -e /srv/site/index.html 2>/dev/null; echo tramp_exit_status $?\n",
       "tramp_exit_status 0\n"},
      {"test -d /srv/site/index.html 2>/dev/null; echo tramp_exit_status $?\n",
       "tramp_exit_status 1\n"},
      {"base64 </srv/site/index.html 2>/dev/null; echo tramp_exit_status $?\n",
       "PGgxPmhlbGxvPC9oMT4K\ntramp_exit_status 0\n"},
      {"( echo xyzzy | base64 | base64 -d -i 2>/dev/null; echo tramp_exit_status $? )\n",
       "xyzzy\ntramp_exit_status 0\n"},
      {"while read d; do if test -x $d/id && test -f $d/id; then echo tramp_executable $d/id; "
       "break; fi; done <<'cb76'\n/bin\n/usr/bin\ncb76\n",
       "tramp_executable /bin/id\n"},
      {"base64 -d -i >/srv/site/index.html <<'cb76' 2>/dev/null; echo tramp_exit_status $?\n"
       "PGgxPmhlbGxvPC9oMT4KPHA+bW9yZTwvcD4K\ncb76\n",
       "tramp_exit_status 0\n"},
      {"cat /srv/site/index.html\n", "<h1>hello</h1>\n<p>more</p>\n"},
      // Each line is a session of its own: the function is defined where it is called.
      {vcFunction +
           "tramp_vc_registered_read_file_names <<'cb76'\n/srv/site/index.html\n/srv/.git\ncb76\n",
       "tramp_exit_status 0\n(\n(\"/srv/site/index.html\" \"file-exists-p\" t)\n"
       "(\"/srv/.git\" \"file-exists-p\" nil)\n)\n"},
      {"(cd /srv/site 2>&1 && ls -a 2>/dev/null | while IFS= read f; do if test -d \"$f\" "
       "2>/dev/null; then \\echo \"$f/\"; else \\echo \"$f\"; fi; done && \\echo ok) || \\echo "
       "fail\n",
       "./\n../\nindex.html\nok\n"},
  };
  auto tree = NewMemoryFileTree();
  ASSERT_TRUE(tree->MakeFolder("/srv/site", true));
  Put(*tree, "/srv/site/index.html", "<h1>hello</h1>\n");
  for (const auto& [line, answer] : lines) {
    EXPECT_EQ(RunSession(*tree, line).output, answer) << line;
  }
}

TEST(TrampLines, EveryRecordedLineParsesAndRuns) {
  for (const std::string name :
       {"tramp-2.5.3-setup.txt", "tramp-2.5.3-files.txt", "tramp-2.7.1-files.txt"}) {
    const std::string typed = TypedLines(Fixture(name));
    ASSERT_GT(typed.size(), 1000u) << name;
    auto tree = NewMemoryFileTree();
    const SessionResult result = RunSession(*tree, typed + "echo end of session\n");
    EXPECT_EQ(result.output.find("Syntax error"), std::string::npos) << name << result.output;
    EXPECT_TRUE(result.output.ends_with("end of session\n")) << name << result.output;
  }
}

}  // namespace
}  // namespace mfs::script
