// Set and Get of one large file through the store against an IPFS daemon, beside the same
// transfers done by the curl program, with throughput and peak resident memory.
// Usage: filestore_stream_bench --api HOST:PORT [--mib N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "filestore/filestore.h"

// Measure warms the daemon up, then gathers one row per transfer and round, reduces them to median
// rows, and Run prints the table. Store transfers run inside this process and are timed here,
// while curl runs as a child wrapped in the time program, which reports memory through a temporary
// file. Both sides draw their contents from the same repeated-block generator. Gets and reads
// depend on the Set or write of the same name having finished first. Failures travel upward as
// Result values and become exit status 1.
extern char** environ;

namespace mfs {
namespace {

constexpr std::string_view kRoot = "/bench";
// An odd count lets Median pick a true middle row.
constexpr int kRounds = 3;

// The contents: a block of pseudo-random bytes repeated. Its length is odd, so no two of the
// daemon's 256 KiB chunks are alike and nothing is deduplicated.
class RepeatingReader final : public Reader {
 public:
  // Keeps a reference to the block, so the block must outlive the reader; it must also be
  // non-empty, since Read takes the offset modulo its size.
  RepeatingReader(const std::vector<char>& block, size_t size) : block_(block), size_(size) {}

  Result<size_t> Read(std::span<char> buffer) override {
    if (offset_ == size_) {
      return Fail(ErrEOF());
    }
    const size_t at = offset_ % block_.size();
    // Stops at whichever ends first: the buffer, the contents or the block. With a block of
    // 1052675 bytes, offset 1048576 and a 256 KiB buffer, one call returns just the 4099 bytes
    // left in the block; the next starts at the block's beginning.
    const size_t n = std::min({buffer.size(), size_ - offset_, block_.size() - at});
    std::memcpy(buffer.data(), block_.data() + at, n);
    offset_ += n;
    return n;
  }

 private:
  const std::vector<char>& block_;
  size_t size_;
  size_t offset_ = 0;
};

// Each transfer gets a block of its own: contents the daemon already holds would cost it less.
std::vector<char> MakeBlock(uint64_t seed) {
  std::vector<char> block(1024 * 1024 + 4099);
  // The xorshift steps below would stay at zero forever if they started there; the seeds used in
  // Measure all give a non-zero state.
  uint64_t state = 0x2545F4914F6CDD1Dull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (char& byte : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 24);
  }
  return block;
}

struct Row {
  std::string what;
  double seconds = 0;
  // This process's peak in store rows, the child's in curl rows.
  long peakRssKiB = 0;
  std::string note;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A high-water mark for the whole process, in KiB on Linux. It never falls, so a later row also
// carries the peaks of earlier transfers.
long OwnPeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

Result<Row> StoreSet(Filestore& store, const std::string& name, const std::vector<char>& block,
                     size_t size) {
  File file{name, "", std::make_unique<RepeatingReader>(block, size)};
  // The block already exists here, but the reader's copying out of it happens inside Set and is
  // timed.
  const auto start = std::chrono::steady_clock::now();
  if (Status set = store.Set(file); !set) {
    return Fail(set.error());
  }
  return Row{"store Set", Seconds(start), OwnPeakRssKiB(), ""};
}

Result<Row> StoreGet(Filestore& store, const std::string& name, size_t size) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<File>> file = store.Get(name);
  if (!file) {
    return Fail(file.error());
  }
  std::vector<char> buffer(256 * 1024);
  size_t total = 0;
  while (true) {
    Result<size_t> n = (*file)->Contents->Read(buffer);
    if (!n) {
      // End of file arrives as an error value, so it has to be told apart from a real failure.
      if (!n.error().Is(ErrEOF())) {
        return Fail(n.error());
      }
      break;
    }
    total += *n;
  }
  // A stream that ends early would otherwise count as a fast transfer.
  if (total != size) {
    return Fail("store Get read " + std::to_string(total) + " bytes, not " + std::to_string(size));
  }
  return Row{"store Get", Seconds(start), OwnPeakRssKiB(), ""};
}

// Runs curl under GNU time, which reports curl's own peak resident memory (a child's ru_maxrss
// seen from here would include this process's memory from before the exec).
Result<Row> RunCurl(std::string what, std::vector<std::string> curlArgs) {
  std::string report =
      (std::filesystem::temp_directory_path() / "mfs-store-bench-time.XXXXXX").string();
  // mkstemp writes the chosen name over the X's in place, so report must not be copied into args
  // before this call.
  const int reportFd = mkstemp(report.data());
  if (reportFd < 0) {
    return Fail(Error::FromErrno("mkstemp", errno));
  }
  ::close(reportFd);
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", report, "curl"};
  args.insert(args.end(), curlArgs.begin(), curlArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, which must not grow or change until the spawn.
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawn does not search PATH, hence the absolute program name, and it returns its error
  // number instead of setting errno.
  if (const int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    std::filesystem::remove(report);
    return Fail(Error::FromErrno("spawn /usr/bin/time curl", rc));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) {
    return Fail(Error::FromErrno("wait for curl", errno));
  }
  // Taken before the report is read, so that work is not counted; starting time and curl is.
  const double seconds = Seconds(start);
  long peakKiB = 0;
  if (FILE* file = std::fopen(report.c_str(), "r")) {
    if (std::fscanf(file, "%ld", &peakKiB) != 1) {
      peakKiB = 0;
    }
    std::fclose(file);
  }
  std::filesystem::remove(report);
  // GNU time passes on curl's exit status. The number in the message is the raw wait status: exit
  // code 22 shows as 5632.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(what + ": curl failed with status " + std::to_string(status));
  }
  return Row{std::move(what), seconds, peakKiB, ""};
}

// The same contents as a file on disk (in the page cache once written), for curl to send.
Result<std::string> WriteContentsFile(const std::vector<char>& block, size_t size) {
  std::string path = (std::filesystem::temp_directory_path() / "mfs-store-bench.XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    return Fail(Error::FromErrno("mkstemp", errno));
  }
  RepeatingReader reader(block, size);
  std::vector<char> buffer(1024 * 1024);
  Status written;
  while (written) {
    Result<size_t> n = reader.Read(buffer);
    if (!n) {
      // The reader's one error is end of file, so leaving here keeps written successful.
      break;
    }
    if (::write(fd, buffer.data(), *n) != static_cast<ssize_t>(*n)) {
      written = Fail(Error::FromErrno("write " + path, errno));
    }
  }
  ::close(fd);
  if (!written) {
    std::filesystem::remove(path);
    return Fail(written.error());
  }
  return path;
}

void PrintTable(const std::vector<Row>& rows, size_t mib) {
  std::printf("median of %d rounds each\n", kRounds);
  std::printf("%-12s %6s %9s %9s %14s\n", "transfer", "MiB", "seconds", "MiB/s", "peak RSS MiB");
  for (const Row& row : rows) {
    std::printf("%-12s %6zu %9.2f %9.1f %14.1f  %s\n", row.what.c_str(), mib, row.seconds,
                static_cast<double>(mib) / row.seconds,
                static_cast<double>(row.peakRssKiB) / 1024.0, row.note.c_str());
  }
}

std::string Percent(double store, double curl) {
  char text[64];
  // For equal sizes the throughput ratio is the inverse of the time ratio: 2.0 s for the store
  // against 1.5 s for curl gives 75%.
  std::snprintf(text, sizeof text, "%.0f%% of curl's throughput", 100.0 * curl / store);
  return text;
}

Result<Row> CurlWrite(const std::string& api, const std::string& name,
                      const std::vector<char>& block, size_t size) {
  // Written before RunCurl starts its clock, so preparing the file costs curl no time.
  Result<std::string> path = WriteContentsFile(block, size);
  if (!path) {
    return Fail(path.error());
  }
  Result<Row> row =
      RunCurl("curl write", {"-sS", "--fail", "-o", "/dev/null", "-X", "POST", "-H",
                             "Expect:", "-H", "Content-Disposition: form-data; name=\"files\"",
                             "-F", "file=@" + *path + ";filename=;type=application/octet-stream",
                             "http://" + api + "/api/v0/files/write?arg=%2Fbench-curl%2F" + name +
                                 "&create=true&parents=true&truncate=true"});
  // Removed whether or not curl succeeded.
  std::filesystem::remove(*path);
  return row;
}

Result<Row> CurlRead(const std::string& api, const std::string& name) {
  // The daemon's API accepts POST even for reads.
  return RunCurl("curl read", {"-sS", "--fail", "-o", "/dev/null", "-X", "POST",
                               "http://" + api + "/api/v0/files/read?arg=%2Fbench-curl%2F" + name});
}

// The row of median time among one transfer's rounds, with the highest peak memory of them.
Row Median(std::vector<Row> rounds) {
  long peak = 0;
  for (const Row& row : rounds) {
    peak = std::max(peak, row.peakRssKiB);
  }
  std::ranges::sort(rounds, {}, &Row::seconds);
  // With three rounds this is index 1; rounds must not be empty. The peak set below may come from
  // a different round.
  Row median = rounds[rounds.size() / 2];
  median.peakRssKiB = peak;
  return median;
}

// Store and curl transfers alternate, each with contents of its own; a small round of both
// first warms the daemon up.
Result<std::vector<Row>> Measure(Filestore& store, const std::string& api, size_t size) {
  constexpr size_t kWarmUp = 16 * 1024 * 1024;
  // The braced list runs left to right and completes before the loop body, so each file is written
  // before it is read, and a failure is reported only after all four transfers have been tried.
  for (Result<Row> row :
       {StoreSet(store, "warm.bin", MakeBlock(1), kWarmUp), StoreGet(store, "warm.bin", kWarmUp),
        CurlWrite(api, "warm.bin", MakeBlock(2), kWarmUp), CurlRead(api, "warm.bin")}) {
    if (!row) {
      return Fail(row.error());
    }
  }
  std::vector<std::vector<Row>> kinds(4);
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "big" + std::to_string(round) + ".bin";
    // Rounds use seeds 10 and 11, 12 and 13, 14 and 15, distinct from the warm-up's 1 and 2.
    const uint64_t seed = 10 + 2 * static_cast<uint64_t>(round);
    size_t kind = 0;
    // The order here fixes the indices of kinds: 0 store Set, 1 curl write, 2 store Get, 3 curl
    // read. The notes below pair 0 with 1 and 2 with 3.
    for (Result<Row> row : {StoreSet(store, name, MakeBlock(seed), size),
                            CurlWrite(api, name, MakeBlock(seed + 1), size),
                            StoreGet(store, name, size), CurlRead(api, name)}) {
      if (!row) {
        return Fail(row.error());
      }
      kinds[kind++].push_back(*row);
    }
  }
  std::vector<Row> rows;
  for (std::vector<Row>& rounds : kinds) {
    rows.push_back(Median(std::move(rounds)));
  }
  rows[0].note = Percent(rows[0].seconds, rows[1].seconds);
  rows[2].note = Percent(rows[2].seconds, rows[3].seconds);
  return rows;
}

int Run(const std::string& api, size_t mib) {
  // Must be read before the store does any work, because the peak can only rise.
  const long startRss = OwnPeakRssKiB();
  Result<std::unique_ptr<Filestore>> store =
      NewIPFSFilestore(NewIpfsClient(api, std::chrono::seconds(600)), std::string(kRoot));
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  Result<std::vector<Row>> rows = Measure(**store, api, mib * 1024 * 1024);
  if (!rows) {
    std::fprintf(stderr, "%s\n", rows.error().Message().c_str());
    return 1;
  }
  PrintTable(*rows, mib);
  std::printf(
      "peak RSS of the store process before any transfer: %.1f MiB; "
      "goal for the store rows: under 32 MiB\n",
      static_cast<double>(startRss) / 1024.0);
  return 0;
}

}  // namespace
}  // namespace mfs

int main(int argc, char** argv) {
  std::string api;
  size_t mib = 256;
  // Flags are taken in pairs; an unknown flag, or a last one without a value, is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--api") {
      api = argv[i + 1];
    } else if (flag == "--mib") {
      // Text that is not a number yields 0, which the check below turns into the usage message.
      mib = std::strtoul(argv[i + 1], nullptr, 10);
    }
  }
  if (api.empty() || mib == 0) {
    std::fprintf(stderr, "usage: %s --api HOST:PORT [--mib N]\n", argv[0]);
    return 2;
  }
  return mfs::Run(api, mib);
}
