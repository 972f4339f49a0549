// The development IPFS daemon (tools/ipfs-dev) for tests that need the real one, and a private
// folder for its repository.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mfs::testing {

struct PcloseFile {
  void operator()(FILE* file) const { pclose(file); }
};

// A js-ipfs daemon (or Kubo) started by tools/ipfs-dev/start and stopped by its PID. A watcher
// process stops it as well should this process die first (a crash, or a test runner's timeout).
class DevDaemon {
 public:
  explicit DevDaemon(std::string repo) : repo_(std::move(repo)) {}
  DevDaemon(const DevDaemon&) = delete;
  DevDaemon& operator=(const DevDaemon&) = delete;
  ~DevDaemon() { Stop(); }

  // Starts on a free port the first time and on the same port (and repository) afterwards.
  Status Start() {
    const char* source = std::getenv("MFS_SOURCE_DIR");
    if (source == nullptr) {
      return Fail("MFS_SOURCE_DIR is not set: it names the source tree that holds tools/ipfs-dev");
    }
    // MFS_UNIT_DAEMON=kubo runs these tests against Kubo (tools/kubo), whose start and stop
    // scripts take the same arguments.
    const char* chosen = std::getenv("MFS_UNIT_DAEMON");
    const bool kubo = chosen != nullptr && std::string_view(chosen) == "kubo";
    tools_ = std::string(source) + (kubo ? "/tools/kubo/" : "/tools/ipfs-dev/");
    std::string command = tools_ + "start --repo '" + repo_ + "'";
    if (port_ != 0) {
      command += " --api " + address();
    }
    std::unique_ptr<FILE, PcloseFile> output(popen(command.c_str(), "r"));
    if (!output) {
      return Fail("cannot run " + command);
    }
    std::string text;
    std::array<char, 256> buffer;
    while (std::fgets(buffer.data(), buffer.size(), output.get()) != nullptr) {
      text += buffer.data();
    }
    std::istringstream fields(text);
    if (!(fields >> pid_ >> port_)) {
      pid_ = 0;
      return Fail("the development daemon did not start: \"" + text + "\"");
    }
    StartWatcher();
    return {};
  }

  void Stop() {
    if (pid_ == 0) {
      return;
    }
    StopWatcher();
    const std::string command = tools_ + "stop " + std::to_string(pid_);
    pid_ = 0;
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "stopping the development daemon failed: " << command;
    }
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // The watcher waits on a pipe whose only writer is this process: a byte means "stopped
  // already", the end of the pipe means this process is gone, and it runs the stop script.
  void StartWatcher() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    std::string stop = tools_ + "stop";
    std::string pid = std::to_string(pid_);
    char* argv[] = {stop.data(), pid.data(), nullptr};
    const pid_t watcher = fork();
    if (watcher == 0) {
      ::close(fds[1]);
      char byte;
      ssize_t n;
      do {
        n = ::read(fds[0], &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        execv(argv[0], argv);
      }
      _exit(0);
    }
    ::close(fds[0]);
    if (watcher < 0) {
      ::close(fds[1]);
      return;
    }
    watcher_ = watcher;
    watcherPipe_ = fds[1];
  }

  void StopWatcher() {
    if (watcher_ == 0) {
      return;
    }
    const char byte = 'x';
    (void)!::write(watcherPipe_, &byte, 1);
    ::close(watcherPipe_);
    waitpid(watcher_, nullptr, 0);
    watcher_ = 0;
  }

  std::string repo_;
  std::string tools_;
  int pid_ = 0;
  int port_ = 0;
  pid_t watcher_ = 0;
  int watcherPipe_ = -1;
};

// A fresh private folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mfs-filestore-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A test suite whose tests share one daemon, started before the first of them; each `Suite`
// (the deriving class) has a daemon of its own.
template <class Suite>
class DevDaemonSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new TempDir();
    daemon_ = new DevDaemon(repo_->path() + "/repo");
    if (Status started = daemon_->Start(); !started) {
      startFailure_ = new std::string(started.error().Message());
    }
  }

  static void TearDownTestSuite() {
    delete daemon_;
    delete repo_;
    delete startFailure_;
    daemon_ = nullptr;
    repo_ = nullptr;
    startFailure_ = nullptr;
  }

  void SetUp() override {
    if (startFailure_ != nullptr) {
      GTEST_FAIL() << *startFailure_;
    }
  }

  static inline TempDir* repo_ = nullptr;
  static inline DevDaemon* daemon_ = nullptr;
  static inline std::string* startFailure_ = nullptr;
};

}  // namespace mfs::testing
