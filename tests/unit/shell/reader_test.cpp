// The command reader: the word splitter, the collector that finds a command's end, and
// ReadCommand on a real pseudo-terminal pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"
#include "support/log_capture.h"

namespace mfs {
namespace {

using Words = std::vector<std::string>;
using Lines = std::vector<std::string>;

// What a text comes to: its words, or the error's message.
using Outcome = std::variant<Words, std::string>;

// Brings success and failure into one type, so that a table of cases can hold either and compare
// it with a single check.
Outcome SplitOutcome(const Result<Words>& words) {
  if (words) {
    return *words;
  }
  return words.error().Message();
}

TEST(SplitWordsTest, QuotesEscapesCommentsAndErrors) {
  const std::string kClosingQuote = "EOF found when expecting closing quote";
  const std::string kEscape = "EOF found after escape character";
  // A # opens a comment only where a word would begin: "x#y" keeps it, and after '' a word has
  // already begun, so "#kept" stays. A comment runs to the line feed, which is why v on the next
  // line counts. Inside double quotes a backslash gives way to the character after it, so \d
  // becomes d; inside single quotes it is an ordinary character. A backslash before a line feed
  // leaves the line feed in the word.
  const std::vector<std::pair<std::string, Outcome>> cases = {
      {"", Words{}},
      {" \t\r\n ", Words{}},
      {"a  b\tc\r\nd", Words{"a", "b", "c", "d"}},
      {"'' x \"\"", Words{"", "x", ""}},
      {"p'q r'\"s t\"u", Words{"pq rs tu"}},
      {R"(a\ b \#c \\ \' \")", Words{"a b", "#c", "\\", "'", "\""}},
      {"a\\\nb", Words{"a\nb"}},
      {R"("a\"b\\c\d")", Words{"a\"b\\cd"}},
      {R"('a\b"c')", Words{"a\\b\"c"}},
      {"x#y #z w\nv # t", Words{"x#y", "v"}},
      {"#only\n# two", Words{}},
      {"''#kept", Words{"#kept"}},
      {"caf\xC3\xA9 \xE2\x82\xAC", Words{"caf\xC3\xA9", "\xE2\x82\xAC"}},
      {"'open", kClosingQuote},
      {"a \"open", kClosingQuote},
      {R"("escaped close\")", kClosingQuote},
      {"a\\", kEscape},
      {"\"a\\", kEscape},
      {"'a\\'", Words{"a\\"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(SplitOutcome(SplitWords(text)), expected) << "text: " << text;
  }
}

TEST(CommandFromTextTest, FirstWordIsTheNameAndNoWordsIsTheEmptyCommand) {
  const Result<Command> command = CommandFromText("echo a '' b");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->Name, "echo");
  // The quoted empty word must survive as an argument; dropping it would shift b into its place.
  EXPECT_EQ(command->Arguments, (Words{"a", "", "b"}));

  const Result<Command> single = CommandFromText("ls");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Name, "ls");
  EXPECT_TRUE(single->Arguments.empty());

  // Blanks and comments yield no words, and a command needs a name, so these texts fail with an
  // error of their own kind, which callers can tell from a quoting error.
  for (const std::string text : {"", "  \t", "# just a comment"}) {
    const Result<Command> empty = CommandFromText(text);
    ASSERT_FALSE(empty) << text;
    EXPECT_TRUE(empty.error().Is(ErrEmptyCommand())) << text;
    EXPECT_EQ(empty.error().Message(), "Empty command line");
  }
}

// Feeds `input` in pieces of `chunk` bytes the way ReadCommand does, keeping what the collector
// leaves unused (an unfinished character) in front of the next piece. Returns the bytes used.
size_t FeedInPieces(CommandCollector& collector, std::string_view input, size_t chunk) {
  std::string pending;
  size_t offered = 0;
  size_t used = 0;
  while (!collector.Complete() && offered < input.size()) {
    const std::string_view piece = input.substr(offered, chunk);
    offered += piece.size();
    pending += piece;
    // The collector returns how many bytes it took. Given \xC3 alone it takes 0, the byte stays in
    // pending, and the next call offers \xC3\xA9 and takes 2. Only the bytes taken are erased and
    // counted, so nothing is lost or fed twice.
    const size_t n = collector.Feed(pending);
    used += n;
    pending.erase(0, n);
  }
  return used;
}

struct CollectCase {
  std::string input;
  // The words of the complete command, or the error of splitting it; nullopt when the input ends
  // before the command does.
  std::optional<Outcome> result;
  // The messages expected from the collector, in order. They show which marker it settled on and
  // each line it compared with it, also for input that never completes.
  Lines log;
};

std::string Current(const std::string& word) {
  return "Heredoc current word: \"" + word + "\"";
}

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

TEST(CommandCollectorTest, FindsTheCommandsEndAndItsWords) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // The here-document marker is the raw text after the second <, with its blanks and quotes, and
  // only an identical line ends the body: after "<< EOF" the line "EOF" is body and " EOF" closes
  // it. The two < need not be adjacent, and one inside quotes counts, but an escaped one does not.
  // Three in a row open nothing, and counting starts afresh after them. The bad UTF-8 case has
  // sequences of 2, 3, 3 and 4 bytes, hence 12 replacement characters.
  const std::vector<CollectCase> cases = {
      {"ls\n", Words{"ls"}, {}},
      {"\n", "Empty command line", {}},
      {" \t \n", "Empty command line", {}},
      {"# a comment\n", "Empty command line", {}},
      {"echo 'a b' \"p q\"\n", Words{"echo", "a b", "p q"}, {}},
      {"echo \"\"\n", Words{"echo", ""}, {}},
      {"x#y\n", Words{"x#y"}, {}},
      {"x #y z\n", Words{"x"}, {}},
      // A line feed inside quotes continues the command.
      {"echo \"a\nb\"\n", Words{"echo", "a\nb"}, {}},
      {"echo 'a\nb'\n", Words{"echo", "a\nb"}, {}},
      // Backslash and line feed: a blank outside double quotes, kept inside them.
      {"echo a\\\nb\n", Words{"echo", "a", "b"}, {}},
      {"echo \\\n'x y'\n", Words{"echo", "x y"}, {}},
      {"echo 'a\\\nb'\n", Words{"echo", "a b"}, {}},
      {"echo \"a\\\nb\"\n", Words{"echo", "a\nb"}, {}},
      // Escaped quotes toggle nothing, an escaped line feed never ends the command.
      {"echo \\\"x\n", Words{"echo", "\"x"}, {}},
      {"echo \"a\\\"b\"\n", Words{"echo", "a\"b"}, {}},
      {"echo \\'\n", Words{"echo", "'"}, {}},
      // Here-documents.
      {"cat <<'EOF'\nline one\nEOF\n",
       Words{"cat", "<<EOF", "line", "one", "EOF"},
       {Current("'EOF'"), "Encountered heredoc marker: 'EOF'", Current("line one"), Current("EOF"),
        "exiting heredoc"}},
      {"cat << EOF\nEOF\n EOF\n",
       Words{"cat", "<<", "EOF", "EOF", "EOF"},
       {Current(" EOF"), "Encountered heredoc marker:  EOF", Current("EOF"), Current(" EOF"),
        "exiting heredoc"}},
      {"cat <<\"E\"\nE\n\"E\"\n",
       Words{"cat", "<<E", "E", "E"},
       {Current("\"E\""), "Encountered heredoc marker: \"E\"", Current("E"), Current("\"E\""),
        "exiting heredoc"}},
      {"cat <<''\n\n",
       Words{"cat", "<<"},
       {Current("''"), "Encountered heredoc marker: ''", Current(""), "exiting heredoc"}},
      {"cat <<\n", Words{"cat", "<<"}, {Current(""), "exiting heredoc"}},
      {"x < y < z\n z\n",
       Words{"x", "<", "y", "<", "z", "z"},
       {Current(" z"), "Encountered heredoc marker:  z", Current(" z"), "exiting heredoc"}},
      {"x < y < z\n", std::nullopt, {Current(" z"), "Encountered heredoc marker:  z"}},
      {"a <<< b\n", Words{"a", "<<<", "b"}, {}},
      {"a <<< b <<M\nM\n",
       Words{"a", "<<<", "b", "<<M", "M"},
       {Current("M"), "Encountered heredoc marker: M", Current("M"), "exiting heredoc"}},
      {"cat \\<<EOF\n", Words{"cat", "<<EOF"}, {}},
      {"echo '<' <\n", Words{"echo", "<", "<"}, {Current(""), "exiting heredoc"}},
      // The single quote of it's stays open inside the double quotes.
      {"echo \"it's\"\n", std::nullopt, {}},
      {"echo \"it's\"\n'\n", "EOF found when expecting closing quote", {}},
      // Undecodable bytes become U+FFFD, one for each byte.
      {"echo a\xFF"
       "b\n",
       Words{"echo", "a" + kFFFD + "b"},
       {}},
      {"x\xE2\x82\n", Words{"x" + kFFFD + kFFFD}, {}},
      // Overlong, surrogate and beyond U+10FFFF: every byte on its own.
      {"\xC0\x80\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80\n", Words{Repeated(kFFFD, 12)}, {}},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80\n", Words{"caf\xC3\xA9", "\xF0\x9F\x98\x80"}, {}},
      // The input ends before the command does.
      {"echo abc", std::nullopt, {}},
      {"echo 'abc\n", std::nullopt, {}},
      {"echo \\", std::nullopt, {}},
      {"cat <<E\nbody\n",
       std::nullopt,
       {Current("E"), "Encountered heredoc marker: E", Current("body")}},
  };
  for (const auto& c : cases) {
    // Each input runs once whole and once byte by byte, because the places where reads happen to
    // split must change neither the words nor the log.
    for (const size_t chunk : {c.input.size(), size_t{1}}) {
      SCOPED_TRACE("input: " + c.input + " in pieces of " + std::to_string(chunk));
      // A new capture for each run, so that the messages compared below come from this run alone.
      const LogCapture capture;
      CommandCollector collector;
      const size_t used = FeedInPieces(collector, c.input, chunk);
      EXPECT_EQ(capture.Messages(), c.log);
      ASSERT_EQ(collector.Complete(), c.result.has_value());
      if (!c.result) {
        continue;
      }
      // A complete command uses its input up to and including the line feed that ends it, so a
      // shorter count would mean that it ended too early.
      EXPECT_EQ(used, c.input.size());
      // The expected words are those after both stages, collecting and then splitting. That
      // matters for a backslash before a line feed: the splitter alone would keep the line feed in
      // the word, but the collector has already made it a blank outside double quotes.
      const Result<Command> command = CommandFromText(collector.Text());
      if (command) {
        Words words{command->Name};
        words.insert(words.end(), command->Arguments.begin(), command->Arguments.end());
        EXPECT_EQ(Outcome(words), *c.result);
      } else {
        EXPECT_EQ(Outcome(command.error().Message()), *c.result);
      }
    }
  }
}

TEST(CommandCollectorTest, KeepsTheHeredocWholeAndStopsAtTheCommandsEnd) {
  CommandCollector heredoc;
  const std::string input = "cat <<E\na 'b\nE\nls\n";
  const LogCapture capture;
  // The three bytes left over are "ls\n", the start of the next command. The lone quote in the
  // body does not hold the command open.
  EXPECT_EQ(heredoc.Feed(input), input.size() - 3);
  // A here-document keeps its closing marker and last line feed in the text, while the plain
  // command below loses its line feed although that byte counts as used: 4 for "pwd\n".
  EXPECT_EQ(heredoc.Text(), "cat <<E\na 'b\nE\n");

  CommandCollector plain;
  EXPECT_EQ(plain.Feed("pwd\nls\n"), 4u);
  EXPECT_EQ(plain.Text(), "pwd");
  EXPECT_EQ(plain.Feed("more\n"), 0u) << "a complete command takes nothing more";

  CommandCollector unfinished;
  // The two letters are taken and the three bytes of a four-byte character are left for the caller
  // to offer again with the rest.
  EXPECT_EQ(unfinished.Feed("ab\xF0\x9F\x98"), 2u) << "an unfinished character waits for more";
  EXPECT_FALSE(unfinished.Complete());
}

// ---- ReadCommand on a real pseudo-terminal pair ----

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const LogCapture quiet;  // Keeps Attach's log out of the test output.
    ASSERT_TRUE(shell_.Attach());
    // A reader waiting for input that was lost would wait forever: hanging up the pair after a
    // generous bound turns that into a failed read.
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex mutex;
      std::unique_lock lock(mutex);
      // Nothing notifies this condition and its predicate stays false, so the wait ends in just
      // two ways: a stop request from TearDown, or the 20 seconds running out. The check below
      // tells them apart, so a test that finished in time does not have its pair hung up.
      std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(20),
                                             [] { return false; });
      if (!stop.stop_requested()) {
        shell_.ClosePty();
      }
    });
  }
  void TearDown() override {
    // The stop request has to come before the join; without it each test would sit out the full 20
    // seconds.
    watchdog_.request_stop();
    watchdog_.join();
  }

  void Type(std::string_view bytes) {
    while (!bytes.empty()) {
      // The master does not block, so a write may take part of the bytes or none. The rest is
      // offered again once poll reports room, and after 10 seconds without any the test fails
      // instead of hanging.
      const Result<size_t> n = shell_.WritePty(std::span(bytes.data(), bytes.size()));
      ASSERT_TRUE(n) << n.error().Message();
      bytes.remove_prefix(*n);
      if (!bytes.empty()) {
        pollfd writable{shell_.PtyDescriptor(), POLLOUT, 0};
        ASSERT_EQ(poll(&writable, 1, 10000), 1) << "the terminal takes no input";
      }
    }
  }

  // Changes the line mode through the master, which acts on the pair. With canonical mode off, a
  // minimum of 1 and no timer let a read return as soon as any byte is there, so it may hold
  // several lines or part of one.
  void SetCanonical(bool on) {
    termios settings{};
    ASSERT_EQ(tcgetattr(shell_.PtyDescriptor(), &settings), 0);
    settings.c_lflag = on ? (settings.c_lflag | ICANON) : (settings.c_lflag & ~tcflag_t{ICANON});
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(shell_.PtyDescriptor(), TCSANOW, &settings), 0);
  }

  // Puts the name and arguments into one list, or the error message behind a prefix, so that the
  // tests compare either result with plain words.
  Words Read() {
    const Result<Command> command = shell_.ReadCommand();
    if (!command) {
      return {"error: " + command.error().Message()};
    }
    Words words{command->Name};
    words.insert(words.end(), command->Arguments.begin(), command->Arguments.end());
    return words;
  }

  Shell shell_{"$ "};
  // Declared after shell_ and so destroyed before it: the thread uses the shell and must be gone
  // first.
  std::jthread watchdog_;
};

TEST_F(ReaderTest, CommandSplitAcrossWritesAndLines) {
  Type("ec");
  Type("ho \"a");
  Type("\n");
  Type("b\" c\xC3");
  Type("\xA9\n");
  // In canonical mode the terminal hands over whole lines, so the first three writes arrive as one
  // line with an open quote. The second line closes the quote and brings both bytes of the
  // accented letter.
  EXPECT_EQ(Read(), (Words{"echo", "a\nb", "c\xC3\xA9"}));
}

TEST_F(ReaderTest, HeredocOverSeveralLinesIsOneCommand) {
  const LogCapture capture;
  Type("cat <<'EOF'\nline one\nEOF\npwd\n");
  EXPECT_EQ(Read(), (Words{"cat", "<<EOF", "line", "one", "EOF"}));
  EXPECT_EQ(Read(), (Words{"pwd"}));
  // Two messages for the marker, one for each of the two lines after it, and one for leaving the
  // here-document make five; pwd adds none.
  EXPECT_EQ(capture.Messages().size(), 5u);
}

TEST_F(ReaderTest, CommandsSharingOneReadWithCanonicalModeOffAreAllRead) {
  SetCanonical(false);
  // All three commands are waiting before the first read, which can therefore return more than one
  // of them. What ReadCommand does not need must be kept for the following calls.
  Type("pwd\nls -l\necho 'x\ny'\n");
  EXPECT_EQ(Read(), (Words{"pwd"}));
  EXPECT_EQ(Read(), (Words{"ls", "-l"}));
  EXPECT_EQ(Read(), (Words{"echo", "x\ny"}));
}

TEST_F(ReaderTest, EndOfInputIsErrEofAndDropsTheUnfinishedCommand) {
  // Ctrl-D at the start of a line; after an unfinished quote; after an unfinished character,
  // where the first Ctrl-D hands over the line without a line feed.
  for (const std::string typed : {"\x04", "echo 'abc\n\x04", "echo \xE2\x04\x04"}) {
    Type(typed);
    const Result<Command> read = shell_.ReadCommand();
    ASSERT_FALSE(read) << typed;
    EXPECT_TRUE(read.error().Is(ErrEOF())) << read.error().Message();
    // End of input is a single event on a terminal, not a lasting state, so the same shell must
    // read on. If the open quote or the half character were still held, ls would come back as part
    // of it.
    Type("ls\n");
    EXPECT_EQ(Read(), (Words{"ls"})) << "the next call starts on a fresh line after " << typed;
  }
}

TEST_F(ReaderTest, RejectedAndEmptyLinesDoNotDisturbTheNextCommand) {
  // Four line feeds but three commands: the quote in it's stays open past its line, and the lone
  // quote on the next line closes it for the collector. The splitter reads that same quote as an
  // opening one and reports the missing end.
  Type("\necho \"it's\"\n'\nls\n");
  EXPECT_EQ(Read(), (Words{"error: Empty command line"}));
  EXPECT_EQ(Read(), (Words{"error: EOF found when expecting closing quote"}));
  EXPECT_EQ(Read(), (Words{"ls"}));
}

}  // namespace
}  // namespace mfs
