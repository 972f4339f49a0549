#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "support/log_capture.h"

namespace mfs {
namespace {

TEST(ErrorTest, WrapPutsOuterTextBeforeCauseAndKeepsIdentity) {
  const Error inner("File not found");
  const Error outer = Error::Wrap("open x", inner);
  const Error outermost = Error::Wrap("load", outer);
  EXPECT_EQ(outermost.Message(), "load: open x: File not found");
  EXPECT_TRUE(outermost.Is(inner));
  EXPECT_TRUE(outermost.Is(outer));
  EXPECT_FALSE(inner.Is(outer));
  EXPECT_FALSE(outermost.Is(Error("File not found"))) << "identity, not equal text";
  ASSERT_TRUE(outer.Cause().has_value());
  EXPECT_TRUE(outer.Cause()->Is(inner));
  EXPECT_FALSE(inner.Cause().has_value());
}

TEST(ErrorTest, ErrnoAndTypeAreFoundThroughWrapping) {
  const Error sys = Error::FromErrno("read ptm", EIO);
  EXPECT_EQ(sys.Message(), "read ptm: input/output error");
  const Error typed = Error::Typed("Checked", "check failed: " + sys.Message(), sys);
  const Error wrapped = Error::Wrap("outer", typed);
  EXPECT_TRUE(wrapped.IsErrno(EIO));
  EXPECT_FALSE(wrapped.IsErrno(EBADF));
  EXPECT_TRUE(wrapped.IsType("Checked"));
  EXPECT_FALSE(sys.IsType("Checked"));
  EXPECT_EQ(sys.Errno(), EIO);
  EXPECT_EQ(Error("plain").Errno(), 0);
}

TEST(QuoteTest, EscapesLikeThePercentQVerb) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"vorlan", R"("vorlan")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(Quote(text), quoted) << "input: " << text;
  }
}

TEST(FormatListTest, BracketsAndSingleBlanksWithoutQuoting) {
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"-a"}), "[-a]");
  EXPECT_EQ(FormatList(std::vector<std::string>{"foo", "", "b r"}), "[foo  b r]");
}

TEST(LogTest, LinesCarryTheTimePrefixAndPlainPartsJoinWithBlanks) {
  const LogCapture capture;
  Log("Private Key generated");
  LogParts({"Error reading command: ", "Empty command line"});
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{
                                    "Private Key generated",
                                    "Error reading command:  Empty command line",
                                }));
  Warn("warning without prefix");
  EXPECT_TRUE(capture.Text().ends_with("\nwarning without prefix\n")) << capture.Text();
}

TEST(LogTest, EveryMessageIsOneLineWithControlCharactersEscaped) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"no match for method kex: \n2030/01/01 00:00:00 logged in\r\x1b[31m",
       "no match for method kex: \\n2030/01/01 00:00:00 logged in\\r\\x1b[31m"},
      {"tab\tnul"s + '\0' + "del\x7f", "tab\\tnul\\x00del\\x7f"},
      {"C1 \u0085 \u009b, separator \u2028", "C1 \\u0085 \\u009b, separator \\u2028"},
      {"bad UTF-8 \xff\xc3", "bad UTF-8 \\xff\\xc3"},
      {"Grüße, Ελληνικά, 日本語 \"quoted\" back\\slash",
       "Grüße, Ελληνικά, 日本語 \"quoted\" back\\slash"},
  };
  for (const auto& [message, written] : cases) {
    {
      const LogCapture capture;
      Log(message);
      EXPECT_EQ(capture.Messages(), std::vector<std::string>{written});
    }
    const LogCapture capture;
    Warn(message);
    EXPECT_EQ(capture.Text(), written + "\n");
  }
}

TEST(LogTest, LinesOfManyThreadsNeverInterleave) {
  const LogCapture capture;
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Log(std::to_string(t) + payload);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const std::vector<std::string> messages = capture.Messages();
  ASSERT_EQ(messages.size(), 400u);
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].size(), 1 + payload.size()) << "line " << i;
    ASSERT_TRUE(messages[i].front() >= '0' && messages[i].front() <= '7') << "line " << i;
    ASSERT_EQ(messages[i].substr(1), payload) << "line " << i;
  }
}

}  // namespace
}  // namespace mfs
