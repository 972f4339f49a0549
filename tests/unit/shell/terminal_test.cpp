// The Shell's terminal: the pair's two ends, window size, output, prompt and the two ways a
// session ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"
#include "support/log_capture.h"

namespace mfs {
namespace {

using Lines = std::vector<std::string>;

// Waits (bounded, so that a fault fails instead of hanging) until the master is readable.
bool WaitReadable(int fd) {
  pollfd readable{fd, POLLIN, 0};
  // A hangup also makes poll return 1, though only input was asked for. The wait therefore
  // succeeds once the slave is closed, and the read that follows reports the error.
  return poll(&readable, 1, 10000) == 1;
}

// Reads from the master until `count` bytes have arrived.
std::string ReadMaster(Shell& shell, size_t count) {
  std::string text;
  // A timeout or a failed read ends the loop with the text so far, so the caller's comparison
  // fails and shows what did arrive.
  while (text.size() < count && WaitReadable(shell.PtyDescriptor())) {
    char buffer[256];
    const Result<size_t> n = shell.ReadPty(std::span(buffer, std::min(sizeof buffer, count)));
    if (!n) {
      break;
    }
    text.append(buffer, *n);
  }
  return text;
}

std::string SlavePath(Shell& shell) {
  // The kernel numbers each pair, and the slave's device is named after that number. The request
  // goes to the master, so this works only while the master is open.
  unsigned int number = 0;
  EXPECT_TRUE(shell.PtyRequest(TIOCGPTN, &number));
  return "/dev/pts/" + std::to_string(number);
}

// The window size the slave side reports.
winsize SlaveWinsize(Shell& shell) {
  winsize size{};
  // A separate descriptor on the slave shows what a program on the terminal would see. O_NOCTTY
  // keeps the terminal from becoming the controlling terminal of the test process.
  const int fd = open(SlavePath(shell).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ioctl(fd, TIOCGWINSZ, &size), 0);
  close(fd);
  return size;
}

template <class T>
Status StatusOf(const Result<T>& result) {
  // Drops the value and keeps the error, so that operations with different result types fit into
  // one table of functions.
  if (result) {
    return {};
  }
  return Fail(result.error());
}

TEST(ShellTest, EndsThatWereNeverOpenedReportInvalidArgument) {
  Shell shell("$ ");
  char byte = 'x';
  // Close stands here twice, once for each end, and both calls must report the same error: closing
  // a shell that was never attached changes nothing.
  const std::vector<std::pair<std::string, std::function<Status()>>> operations = {
      {"WriteOutput", [&] { return StatusOf(shell.WriteOutput("x")); }},
      {"WritePrompt", [&] { return shell.WritePrompt(); }},
      {"ReadCommand", [&] { return StatusOf(shell.ReadCommand()); }},
      {"ReadPty",
       [&] {
         return StatusOf(shell.ReadPty({&byte, 1}));
       }},
      {"WritePty",
       [&] {
         return StatusOf(shell.WritePty({&byte, 1}));
       }},
      {"Close master", [&] { return shell.Close().first; }},
      {"Close slave", [&] { return shell.Close().second; }},
  };
  for (const auto& [name, operation] : operations) {
    const Status status = operation();
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().Message(), "invalid argument") << name;
    EXPECT_TRUE(status.error().IsErrno(EINVAL)) << name;
  }
  int value = 0;
  // Terminal requests differ from the other operations: without a master they fail as a bad
  // descriptor, the same error as after the master was closed.
  const Status request = shell.PtyRequest(TIOCOUTQ, &value);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().Message(), "bad file descriptor");
  EXPECT_TRUE(request.error().IsErrno(EBADF));
  EXPECT_EQ(shell.PtyDescriptor(), -1);
}

TEST(ShellTest, WindowSizeReachesTheTerminalBeforeAndAfterAttach) {
  struct Case {
    bool beforeAttach;
    uint32_t width, height;
    uint16_t columns, rows;
  };
  // The terminal stores sizes in 16 bits, so larger values keep their remainder: 70000 - 65536 is
  // 4464 columns, and 65536 + 50 rows become 50.
  for (const Case& c : {Case{true, 80, 24, 80, 24}, Case{false, 80, 24, 80, 24},
                        Case{true, 70000, 24, 4464, 24}, Case{false, 132, 65536 + 50, 132, 50}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 (c.beforeAttach ? " before" : " after"));
    Shell shell("$ ");
    const LogCapture capture;
    if (c.beforeAttach) {
      shell.SetWinsize(c.width, c.height);
    }
    ASSERT_TRUE(shell.Attach());
    if (!c.beforeAttach) {
      shell.SetWinsize(c.width, c.height);
    }
    const std::string line =
        "window resize " + std::to_string(c.columns) + "x" + std::to_string(c.rows);
    // Exactly one message in either order, and it names the size after the cut to 16 bits, not the
    // one passed in.
    EXPECT_EQ(capture.Messages(), Lines{line});
    const winsize size = SlaveWinsize(shell);
    EXPECT_EQ(size.ws_col, c.columns);
    EXPECT_EQ(size.ws_row, c.rows);
    EXPECT_EQ(size.ws_xpixel, 0);
    EXPECT_EQ(size.ws_ypixel, 0);
  }
}

TEST(ShellTest, WindowSizeRacingAttachIsNeverLost) {
  // The resize may land before, during or after Attach, so several rounds give the orders a chance
  // to vary. Each round has its own width, from 101 to 120.
  for (uint32_t round = 1; round <= 20; ++round) {
    Shell shell("");
    const LogCapture quiet;
    std::thread resize([&] { shell.SetWinsize(100 + round, 30); });
    ASSERT_TRUE(shell.Attach());
    // The size is final only when both calls have returned, so the thread is joined before the
    // slave is asked.
    resize.join();
    EXPECT_EQ(SlaveWinsize(shell).ws_col, 100 + round);
  }
}

TEST(ShellTest, OutputPassesTheTerminalsOutputProcessing) {
  Shell shell("user@host:/# ");
  ASSERT_TRUE(shell.Attach());
  const Result<size_t> written = shell.WriteOutputString("a\nb\n");
  ASSERT_TRUE(written);
  // The count covers the caller's bytes alone: 4, although the prompt and the two added carriage
  // returns also reach the master.
  EXPECT_EQ(*written, 4u);
  const std::string expected = "user@host:/# a\r\nb\r\n";
  EXPECT_EQ(ReadMaster(shell, expected.size()), expected) << "one prompt, then the output";
}

TEST(ShellTest, PromptChangesShowTheNextTimeThePromptIsWritten) {
  Shell shell("first> ");
  const LogCapture capture;
  // No terminal is open yet, so the new prompt can only be remembered; the first text the master
  // sees is already "second> ".
  shell.SetPrompt("second> ");
  ASSERT_TRUE(shell.Attach());
  ASSERT_TRUE(shell.WritePrompt());
  shell.SetPrompt("");
  EXPECT_EQ(shell.Prompt(), "");
  ASSERT_TRUE(shell.WritePrompt());
  ASSERT_TRUE(shell.WriteOutput("end"));
  EXPECT_EQ(capture.Messages(),
            (Lines{"Changing prompt to \"second> \"", "Changing prompt to \"\""}));
  const std::string expected = "second> second> end";
  EXPECT_EQ(ReadMaster(shell, expected.size()), expected);
}

TEST(ShellTest, TerminalRequestsOnTheMasterActOnThePair) {
  Shell shell("");
  ASSERT_TRUE(shell.Attach());
  termios settings{};
  ASSERT_TRUE(shell.PtyRequest(TCGETS, &settings));
  EXPECT_TRUE(settings.c_lflag & ICANON);
  // The mode is changed through the master and then read back from a fresh descriptor on the
  // slave, which proves that the two ends share one set of settings.
  settings.c_lflag &= ~tcflag_t{ICANON};
  ASSERT_TRUE(shell.PtyRequest(TCSETS, &settings));
  const int slave = open(SlavePath(shell).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios seen{};
  ASSERT_EQ(tcgetattr(slave, &seen), 0);
  close(slave);
  EXPECT_FALSE(seen.c_lflag & ICANON);
  // A request the terminal does not know must come back with the system's own error and not pass
  // for success.
  const Status unknown = shell.PtyRequest(0x54FF, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "inappropriate ioctl for device");
}

void ExpectClosedError(const Status& status, const std::string& message) {
  // A fatal check leaves this helper only, before error() is called on a success; the calling test
  // goes on.
  ASSERT_FALSE(status) << message;
  EXPECT_EQ(status.error().Message(), message);
  EXPECT_TRUE(status.error().Is(ErrFileClosed())) << message;
}

TEST(ShellTest, ClosingTheMasterFirstWakesTheReaderAndFailsTheWriter) {
  Shell shell("$ ");
  ASSERT_TRUE(shell.Attach());
  // Both results start out as values that fail the checks below, a plain failure here and a
  // success for the writer, so a thread that stored nothing would be noticed.
  Result<Command> read = Fail("not read");
  std::thread reader([&] { read = shell.ReadCommand(); });
  Result<size_t> written = 0;
  // Nobody reads the master, so a megabyte cannot drain; the write can end only through the
  // hangup.
  std::thread writer([&] { written = shell.WriteOutput(std::string(1 << 20, 'x')); });
  // The close may come before or after either thread has entered its call. That is why the reader
  // may report end of input or an I/O error.
  shell.ClosePty();
  reader.join();
  writer.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrEOF()) || read.error().IsErrno(EIO)) << read.error().Message();
  ASSERT_FALSE(written) << "a megabyte does not fit into the terminal";
  EXPECT_TRUE(written.error().IsErrno(EIO)) << written.error().Message();

  // The pair is now half closed: closing the master again is an error, while the slave is still
  // open and closes normally.
  auto [master, slave] = shell.Close();
  ExpectClosedError(master, "close ptm: file already closed");
  EXPECT_TRUE(slave) << slave.error().Message();

  char byte = 'x';
  ExpectClosedError(StatusOf(shell.ReadPty({&byte, 1})), "read ptm: file already closed");
  ExpectClosedError(StatusOf(shell.WritePty({&byte, 1})), "write ptm: file already closed");
  int value = 0;
  const Status request = shell.PtyRequest(TIOCOUTQ, &value);
  ASSERT_FALSE(request);
  EXPECT_TRUE(request.error().IsErrno(EBADF));
  EXPECT_EQ(shell.PtyDescriptor(), -1);
}

TEST(ShellTest, ClosingTheSlaveFirstFailsTheMastersReadsOnceDrained) {
  Shell shell("$ ");
  ASSERT_TRUE(shell.Attach());
  // Fetched now because the later error messages contain it, and by then the master that supplies
  // the number may be closed.
  const std::string slavePath = SlavePath(shell);
  ASSERT_TRUE(shell.WriteOutput("bye\n"));
  auto [master, slave] = shell.Close();
  EXPECT_TRUE(master) << "the master stays for the event loop to close";
  EXPECT_TRUE(slave) << slave.error().Message();

  // Seven bytes: the prompt's 2, "bye", and the line feed turned into 2.
  EXPECT_EQ(ReadMaster(shell, 7), "$ bye\r\n") << "what was written before still arrives";
  ASSERT_TRUE(WaitReadable(shell.PtyDescriptor()));
  char buffer[16];
  // With the buffer empty and the slave closed, the read fails with an I/O error instead of
  // returning 0 bytes, so the reader of the master must take this error as the end of the session.
  const Result<size_t> drained = shell.ReadPty(buffer);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().Message(), "read ptm: input/output error");
  EXPECT_TRUE(drained.error().IsErrno(EIO));

  const Result<Command> command = shell.ReadCommand();
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().Message(), "read " + slavePath + ": file already closed");
  ExpectClosedError(StatusOf(shell.WriteOutput("x")),
                    "write " + slavePath + ": file already closed");

  // Close left the master open, so it is closed here on its own. Only then do both ends report
  // that they are already closed, each under its own name.
  shell.ClosePty();
  auto [masterAgain, slaveAgain] = shell.Close();
  ExpectClosedError(masterAgain, "close ptm: file already closed");
  ExpectClosedError(slaveAgain, "close " + slavePath + ": file already closed");
}

TEST(ShellTest, MasterIsNonBlockingAndTakesNoMoreThanTheTerminalHolds) {
  Shell shell("");
  ASSERT_TRUE(shell.Attach());
  ASSERT_TRUE(fcntl(shell.PtyDescriptor(), F_GETFL) & O_NONBLOCK);
  const std::string chunk(4096, 'x');
  bool full = false;
  for (int i = 0; i < 1024 && !full; ++i) {  // 4 MiB: far beyond what a terminal holds.
    const Result<size_t> n = shell.WritePty(chunk);
    ASSERT_TRUE(n) << n.error().Message();
    // A full terminal is a success with 0 bytes, not an error, so a caller has to check the count
    // and wait for room before it tries again.
    full = *n == 0;
  }
  EXPECT_TRUE(full) << "a full terminal takes 0 bytes instead of blocking";
}

}  // namespace
}  // namespace mfs
