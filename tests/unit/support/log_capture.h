// Points standard error at an unlinked temporary file while it lives, so that a test can read
// back what the log wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace mfs {

class LogCapture {
 public:
  LogCapture() : saved_(dup(STDERR_FILENO)) {
    char path[] = "/tmp/mfs-log-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    dup2(file_, STDERR_FILENO);
  }
  ~LogCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written to standard error so far.
  std::string Text() const {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = pread(file_, buffer, sizeof buffer, offset);
      if (n <= 0) {
        return text;
      }
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
  }

  // The log's messages so far, each checked for and stripped of its "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Messages() const {
    const std::string text = Text();
    std::vector<std::string> messages;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      EXPECT_TRUE(HasTimePrefix(line)) << "log line: " << line;
      messages.push_back(line.substr(std::min(line.size(), kTimePrefixShape.size())));
    }
    return messages;
  }

  // Whether the line begins with the log's date and time ("9" stands for any digit).
  static bool HasTimePrefix(std::string_view line) {
    if (line.size() < kTimePrefixShape.size()) {
      return false;
    }
    for (size_t i = 0; i < kTimePrefixShape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (kTimePrefixShape[i] == '9' ? !digit : line[i] != kTimePrefixShape[i]) {
        return false;
      }
    }
    return true;
  }

  static constexpr std::string_view kTimePrefixShape = "9999/99/99 99:99:99 ";

 private:
  int saved_;
  int file_ = -1;
};

}  // namespace mfs
