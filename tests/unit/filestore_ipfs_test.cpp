// The store against the real development IPFS daemon (tools/ipfs-dev), one per test suite.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "filestore.h"

namespace mfs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::chrono::seconds kDeadline{600};

// A stream from popen must be closed with pclose, which also waits for the shell. The exit status
// is dropped, so Start judges success by the script's output alone.
struct PcloseFile {
  void operator()(FILE* file) const { pclose(file); }
};

// A js-ipfs daemon started by tools/ipfs-dev/start and stopped by its PID. A watcher process
// stops it as well should this process die first (a crash, or a test runner's timeout).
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
    tools_ = std::string(source) + "/tools/ipfs-dev/";
    // The single quotes keep a path with spaces as one shell argument, so the path itself must not
    // contain a single quote.
    std::string command = tools_ + "start --repo '" + repo_ + "'";
    // A port known from an earlier start is requested again, so clients built with the old
    // address() reach the restarted daemon.
    if (port_ != 0) {
      command += " --api " + address();
    }
    std::unique_ptr<FILE, PcloseFile> output(popen(command.c_str(), "r"));
    if (!output) {
      return Fail("cannot run " + command);
    }
    std::string text;
    std::array<char, 256> buffer;
    // This reads until every holder of the pipe's write end has closed it, so Start would hang if
    // the daemon kept the script's standard output open.
    while (std::fgets(buffer.data(), buffer.size(), output.get()) != nullptr) {
      text += buffer.data();
    }
    std::istringstream fields(text);
    // The script must print the PID first and the port second, so "4711 5002" gives pid_ 4711 and
    // port_ 5002. If either is unreadable, pid_ returns to 0 and Stop has nothing to do.
    if (!(fields >> pid_ >> port_)) {
      pid_ = 0;
      return Fail("the development daemon did not start: \"" + text + "\"");
    }
    StartWatcher();
    return {};
  }

  // A pid_ of 0 means nothing is running, so the destructor may call this again after a test has
  // already stopped the daemon.
  void Stop() {
    if (pid_ == 0) {
      return;
    }
    // The watcher goes first: left alive, it would run the stop script at this process's exit for
    // a PID that might by then belong to another process.
    StopWatcher();
    const std::string command = tools_ + "stop " + std::to_string(pid_);
    // Cleared before the command runs, so a failed stop is reported once and not repeated by the
    // destructor. port_ is kept for a restart.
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
    // O_CLOEXEC keeps programs started through popen or system from inheriting the write end,
    // which would delay the end of the pipe past this process's death. Without a pipe the tests
    // run on with no watcher.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    // The argument strings are built before the fork because the child of a process with several
    // threads must not allocate memory: another thread may have held the allocator's lock.
    std::string stop = tools_ + "stop";
    std::string pid = std::to_string(pid_);
    char* argv[] = {stop.data(), pid.data(), nullptr};
    const pid_t watcher = fork();
    // The child first closes its own copy of the write end; otherwise it would itself keep the
    // pipe open and its read would never report the end.
    if (watcher == 0) {
      ::close(fds[1]);
      char byte;
      ssize_t n;
      do {
        n = ::read(fds[0], &byte, 1);
      } while (n < 0 && errno == EINTR);
      // Only a read of 0, the end of the pipe, leads to the stop script. A received byte (1) or a
      // read error (-1) just ends the watcher.
      if (n == 0) {
        execv(argv[0], argv);
      }
      // _exit skips the exit handlers and buffered output copied from the test process, which a
      // plain exit would run a second time.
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
    // The byte must be written before the close, since a close alone looks to the watcher like
    // this process's death.
    const char byte = 'x';
    (void)!::write(watcherPipe_, &byte, 1);
    ::close(watcherPipe_);
    // Reaps the child so that no zombie remains; the byte has already made it leave its read.
    waitpid(watcher_, nullptr, 0);
    watcher_ = 0;
  }

  std::string repo_;
  std::string tools_;
  int pid_ = 0;
  // 0 until a start has succeeded; it outlives Stop.
  int port_ = 0;
  pid_t watcher_ = 0;
  // The write end of the watcher's pipe, meaningful only while watcher_ is not 0.
  int watcherPipe_ = -1;
};

// A fresh private folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mfs-filestore-test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. On failure
    // path_ stays empty and the destructor removes nothing.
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

// `size` bytes of a fixed pseudo-random pattern, made while they are read.
class PatternReader final : public Reader {
 public:
  PatternReader(uint64_t seed, size_t size) : seed_(seed), size_(size) {}

  // The end is reported by a separate call after the last byte, never together with data. A size
  // of 0 therefore fails with ErrEOF at once.
  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == size_) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), size_ - offset_);
    for (size_t i = 0; i < n; ++i, ++offset_) {
      buffer[i] = ByteAt(offset_);
    }
    return n;
  }

 private:
  // A byte depends only on the seed and its offset, so two readers agree however their reads are
  // split. Each group of 8 offsets shares one mixed 64-bit value: offset 19 uses group 2 and its
  // byte 3, a shift by 24 bits.
  char ByteAt(size_t offset) const {
    uint64_t z = seed_ + (offset / 8) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<char>(z >> ((offset % 8) * 8));
  }

  uint64_t seed_;
  size_t size_;
  size_t offset_ = 0;
};

class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == text_.size()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), text_.size() - offset_);
    std::memcpy(buffer.data(), text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t offset_ = 0;
};

// ErrEOF is the normal way out and gives the collected text; on another error the partial text is
// discarded.
Result<std::string> ReadToEnd(Reader& reader) {
  std::string out;
  std::array<char, 4096> buffer;
  while (true) {
    Result<size_t> n = reader.Read(buffer);
    if (!n) {
      if (n.error().Is(ErrEOF())) {
        return out;
      }
      return Fail(n.error());
    }
    out.append(buffer.data(), *n);
  }
}

Status SetText(Filestore& store, std::string name, std::string text) {
  File file{std::move(name), "", std::make_unique<TextReader>(std::move(text))};
  return store.Set(file);
}

// The File stays alive in this function while ReadToEnd borrows its Contents. An error may come
// from Get or from a later read.
Result<std::string> GetText(Filestore& store, const std::string& name) {
  Result<std::unique_ptr<File>> file = store.Get(name);
  if (!file) {
    return Fail(file.error());
  }
  return ReadToEnd(*(*file)->Contents);
}

class FilestoreIpfsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new TempDir();
    daemon_ = new DevDaemon(repo_->path() + "/repo");
    // The failure is only recorded here; SetUp then fails each test with this message, which also
    // keeps its body from running.
    if (Status started = daemon_->Start(); !started) {
      startFailure_ = new std::string(started.error().Message());
    }
  }

  static void TearDownTestSuite() {
    // The daemon is stopped before its repository folder is deleted from under it.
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

  // A store whose root folder is named after the running test, so that tests share nothing.
  static std::unique_ptr<Filestore> MakeStore() {
    const std::string root =
        std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Result<std::unique_ptr<Filestore>> store =
        NewIPFSFilestore(NewIpfsClient(daemon_->address(), kDeadline), root);
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // successful result. Callers then see null and must check for it.
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  static TempDir* repo_;
  static DevDaemon* daemon_;
  static std::string* startFailure_;
};

TempDir* FilestoreIpfsTest::repo_ = nullptr;
DevDaemon* FilestoreIpfsTest::daemon_ = nullptr;
std::string* FilestoreIpfsTest::startFailure_ = nullptr;

TEST_F(FilestoreIpfsTest, StartupMakesTheRootFolderOnce) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  Result<bool> root = store->Exists("");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(*root);
  // files/mkdir of an existing folder fails, so a second start-up passes only if it skips it.
  EXPECT_NE(MakeStore(), nullptr);
}

TEST_F(FilestoreIpfsTest, ExistsForAFolderAFileAndMissingNames) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SetText(*store, "folder/file.txt", "x"));

  // A name that goes on below a plain file must give a clean false, not an error, and dots and
  // extra slashes must resolve to the same folder.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"folder", true},   {"folder/file.txt", true}, {"/folder/../folder/", true},
      {"missing", false}, {"folder/missing", false}, {"folder/file.txt/below", false},
  };
  for (const auto& [name, expected] : cases) {
    Result<bool> exists = store->Exists(name);
    ASSERT_TRUE(exists) << name << ": " << exists.error().Message();
    EXPECT_EQ(*exists, expected) << name;
  }
}

TEST_F(FilestoreIpfsTest, LargeFileRoundTripsByteForByte) {
  constexpr size_t kSize = 64 * 1024 * 1024;
  constexpr uint64_t kSeed = 42;
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  File written{"big.bin", "", std::make_unique<PatternReader>(kSeed, kSize)};
  Status set = store->Set(written);
  ASSERT_TRUE(set) << set.error().Message();

  Result<std::unique_ptr<File>> file = store->Get("big.bin");
  ASSERT_TRUE(file) << file.error().Message();
  // A second reader with the same seed replays the written bytes, so the test never holds the full
  // 64 MiB itself.
  PatternReader expected(kSeed, kSize);
  std::vector<char> got(256 * 1024);
  std::vector<char> want(got.size());
  size_t total = 0;
  while (true) {
    Result<size_t> n = (*file)->Contents->Read(got);
    if (!n) {
      ASSERT_TRUE(n.error().Is(ErrEOF())) << n.error().Message();
      break;
    }
    // Checked before the comparison, because beyond kSize the expected reader has no bytes left to
    // compare with.
    ASSERT_LE(total + *n, kSize);
    ASSERT_EQ(expected.Read(std::span(want.data(), *n)).value_or(0), *n);
    ASSERT_EQ(std::memcmp(got.data(), want.data(), *n), 0) << "first difference near " << total;
    total += *n;
  }
  // The loop also ends cleanly on a file cut short, so only this check catches missing bytes at
  // the end.
  EXPECT_EQ(total, kSize);
}

TEST_F(FilestoreIpfsTest, ShorterRewriteLeavesNoOldTail) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SetText(*store, "page.html", "a much longer first version"));
  // The 5 new bytes replace 27 old ones; without truncation the file would read "shorth longer
  // first version".
  ASSERT_TRUE(SetText(*store, "page.html", "short"));
  Result<std::string> text = GetText(*store, "page.html");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "short");
}

TEST_F(FilestoreIpfsTest, DeleteRemovesTheFile) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SetText(*store, "gone.txt", "bye"));
  Result<std::unique_ptr<File>> file = store->Get("gone.txt");
  ASSERT_TRUE(file) << file.error().Message();

  Status deleted = store->Delete(**file);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  Result<bool> exists = store->Exists("gone.txt");
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_FALSE(*exists);
  Result<std::unique_ptr<File>> again = store->Get("gone.txt");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrFileNotFound()));
}

TEST_F(FilestoreIpfsTest, GetOfAFolderFailsAtTheFirstRead) {
  std::unique_ptr<Filestore> store = MakeStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(SetText(*store, "dir/inside.txt", "x"));
  Result<std::unique_ptr<File>> file = store->Get("dir");
  ASSERT_TRUE(file) << file.error().Message();

  std::array<char, 16> buffer;
  Result<size_t> read = (*file)->Contents->Read(buffer);
  ASSERT_FALSE(read);
  // The path contains the test's own name through MakeStore, so renaming the test means changing
  // this text too.
  EXPECT_EQ(read.error().Message(),
            "files/read: /GetOfAFolderFailsAtTheFirstRead/dir was not a file or raw bytes");
}

// This test stops and restarts its own daemon, so it does not share the suite's.
TEST(FilestoreIpfsRestartTest, ExistsFailsWhileTheDaemonIsDownAndRecovers) {
  TempDir repo;
  // Declared after repo, so it is destroyed first and the daemon stops before its folder is
  // removed.
  DevDaemon daemon(repo.path() + "/repo");
  Status started = daemon.Start();
  ASSERT_TRUE(started) << started.error().Message();
  Result<std::unique_ptr<Filestore>> store =
      NewIPFSFilestore(NewIpfsClient(daemon.address(), kDeadline), "/restart");
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE(SetText(**store, "kept.txt", "still here"));

  daemon.Stop();
  Result<bool> down = (*store)->Exists("kept.txt");
  ASSERT_FALSE(down);
  // An unreachable daemon must be an error and not a false, which would claim that the file is
  // missing.
  EXPECT_TRUE(IsFailedFileExistsCheck(down.error()));
  EXPECT_THAT(down.error().Message(),
              StartsWith("Failed to determine whether file exists: POST http://" +
                         daemon.address() + "/api/v0/files/stat?arg=%2Frestart%2Fkept.txt: "));
  ASSERT_TRUE(down.error().Cause());
  EXPECT_THAT(down.error().Cause()->Message(), StartsWith("POST http://"));

  started = daemon.Start();
  ASSERT_TRUE(started) << started.error().Message();
  // The same store object is used again, so it has to recover without a new client.
  Result<bool> back = (*store)->Exists("kept.txt");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back);
  // The restart reuses the repository folder, so the text must have survived the stop.
  Result<std::string> text = GetText(**store, "kept.txt");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "still here");
}

}  // namespace
}  // namespace mfs
