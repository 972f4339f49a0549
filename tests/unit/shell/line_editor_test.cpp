// The line editor: key sequences in, screen bytes and finished lines out.
#include "shell/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mfs {
namespace {

// The four keys arrive as ESC, a bracket and one final letter. They are string_views, which cannot
// be glued together like adjacent literals, so the tests combine them with text through Join.
constexpr std::string_view kLeft = "\x1b[D";
constexpr std::string_view kRight = "\x1b[C";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kDown = "\x1b[B";

// What came out of the editor: every screen byte, and each finished line as "line:TEXT",
// "interrupt" or "end".
struct Output {
  std::string screen;
  std::vector<std::string> finished;
};

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    joined += part;
  }
  return joined;
}

// Starts a line and plays the reads into it, collecting what the editor returns. The editor
// belongs to the caller, so its history carries over from one call to the next, which the history
// test depends on.
Output Feed(LineEditor& editor, const std::vector<std::string>& reads) {
  Output run;
  // Start returns the echo of input that came before the prompt, so its bytes belong in the
  // transcript. The prompt text itself is not among them.
  run.screen = editor.Start("$ ");
  for (const std::string& read : reads) {
    run.screen += editor.Feed(read);
    LineEditor::Finished finished;
    // One read can finish several lines, so the queue is emptied before the next read goes in.
    // "a\nsecond\nthi" would yield two entries here and leave "thi" in the editor.
    while (editor.Take(finished)) {
      switch (finished.outcome) {
        case LineEditor::Outcome::kLine:
          run.finished.push_back("line:" + finished.line);
          break;
        case LineEditor::Outcome::kInterrupt:
          run.finished.push_back("interrupt");
          break;
        case LineEditor::Outcome::kEnd:
          run.finished.push_back("end");
          break;
      }
    }
  }
  return run;
}

// Each read is one string; keys pressed one at a time come as reads of their own.
std::vector<std::string> Keys(std::string_view text) {
  std::vector<std::string> reads;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    // An escape sequence stays together up to and including its final letter or tilde: in
    // "bc\x1b[1~a" the ESC is at 2 and the tilde at 5, so the length is 4. One of the listed
    // characters must follow each ESC. An Alt key such as ESC f has none, so that case spells out
    // its reads by hand.
    if (text[i] == '\x1b') {
      length = text.find_first_of("ABCDFH~", i) - i + 1;
    }
    // Everything else goes one byte at a time, even the bytes of one UTF-8 character, so the
    // editor has to put such characters together across reads.
    reads.emplace_back(text.substr(i, length));
    i += length;
  }
  return reads;
}

struct EditCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> finished;
  std::string screen;  // checked when not empty
};

TEST(LineEditorTest, EditsTheLineWithTheKeys) {
  const std::vector<EditCase> cases = {
      {"plain text echoes as typed", Keys("echo hi\r"), {"line:echo hi"}, "echo hi\n"},
      {"left twice, then insert",
       Keys(Join({"echo abc", kLeft, kLeft, "X\r"})),
       {"line:echo aXbc"},
       Join({"echo abc", "\x1b[1D", "\x1b[1D", "Xbc\x1b[2D", "bc", "\n"})},
      {"left and right", Keys(Join({"ab", kLeft, kLeft, kRight, "X\n"})), {"line:aXb"}, ""},
      {"Home and End", Keys(Join({"bc", "\x1b[H", "a", "\x1b[F", "d\r"})), {"line:abcd"}, ""},
      {"Home and End, the other forms",
       Keys(Join({"bc", "\x1b[1~", "a", "\x1bOF", "d\r"})),
       {"line:abcd"},
       ""},
      {"Ctrl-A and Ctrl-E",
       Keys("bc\x01"
            "a\x05"
            "d\r"),
       {"line:abcd"},
       ""},
      {"Backspace with DEL and with Ctrl-H",
       Keys("abcd\x7f\x08X\r"),
       {"line:abX"},
       "abcd\x1b[1D\x1b[K\x1b[1D\x1b[KX\n"},
      {"Backspace at the start does nothing", Keys("\x7f\x7fok\r"), {"line:ok"}, "ok\n"},
      {"Delete under the cursor", Keys(Join({"abc", kLeft, kLeft, "\x1b[3~\r"})), {"line:ac"}, ""},
      {"Ctrl-D deletes on a line with text", Keys("ab\x01\x04\r"), {"line:b"}, ""},
      {"Ctrl-K cuts to the end", Keys(Join({"abcd", kLeft, kLeft, "\x0b\r"})), {"line:ab"}, ""},
      {"Ctrl-U cuts to the start", Keys(Join({"abcd", kLeft, "\x15\r"})), {"line:d"}, ""},
      {"Ctrl-W cuts the word before", Keys("ls -l  docs\x17\x17X\r"), {"line:ls X"}, ""},
      {"characters of several bytes move as one",
       Keys(Join({"h\xc3\xa9", kLeft, "X\r"})),
       {"line:hX\xc3\xa9"},
       ""},
      {"an unknown escape sequence is ignored", Keys("a\x1b[5~b\r"), {"line:ab"}, "ab\n"},
      {"an Alt key is ignored", {"a", "\x1b", "f", "b", "\r"}, {"line:ab"}, "ab\n"},
      {"an escape sequence split across reads", {"a", "\x1b", "[", "D", "X\r"}, {"line:Xa"}, ""},
      {"Ctrl-C drops the line", Keys("abc\x03"), {"interrupt"}, "abc^C\n"},
      {"Ctrl-D on an empty line ends, on a line of its own", Keys("\x04"), {"end"}, "\n"},
      {"an empty line", Keys("\r"), {"line:"}, "\n"},
      {"Ctrl-L clears the screen and draws prompt and line again",
       Keys(Join({"abc", kLeft, "\x0c", "X\r"})),
       {"line:abXc"},
       Join({"abc", "\x1b[1D", "\x1b[H\x1b[2J$ abc\x1b[1D", "Xc\x1b[1D", "c", "\n"})},
      {"other control keys are ignored",
       Keys("a\x07\x1f"
            "b\r"),
       {"line:ab"},
       "ab\n"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineEditor editor;
    const Output run = Feed(editor, c.reads);
    EXPECT_EQ(run.finished, c.finished);
    if (!c.screen.empty()) {
      EXPECT_EQ(run.screen, c.screen);
    }
  }
}

// A read that holds a whole line is text from a paste or a program: no byte of it is a key, and
// the screen shows it exactly as it came, so a program that types sees what a terminal echoes.
TEST(LineEditorTest, TakesAReadWithALineEndAsText) {
  LineEditor editor;
  const std::string typed = "exec env TERM='dumb' PS1=\\#\\$\\  /bin/sh  -i\n";
  Output run = Feed(editor, {typed});
  EXPECT_EQ(run.screen, typed);
  // The finished line comes without its line end, so the last byte is cut from the expected text.
  EXPECT_EQ(run.finished, std::vector<std::string>{"line:" + typed.substr(0, typed.size() - 1)});

  // A read may also begin with the line end, or end just before one.
  run = Feed(editor, {"a\tb\x1b[D\x7f\nsecond\nthi", "rd\r", "\n\tfourth\x03\n"});
  // "thi" is echoed at once and waits for "rd\r" to complete it; the carriage return shows as a
  // line feed. The line feed that opens the third read is not merged with that carriage return but
  // finishes an empty line of its own.
  EXPECT_EQ(run.screen, "a\tb\x1b[D\x7f\nsecond\nthird\n\n\tfourth\x03\n");
  EXPECT_EQ(run.finished, (std::vector<std::string>{"line:a\tb\x1b[D\x7f", "line:second",
                                                    "line:third", "line:", "line:\tfourth\x03"}));
}

TEST(LineEditorTest, RecallsThisSessionsLines) {
  LineEditor editor;
  Feed(editor, Keys("first\r"));
  Feed(editor, Keys("second\r"));
  Feed(editor, Keys("second\r"));  // a repeat is kept once
  Feed(editor, Keys("   \r"));     // blank lines are not kept
  EXPECT_EQ(editor.History(), (std::vector<std::string>{"first", "second"}));

  // Up twice, down once; the line being typed comes back below the newest entry.
  Output run = Feed(editor, Keys(Join({"new", kUp, kUp, kDown, "!\r"})));
  EXPECT_EQ(run.finished, std::vector<std::string>{"line:second!"});
  // Each recall moves the cursor back over the text on show, writes the entry and clears the rest
  // of the row. The steps are therefore the lengths of what is replaced: 3 for "new", 6 for
  // "second", 5 for "first".
  EXPECT_EQ(run.screen, Join({"new", "\x1b[3D", "second\x1b[K", "\x1b[6D", "first\x1b[K", "\x1b[5D",
                              "second\x1b[K", "!\n"}));
  run = Feed(editor, Keys(Join({"typed", kUp, kDown, "\r"})));
  EXPECT_EQ(run.finished, std::vector<std::string>{"line:typed"});
  // Past either end of the history: the bell, the line unchanged.
  LineEditor fresh;
  // With no history, Up and Down are both past an end already, so each adds one bell and nothing
  // is redrawn.
  run = Feed(fresh, Keys(Join({"x", kUp, kDown, "\r"})));
  EXPECT_EQ(run.screen, "x\a\a\n");
}

TEST(LineEditorTest, CompletesWithTab) {
  std::vector<std::pair<std::string, bool>> asked;
  // The completer writes to asked by reference, so asked has to outlive each editor that holds
  // this completer.
  const Completer completer = [&asked](std::string_view word, bool commandPosition) {
    asked.emplace_back(word, commandPosition);
    const std::vector<std::string> names = {
        "base64", "cat", "cd", "docs/", "docs/a b.txt", "docs/notes.txt", "docs/notes.md"};
    std::vector<std::string> matches;
    for (const std::string& name : names) {
      // Offers names one folder level deep: what follows the word may hold a slash only as its
      // last character. For "do", "docs/" leaves "cs/" with the slash at 2, and 5 - 2 - 1 is 2, so
      // it matches. "docs/notes.txt" has it at 2 as well, but 14 - 2 - 1 is 11, so it does not.
      // The size check comes first because the subtraction would wrap for a name equal to the
      // word.
      if (name.starts_with(word) && name.size() > word.size() &&
          name.substr(word.size()).find('/') >= name.size() - word.size() - 1) {
        matches.push_back(name);
      }
    }
    return matches;
  };
  struct CompletionCase {
    const char* name;
    std::string keys;
    std::string finished;
    std::string screen;
  };
  // In the case that keeps the cursor, Ctrl-A steps back 3 and \x06 moves forward by writing "c"
  // again. The first Tab rings; the second writes " x" to leave the line, prints the list, redraws
  // prompt and line, and steps back 2 to stand behind the "c".
  const std::vector<CompletionCase> cases = {
      {"one command: whole, and a space", "ba\t-d x\r", "base64 -d x", "base64 -d x\n"},
      {"a folder: its slash, no space", "ls do\t\r", "ls docs/", "ls docs/\n"},
      {"several: the common part", "cat docs/no\t\r", "cat docs/notes.", "cat docs/notes.\n"},
      {"several, no common part: a bell, then a list", "c\t\t\r", "c", "c\a\ncat  cd\n$ c\n"},
      {"the list keeps the cursor where it was", "c x\x01\x06\t\t\r", "c x",
       "c x\x1b[3D"
       "c\a x\ncat  cd\n$ c x\x1b[2D x\n"},
      {"a name with a space comes escaped", "cat docs/a\t\r", "cat docs/a\\ b.txt ",
       "cat docs/a\\ b.txt \n"},
      {"no match: a bell", "zz\t\r", "zz", "zz\a\n"},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineEditor editor(completer);
    const Output run = Feed(editor, Keys(c.keys));
    EXPECT_EQ(run.finished, std::vector<std::string>{"line:" + c.finished});
    EXPECT_EQ(run.screen, c.screen);
  }
  // The word and whether it names the command, as the completer is asked.
  asked.clear();
  LineEditor editor(completer);
  Feed(editor, Keys("ca\tx; b\tdocs/a\\ \t\r"));
  // The first Tab turns "ca" into "cat ", so x is an argument; the semicolon then makes b a
  // command name again. The last word reaches the completer without its backslash, as "docs/a "
  // with a real space.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{
                       {"ca", true}, {"b", true}, {"docs/a ", false}}));
}

// A read of many Tabs (a paste, or a client sending them in one packet) asks for the candidates
// once and lists them once, a screenful of them and how many more there are.
TEST(LineEditorTest, ListsOnceAScreenfulInARead) {
  size_t asked = 0;
  const Completer completer = [&asked](std::string_view, bool) {
    ++asked;
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
      names.push_back("name" + std::to_string(10000 + i));
    }
    return names;
  };
  LineEditor editor(completer);
  (void)editor.Start("$ ");
  (void)editor.Feed("ls ");
  const std::string screen = editor.Feed(std::string(8000, '\t'));
  // Once for the word typed, once for the part the names share that the first Tab added.
  EXPECT_EQ(asked, 2u);
  EXPECT_LT(screen.size(), 2048u);
  EXPECT_TRUE(screen.starts_with("name1\nname10000  name10001  ")) << screen.substr(0, 40);
  // 80 columns by 22 lines hold 160 names of 9 letters and their gaps.
  EXPECT_TRUE(screen.ends_with("name10159\n(1840 more)\n$ ls name1"))
      << screen.substr(screen.size() - 40);
  // The next key press asks again.
  (void)editor.Feed("\t");
  EXPECT_EQ(asked, 3u);
}

TEST(LineEditorTest, ShowsKeysTypedAheadAfterTheNextPrompt) {
  LineEditor editor;
  EXPECT_EQ(editor.Start("$ "), "");
  (void)editor.Feed("one\r");
  (void)editor.Feed("tw");
  (void)editor.Feed(std::string(kLeft));
  // The keys fed after "one\r" belong to the next line. Their echo is held back until Start, which
  // returns it with the cursor already moved left.
  EXPECT_EQ(editor.Start("$ "), "tw\x1b[1D");
}

TEST(LineEditorTest, BoundsTheLine) {
  LineEditor editor;
  const std::string big(64 * 1024, 'x');
  (void)editor.Start("$ ");
  // Exactly 64 KiB still fits and is echoed in full. The next byte is refused with a bell, and the
  // finished line below shows that it was not stored.
  EXPECT_EQ(editor.Feed(big), big);
  EXPECT_EQ(editor.Feed("y"), "\a");
  (void)editor.Feed("\r");
  LineEditor::Finished finished;
  ASSERT_TRUE(editor.Take(finished));
  EXPECT_EQ(finished.line, big);
}

}  // namespace
}  // namespace mfs
