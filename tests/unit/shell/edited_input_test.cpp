// The terminal's input on a real pseudo-terminal pair: who gets the editor, that nothing is echoed
// twice when the editor takes over, and Ctrl-C while a command runs.
#include "shell/edited_input.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <future>
#include <string>

#include "shell/shell.h"

namespace mfs {
namespace {

// What the master shows, up to and including `expected`; bounded, so that a fault fails.
std::string ReadMasterUntil(Shell& shell, std::string_view expected) {
  std::string text;
  pollfd readable{shell.PtyDescriptor(), POLLIN, 0};
  while (!text.contains(expected) && poll(&readable, 1, 10000) == 1) {
    std::array<char, 256> buffer;
    const Result<size_t> n = shell.ReadPty(buffer);
    if (!n) {
      break;
    }
    text.append(buffer.data(), *n);
  }
  return text;
}

// Everything the master shows before a marker that the command loop's side writes now.
std::string ShownSoFar(Shell& shell) {
  EXPECT_TRUE(shell.WriteOutput("|"));
  std::string text = ReadMasterUntil(shell, "|");
  text.pop_back();
  return text;
}

void Type(Shell& shell, std::string_view keys) {
  ASSERT_EQ(shell.WritePty(std::span(keys.data(), keys.size())).value_or(0), keys.size());
}

std::string ReadLine(EditedInput& input) {
  std::array<char, 256> buffer;
  const Result<size_t> n = input.Read(buffer);
  return n ? std::string(buffer.data(), *n) : "error: " + n.error().Message();
}

class EditedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.Attach());
    ASSERT_EQ(ReadMasterUntil(shell_, "$ "), "$ ");
  }
  Shell shell_{"$ "};
  EditedInput input_{shell_, {}};
};

TEST_F(EditedInputTest, EditsKeysPressedOneByOne) {
  input_.BeforePrompt();
  auto line = std::async(std::launch::async, [this] { return ReadLine(input_); });
  Type(shell_, "ab");
  EXPECT_EQ(ReadMasterUntil(shell_, "ab"), "ab");
  Type(shell_, "\x1b[D");
  EXPECT_EQ(ReadMasterUntil(shell_, "D"), "\x1b[1D");
  Type(shell_, "X");
  EXPECT_EQ(ReadMasterUntil(shell_, "D"), "Xb\x1b[1D");
  Type(shell_, "\r");
  EXPECT_EQ(line.get(), "aXb\n");
  EXPECT_EQ(ShownSoFar(shell_), "b\r\n");
}

// A line that reached the terminal before the editor took it over was echoed by the terminal;
// the editor takes it without showing it again, so a program sees one echo, as without an editor.
TEST_F(EditedInputTest, ShowsALineThatCameEarlierOnce) {
  Type(shell_, "echo hi\n");
  EXPECT_EQ(ReadMasterUntil(shell_, "\r\n"), "echo hi\r\n");
  EXPECT_EQ(ReadLine(input_), "echo hi\n");
  EXPECT_EQ(ShownSoFar(shell_), "");
}

// Ctrl-D that the terminal took in its own line mode (while a command ran) still ends the input.
TEST_F(EditedInputTest, KeepsAnEndOfInputThatCameEarlier) {
  Type(shell_, "x\n\x04");
  EXPECT_EQ(ReadMasterUntil(shell_, "\r\n"), "x\r\n");
  EXPECT_EQ(ReadLine(input_), "x\n");
  std::array<char, 16> buffer;
  const Result<size_t> end = input_.Read(buffer);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEOF()));
}

// With echo off (as a program turns it off), bytes reach the reader as the terminal gives them.
TEST_F(EditedInputTest, LeavesTheInputAloneWhileEchoIsOff) {
  termios settings{};
  ASSERT_TRUE(shell_.PtyRequest(TCGETS, &settings));
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_TRUE(shell_.PtyRequest(TCSETS, &settings));
  input_.BeforePrompt();
  Type(shell_, "a\tb\x1b[D\x03x\n");
  EXPECT_EQ(ReadLine(input_), "x\n");  // Ctrl-C is the terminal's own: the line before it is gone
  Type(shell_, "a\tb\x1b[D\n");
  EXPECT_EQ(ReadLine(input_), "a\tb\x1b[D\n");
  EXPECT_EQ(ShownSoFar(shell_), "");
}

TEST_F(EditedInputTest, CtrlCStopsTheCommandOfAnEditedLine) {
  input_.BeforePrompt();
  Type(shell_, "run\r");
  EXPECT_EQ(ReadLine(input_), "run\n");
  // The command runs: the key stops it and never reaches the terminal.
  EXPECT_FALSE(shell_.Interrupts().Requested());
  Type(shell_, "\x03");
  EXPECT_TRUE(shell_.Interrupts().Requested());
  input_.BeforePrompt();
  EXPECT_TRUE(input_.TakeInterrupted());
  EXPECT_FALSE(input_.TakeInterrupted());
  EXPECT_FALSE(shell_.Interrupts().Requested());
  EXPECT_EQ(ShownSoFar(shell_), "run\r\n^C\r\n");
  // At the prompt it is the editor's key: the line is dropped.
  auto line = std::async(std::launch::async, [this] { return ReadLine(input_); });
  Type(shell_, "abc");
  EXPECT_EQ(ReadMasterUntil(shell_, "abc"), "abc");
  Type(shell_, "\x03");
  EXPECT_EQ(line.get(), "\n");
  EXPECT_TRUE(input_.TakeInterrupted());
  EXPECT_EQ(ShownSoFar(shell_), "^C\r\n");
}

}  // namespace
}  // namespace mfs
