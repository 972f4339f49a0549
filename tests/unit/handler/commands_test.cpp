#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "filestore/filestore.h"
#include "handler/handler.h"
#include "shell/shell.h"
#include "support/log_capture.h"

namespace mfs {
namespace {

constexpr char kPrompt[] = "user@host:/# ";
// Written after a command so that reading the master up to it collects exactly the answer.
constexpr char kEndMarker[] = "<<end-of-output>>";
// Only bounds a wait for bytes that are due; a test never passes or fails by time.
constexpr int kSafetyBoundMs = 5000;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A store that knows which names exist; one name makes every query fail.
class FakeFilestore : public Filestore {
 public:
  Status Delete(const File&) override { return Fail("not used by commands"); }
  Result<bool> Exists(const std::string& name) override {
    asked.push_back(name);
    if (name == "/broken") {
      return Fail(failure);
    }
    return name == "/tmp";
  }
  Result<std::unique_ptr<File>> Get(const std::string&) override {
    return Fail("not used by commands");
  }
  Status Set(File&) override { return Fail("not used by commands"); }

  const Error failure{"daemon unreachable"};
  std::vector<std::string> asked;
};

std::string WithCarriageReturns(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Reads the master until `marker` has come and gives back what came before it.
std::string ReadMasterUntil(Shell& shell, std::string_view marker) {
  std::string seen;
  size_t at = std::string::npos;
  while ((at = seen.find(marker)) == std::string::npos) {
    pollfd ready{shell.PtyDescriptor(), POLLIN, 0};
    if (poll(&ready, 1, kSafetyBoundMs) != 1) {
      ADD_FAILURE() << "the master went silent; seen so far: " << seen;
      return seen;
    }
    char buffer[4096];
    const Result<size_t> n = shell.ReadPty(buffer);
    if (!n && n.error().IsErrno(EAGAIN)) {
      continue;
    }
    if (!n) {
      ADD_FAILURE() << "reading the master: " << n.error().Message();
      return seen;
    }
    seen.append(buffer, *n);
  }
  return seen.substr(0, at);
}

// A Shell on a real pseudo-terminal pair whose first prompt has been read off the master.
struct AttachedShell {
  AttachedShell() {
    const Status attached = shell.Attach();
    EXPECT_TRUE(attached) << attached.error().Message();
    EXPECT_EQ(Output(), kPrompt);
  }

  // What the client would receive from now until the end marker.
  std::string Output() {
    EXPECT_TRUE(shell.WriteOutput(kEndMarker));
    return ReadMasterUntil(shell, kEndMarker);
  }

  Shell shell{kPrompt};
  FakeFilestore store;
  CommandHandler handler{shell, store};
};

// One command line through Handle: what the client receives (written before the terminal's
// output processing, which turns each "\n" into "\r\n"), the log, the prompt afterwards and
// the names that the store was asked about.
struct HandleCase {
  Command comm;
  std::string output;
  std::vector<std::string> log;
  std::string prompt = kPrompt;
  std::vector<std::string> asked = {};
  bool fails = false;
};

void RunHandleCases(const std::vector<HandleCase>& cases) {
  for (const HandleCase& c : cases) {
    SCOPED_TRACE("command: \"" + c.comm.Name + "\" " + FormatList(c.comm.Arguments));
    AttachedShell session;
    const LogCapture log;
    const Status handled = session.handler.Handle(c.comm);
    EXPECT_EQ(session.Output(), WithCarriageReturns(c.output));
    EXPECT_EQ(log.Messages(), c.log);
    EXPECT_EQ(session.shell.Prompt(), c.prompt);
    EXPECT_EQ(session.store.asked, c.asked);
    ASSERT_EQ(!handled, c.fails);
    if (c.fails) {
      EXPECT_TRUE(handled.error().Is(session.store.failure));
    }
  }
}

TEST(HandleTest, DispatchesOnTheFirstWord) {
  const std::string locales = "C\nC.UTF-8\nPOSIX\nen_US.utf8\n";
  const std::string localeLog =
      "Tramp requested locale, returning fake values:  "
      "[C C.UTF-8 POSIX en_US.utf8]";
  RunHandleCases({
      {{"(cd", {"/tmp)"}}, "tramp_exit_status 0\n", {}},
      {{"(cd", {}}, "tramp_exit_status 0\n", {}},
      {{"set", {"+o", "vi"}}, "", {"Ignoring \"set\" command"}},
      {{"SET", {}}, "", {"Error: Received unexpected command SET"}},
      {{"exec", {"env", "PS1=y", "/bin/sh"}}, "", {"Changing prompt to \"y\""}, "y"},
      {{"exec", {"env", "TERM=dumb", "/bin/sh"}}, "", {}},
      {{"(echo", {"foo", ";", "echo", "bar)"}}, "foo\nbar\n", {"Handling tramp's foobar test"}},
      {{"(echo", {"foo;", "echo", "bar)"}}, "", {}},
      {{"locale", {"-a"}}, locales, {localeLog}},
      {{"locale", {"-a", "-v", "x"}}, locales, {localeLog}},
      {{"locale", {}}, "", {"Ignoring \"locale\" command with unsupported parameters:  []"}},
      {{"locale", {"-b", "-a"}},
       "",
       {"Ignoring \"locale\" command with unsupported parameters:  [-b -a]"}},
      {{"", {}}, "", {"Error: Received unexpected command "}},
      {{"ls", {"-la"}}, "", {"Error: Received unexpected command ls"}},
      {{"foo", {"A=1"}}, "", {"Error: Received unexpected command foo"}},
      {{"stty", {"-isig"}}, "", {"Warning, tramp requested unexpected stty option isig"}},
  });
}

TEST(HandleTest, AnEqualsSignInTheFirstWordMakesAnAssignment) {
  RunHandleCases({
      {{"FOO=bar", {}}, "", {}},
      {{"PS1=xy", {}}, "", {"Changing prompt to \"xy\""}, "xy"},
      {{"PS1=a", {"PS1=b"}}, "", {"Changing prompt to \"b\""}, "b"},
      {{"PS1=a=b", {}}, "", {"Changing prompt to \"a\""}, "a"},
      {{"PS1=", {}}, "", {"Changing prompt to \"\""}, ""},
      // Only the first word decides the path; every word may then hold the assignment.
      {{"LC_ALL=C", {"PS1=p", "TERM=dumb"}}, "", {"Changing prompt to \"p\""}, "p"},
      {{"echo=1", {"x"}}, "", {}},
  });
}

TEST(HandleTest, EchoAnswersTheProbesAndEchoesTheRest) {
  const std::string uname = "\"Linux 5.16.19-76051619-generic\"\ntramp_exit_status 0\n";
  const std::string unameLog =
      "Tramp requested uname, returning a fake one: Linux 5.16.19-76051619-generic";
  const std::string ttyLog = "Telling tramp that it's dealing with a tty";
  const std::string rootLog = "Telling tramp root's home directory";
  RunHandleCases({
      {{"echo", {}}, "\n", {}},
      {{"echo", {"a", "", "b"}}, "a  b\n", {}},
      {{"echo", {"\"`uname", "-sr`\""}}, uname, {unameLog}},
      {{"echo", {"\"`uname", "-sr`\"", "2>/dev/null", ";", "echo"}}, uname, {unameLog}},
      {{"echo", {"\"`uname -sr`\""}}, "\"`uname -sr`\"\n", {}},
      {{"echo", {"\"`tty`\"", "2>/dev/null"}}, "\"/dev/pts/0\"\ntramp_exit_status 0\n", {ttyLog}},
      {{"echo", {"\"`tty`\""}}, "\"`tty`\"\n", {}},
      {{"echo", {"~root"}}, "/root", {rootLog}},
      {{"echo", {"~root", "x"}}, "/root", {rootLog}},
      {{"echo", {"~root/x"}}, "~root/x\n", {}},
      {{"echo", {"~ro"}}, "~ro\n", {}},
  });
}

TEST(HandleTest, TestAnswersFromTheStore) {
  const std::string yes = "tramp_exit_status 0\n";
  RunHandleCases({
      {{"test", {"0"}}, yes, {}},
      {{"test", {"0", "x"}}, yes, {}},
      {{"test", {}}, "", {}},
      {{"test", {"-d"}}, "", {}},
      {{"test", {"-d", "/tmp", "extra"}},
       yes,
       {"Checking for existance of directory /tmp"},
       kPrompt,
       {"/tmp"}},
      {{"test", {"-d", "/nope"}},
       "tramp_exit_status 1\n",
       {"Checking for existance of directory /nope"},
       kPrompt,
       {"/nope"}},
      {{"test", {"-d", "/broken"}},
       "",
       {"Checking for existance of directory /broken"},
       kPrompt,
       {"/broken"},
       true},
      {{"test", {"-r", "/broken"}}, yes, {}},
      {{"test", {"-e", "/tmp"}}, "", {}},
  });
}

TEST(HandleTest, GetconfAnswersPathAndPipeBuf) {
  RunHandleCases({
      {{"getconf", {"PATH"}}, "/bin:/usr/bin\ntramp_exit_status 0\n", {}},
      {{"getconf", {"PATH", "x"}}, "/bin:/usr/bin\ntramp_exit_status 0\n", {}},
      {{"getconf", {"PIPE_BUF", "/"}}, "4096\ntramp_exit_status 0\n", {}},
      {{"getconf", {"path"}}, "", {}},
      {{"getconf", {}}, "", {}},
  });
}

// A Shell that was never attached: every write fails.
TEST(HandleTest, FailedWritesAreReportedOnlyByTestAndStty) {
  Shell shell(kPrompt);
  FakeFilestore store;
  CommandHandler handler(shell, store);
  const std::vector<std::pair<Command, bool>> cases = {
      {{"(cd", {}}, false},
      {{"(echo", {"foo", ";", "echo", "bar)"}}, false},
      {{"locale", {"-a"}}, false},
      {{"echo", {"x"}}, false},
      {{"getconf", {"PATH"}}, false},
      {{"test", {"0"}}, true},
      {{"test", {"-d", "/tmp"}}, true},
      {{"stty", {}}, true},
  };
  const LogCapture log;
  for (const auto& [comm, fails] : cases) {
    EXPECT_EQ(!handler.Handle(comm), fails) << comm.Name;
  }
  const std::vector<std::string> args = {"x"};
  EXPECT_FALSE(EchoCommand{}.Execute(shell, args)) << "echo reports the failed write";
  EXPECT_TRUE(GetConfCommand{}.Execute(shell, std::vector<std::string>{"PATH"}));
}

TEST(AssignmentsToMapTest, SplitsAtEveryEqualsSign) {
  const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> cases =
      {
          {{"PS1=a=b"}, {{"PS1", "a"}}},
          {{"PS1="}, {{"PS1", ""}}},
          {{"=x"}, {{"", "x"}}},
          {{"a=1", "plain", "a=2", "b==c"}, {{"a", "2"}, {"b", ""}}},
          {{"plain"}, {}},
      };
  for (const auto& [words, expected] : cases) {
    EXPECT_EQ(AssignmentsToMap(words), expected) << FormatList(words);
  }
}

TEST(SttyCharFromDescTest, ControlCaretAndPlainCharacters) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"^U", 21}, {"^H", 8},   {"^u", 21}, {"^?", 127}, {"^@", 0},
      {"x", 'x'}, {"ab", 'a'}, {"^", '^'}, {"-e", '-'},
  };
  for (const auto& [desc, expected] : cases) {
    const Result<unsigned char> c = sttyCharFromDesc(desc);
    ASSERT_TRUE(c) << desc;
    EXPECT_EQ(*c, expected) << desc;
  }
  for (const std::string desc : {"", "abc", "^UU"}) {
    const Result<unsigned char> c = sttyCharFromDesc(desc);
    ASSERT_FALSE(c) << desc;
    EXPECT_EQ(c.error().Message(),
              "stty char description has unsupported length: " + std::to_string(desc.size()));
  }
  EXPECT_EQ(Control('U'), 21);
  EXPECT_EQ(Control('\xff'), 31);
}

// stty on a real pair, read back through a descriptor of its own on the slave side.
class SttyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[64];
    ASSERT_EQ(ptsname_r(session_.shell.PtyDescriptor(), path, sizeof path), 0);
    slave_ = UniqueFd(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(slave_.get(), 0) << path;
  }

  termios Settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_.get(), &t), 0);
    return t;
  }
  void SetSettings(const termios& t) { ASSERT_EQ(tcsetattr(slave_.get(), TCSANOW, &t), 0); }

  Status Stty(std::vector<std::string> words) {
    return session_.handler.Handle(Command{"stty", std::move(words)});
  }

  // What the slave side yields to a reader once something is there.
  std::string ReadSlave() {
    pollfd ready{slave_.get(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, kSafetyBoundMs), 1);
    char buffer[256];
    const ssize_t n = read(slave_.get(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  AttachedShell session_;
  UniqueFd slave_;
};

void ExpectSameSettings(const termios& actual, const termios& expected) {
  EXPECT_EQ(actual.c_iflag, expected.c_iflag);
  EXPECT_EQ(actual.c_oflag, expected.c_oflag);
  EXPECT_EQ(actual.c_cflag, expected.c_cflag);
  EXPECT_EQ(actual.c_lflag, expected.c_lflag);
  EXPECT_EQ(actual.c_line, expected.c_line);
  for (size_t i = 0; i < 19; ++i) {
    EXPECT_EQ(actual.c_cc[i], expected.c_cc[i]) << "control character " << i;
  }
}

struct SttyCase {
  std::vector<std::string> words;
  std::function<void(termios&)> change;  // what the words do to the starting settings
  std::vector<std::string> log = {};
  std::function<void(termios&)> start = nullptr;  // a departure from the common start
};

TEST_F(SttyTest, AppliesTheOptionWords) {
  const auto none = [](termios&) {};
  const auto clearAllToggles = [](termios& t) {
    t.c_lflag &= ~(ECHO | ICANON);
    t.c_iflag &= ~(INLCR | IUTF8);
    t.c_oflag &= ~ONLCR;
  };
  const std::string eraseWarning =
      "Warning: Not applying unsupported character description for "
      "stty erase: ";
  const std::string killWarning =
      "Warning: Not applying unsupported character description for "
      "stty kill: ";
  const std::string optionWarning = "Warning, tramp requested unexpected stty option ";
  const std::vector<SttyCase> cases = {
      {{"-inlcr", "-onlcr", "-echo", "kill", "^U", "erase", "^H"},
       [](termios& t) {
         t.c_iflag &= ~INLCR;
         t.c_oflag &= ~ONLCR;
         t.c_lflag &= ~ECHO;
         t.c_cc[VKILL] = 21;
         t.c_cc[VERASE] = 8;
       }},
      {{}, none},
      {{"echo", "icanon", "inlcr", "iutf8", "onlcr"},
       [](termios& t) {
         t.c_lflag |= ECHO | ICANON;
         t.c_iflag |= INLCR | IUTF8;
         t.c_oflag |= ONLCR;
       },
       {},
       clearAllToggles},
      {{"-icanon", "-iutf8"},
       [](termios& t) {
         t.c_lflag &= ~ICANON;
         t.c_iflag &= ~IUTF8;
       }},
      {{"echo", "-echo"}, [](termios& t) { t.c_lflag &= ~ECHO; }},
      {{"-echo", "echo"}, [](termios& t) { t.c_lflag |= ECHO; }, {}, clearAllToggles},
      {{"tab0"}, [](termios& t) { t.c_oflag &= ~TABDLY; }},
      {{"-tab0"}, [](termios& t) { t.c_oflag &= ~TABDLY; }},
      {{"-kill", "^U"}, [](termios& t) { t.c_cc[VKILL] = 21; }},
      {{"kill", "x"}, [](termios& t) { t.c_cc[VKILL] = 'x'; }},
      {{"erase", "ab"}, [](termios& t) { t.c_cc[VERASE] = 'a'; }},
      {{"erase", "^?"}, [](termios& t) { t.c_cc[VERASE] = 127; }},
      {{"erase", "abc", "-echo"}, [](termios& t) { t.c_lflag &= ~ECHO; }, {eraseWarning + "abc"}},
      // The description is taken as it is, even when it looks like an option.
      {{"kill", "-e"}, [](termios& t) { t.c_cc[VKILL] = '-'; }},
      {{"erase", "kill", "^U"}, none, {eraseWarning + "kill", optionWarning + "^U"}},
      {{"-isig", "-echo"}, [](termios& t) { t.c_lflag &= ~ECHO; }, {optionWarning + "isig"}},
      {{"--echo"}, none, {optionWarning + "-echo"}},
      {{"ECHO"}, none, {optionWarning + "ECHO"}},
      // No settled meaning: each is logged and skipped, or gives a character by the rules.
      {{"", "-echo"}, [](termios& t) { t.c_lflag &= ~ECHO; }, {optionWarning}},
      {{"-"}, none, {optionWarning}},
      {{"-echo", "kill"}, [](termios& t) { t.c_lflag &= ~ECHO; }, {killWarning}},
      {{"erase"}, none, {eraseWarning}},
      {{"kill", ""}, none, {killWarning}},
      {{"kill", "^"}, [](termios& t) { t.c_cc[VKILL] = '^'; }},
  };

  termios common = Settings();
  common.c_iflag |= INLCR | IUTF8;
  common.c_oflag |= TAB3;
  common.c_lflag |= ECHO | ICANON;
  common.c_cc[VKILL] = 'K';
  common.c_cc[VERASE] = 'E';
  for (const SttyCase& c : cases) {
    SCOPED_TRACE("stty " + FormatList(c.words));
    termios start = common;
    if (c.start) {
      c.start(start);
    }
    SetSettings(start);
    const termios before = Settings();
    const LogCapture log;
    const Status applied = Stty(c.words);
    ASSERT_TRUE(applied) << applied.error().Message();
    termios expected = before;
    c.change(expected);
    ExpectSameSettings(Settings(), expected);
    EXPECT_EQ(log.Messages(), c.log);
  }
}

TEST_F(SttyTest, OutputAndInputFollowTheNewSettings) {
  ASSERT_TRUE(Stty({"-onlcr"}));
  ASSERT_TRUE(session_.shell.WriteOutput("a\nb\n"));
  EXPECT_EQ(session_.Output(), "a\nb\n");
  ASSERT_TRUE(Stty({"onlcr"}));
  ASSERT_TRUE(session_.shell.WriteOutput("a\nb\n"));
  EXPECT_EQ(session_.Output(), "a\r\nb\r\n");

  // The echo of a line is on its way to the master before the line reaches the slave's reader.
  for (const auto& [word, echoed] : {std::pair{"echo", "hi\r\n"}, std::pair{"-echo", ""}}) {
    ASSERT_TRUE(Stty({word}));
    ASSERT_TRUE(session_.shell.WritePty(std::string_view("hi\n")));
    EXPECT_EQ(ReadSlave(), "hi\n");
    EXPECT_EQ(session_.Output(), echoed) << word;
  }

  ASSERT_TRUE(Stty({"-icanon"}));
  ASSERT_TRUE(session_.shell.WritePty(std::string_view("ab")));
  EXPECT_EQ(ReadSlave(), "ab") << "without icanon the bytes come before any line feed";
}

TEST_F(SttyTest, FailsWithoutAnOpenMaster) {
  session_.shell.ClosePty();
  const LogCapture log;
  EXPECT_FALSE(Stty({"-isig", "-echo"}));
  Shell detached(kPrompt);
  EXPECT_FALSE(SttyCommand{}.Execute(detached, std::vector<std::string>{"-echo"}));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{}) << "a failed request is not logged";
}

}  // namespace
}  // namespace mfs
