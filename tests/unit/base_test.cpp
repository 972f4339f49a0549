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

#include "error.h"
#include "log.h"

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

// Points standard error at a temporary file while it lives and gives back what was written.
class StderrCapture {
 public:
  StderrCapture() : saved_(dup(STDERR_FILENO)) {
    char path[] = "/tmp/mfs-log-XXXXXX";
    const int fd = mkstemp(path);
    path_ = path;
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    Restore();
    unlink(path_.c_str());
  }
  std::string Take() {
    Restore();
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int saved_;
  std::string path_;
};

// The line with its "YYYY/MM/DD HH:MM:SS " prefix removed, or nullopt when the prefix is not there.
// (Checked by hand rather than with <regex>: g++ 12 with the sanitizers flags <regex> internals
// with a false -Wmaybe-uninitialized, which -Werror turns into a failed build.)
std::optional<std::string_view> AfterTimePrefix(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  return line.substr(kShape.size());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(LogTest, LinesCarryTheTimePrefixAndPlainPartsJoinWithBlanks) {
  StderrCapture capture;
  Log("Private Key generated");
  LogParts({"Error reading command: ", "Empty command line"});
  Warn("warning without prefix");
  const std::string text = capture.Take();
  ASSERT_TRUE(text.ends_with('\n')) << text;
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(AfterTimePrefix(lines[0]), "Private Key generated");
  EXPECT_EQ(AfterTimePrefix(lines[1]), "Error reading command:  Empty command line");
  EXPECT_EQ(lines[2], "warning without prefix");
}

TEST(LogTest, LinesOfManyThreadsNeverInterleave) {
  StderrCapture capture;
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
  const std::vector<std::string> lines = Lines(capture.Take());
  ASSERT_EQ(lines.size(), 400u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::optional<std::string_view> message = AfterTimePrefix(lines[i]);
    ASSERT_TRUE(message.has_value()) << "line " << i;
    ASSERT_EQ(message->size(), 1 + payload.size()) << "line " << i;
    ASSERT_TRUE(message->front() >= '0' && message->front() <= '7') << "line " << i;
    ASSERT_EQ(message->substr(1), payload) << "line " << i;
  }
}

}  // namespace
}  // namespace mfs
