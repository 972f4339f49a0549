// The sink (`scp -t TARGET`): the client sends files, and folders with -r; each file is staged
// beside its name and moved over it only once every byte and the client's closing answer came.
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "filetree/permissions.h"
#include "filetree/rules.h"
#include "scp/exchange.h"
#include "sftp/server.h"

namespace mfs::scp {
namespace {

// The mode the sink gives a new file without -p, as scp does under the usual umask.
constexpr uint32_t kUmask = 022;

// "MODE SIZE NAME" of a C or D line, after its letter.
struct Header {
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string name;
};

template <class Number>
std::optional<Number> NumberAt(std::string_view& text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() ||
      *end != ' ') {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  return value;
}

Result<Header> ParseHeader(std::string_view text) {
  Header header;
  const auto mode = NumberAt<uint32_t>(text, 8);
  const auto size = mode ? NumberAt<uint64_t>(text, 10) : std::nullopt;
  if (!mode || !size) {
    return Fail(Error::Wrap("a file line without mode and size", ErrProtocol()));
  }
  // One name below the folder at hand: nothing that climbs or names a path, and no NUL byte,
  // which no file system's name holds.
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos ||
      text.contains('\0')) {
    return Fail(Error::Wrap("unexpected filename: " + Quote(text), ErrProtocol()));
  }
  header.mode = *mode & 07777;
  header.size = *size;
  header.name = std::string(text);
  return header;
}

// "MTIME 0 ATIME 0" of a T line: the modification time.
Result<int64_t> ParseTimes(std::string_view text) {
  int64_t mtime = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mtime);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() ||
      *end != ' ') {
    return Fail(Error::Wrap("a time line without times", ErrProtocol()));
  }
  return mtime;
}

class Sink {
 public:
  explicit Sink(Exchange& exchange) : x_(exchange) {}

  Status Run() {
    const std::string& name = x_.options.names.front();
    auto target = sftp::TreePath(name);
    if (!target) {
      return x_.Warn(target.error().Message());
    }
    target_ = *target;
    auto entry = x_.tree.Stat(target_);
    targetIsFolder_ = entry && entry->IsFolder();
    if (x_.options.targetIsFolder && !targetIsFolder_) {
      return x_.Warn(name + ": Not a directory");
    }
    if (auto started = x_.Acknowledge(); !started) {
      return started;
    }
    for (;;) {
      auto letter = x_.incoming.Byte();
      if (!letter) {
        // The end of the client's input ends the exchange, unless inside a folder.
        return letter.error().Is(ErrEOF()) && folders_.empty() ? Status() : Fail(letter.error());
      }
      auto line = x_.incoming.Line();
      if (!line) {
        return Fail(line.error());
      }
      if (auto done = Dispatch(*letter, *line); !done) {
        return done;
      }
    }
  }

 private:
  Status Dispatch(char letter, const std::string& line) {
    switch (letter) {
      case 'C':
        return ReceiveFile(line);
      case 'D':
        return EnterFolder(line);
      case 'E':
        return LeaveFolder();
      case 'T':
        return NoteTimes(line);
      case '\1':
        x_.failed = true;
        Log("scp: the client warns: " + line);
        return {};
      case '\2':
        return Fail(Error("the client gave up: " + line));
      default:
        return Fail(
            Error::Wrap("unexpected line " + Quote(std::string(1, letter) + line), ErrProtocol()));
    }
  }

  // Where an entry of that name goes: into the folder at hand, or, at the top, into the target
  // folder or onto the target itself.
  std::string PathOf(const std::string& name) const {
    if (!folders_.empty()) {
      return folders_.back() + (folders_.back() == "/" ? "" : "/") + name;
    }
    if (targetIsFolder_) {
      return target_ + (target_ == "/" ? "" : "/") + name;
    }
    return target_;
  }

  Status NoteTimes(const std::string& line) {
    if (!x_.options.preserve) {
      return Fail(Error::Wrap("times sent without -p", ErrProtocol()));
    }
    auto mtime = ParseTimes(line);
    if (!mtime) {
      return Fail(mtime.error());
    }
    mtime_ = *mtime;
    return x_.Acknowledge();
  }

  Status EnterFolder(const std::string& line) {
    auto header = ParseHeader(line);
    if (!header) {
      return Fail(header.error());
    }
    const std::optional<int64_t> mtime = std::exchange(mtime_, std::nullopt);
    if (!x_.options.recursive) {
      return Fail(Error::Wrap("received a folder without -r", ErrProtocol()));
    }
    const std::string path = PathOf(header->name);
    auto existing = x_.tree.Stat(path);
    if (existing && !existing->IsFolder()) {
      return x_.Warn(path + ": Not a directory");
    }
    if (!existing) {
      if (auto made = x_.tree.MakeFolder(path, false); !made) {
        return x_.Warn(made.error().Message());
      }
    }
    if (x_.options.preserve) {
      (void)x_.tree.Chmod(path, header->mode & 0777);
    }
    folders_.push_back(path);
    folderTimes_.push_back(mtime);
    return x_.Acknowledge();
  }

  Status LeaveFolder() {
    if (folders_.empty()) {
      return Fail(Error::Wrap("a folder's end outside any folder", ErrProtocol()));
    }
    if (folderTimes_.back()) {
      (void)x_.tree.Touch(folders_.back(), *folderTimes_.back());
    }
    folders_.pop_back();
    folderTimes_.pop_back();
    return x_.Acknowledge();
  }

  Status ReceiveFile(const std::string& line) {
    auto header = ParseHeader(line);
    if (!header) {
      return Fail(header.error());
    }
    const std::optional<int64_t> mtime = std::exchange(mtime_, std::nullopt);
    const std::string path = PathOf(header->name);
    // The save's plan holds what is there now, and so serves the checks too.
    auto plan = tree::PlanSave(x_.tree, path);
    if (!plan) {
      return x_.Warn(FailureLine(path, plan.error()));
    }
    const bool existed = plan->oldMode.has_value();
    if (existed && !tree::OwnerMay(*plan->oldMode, tree::Access::kWrite)) {
      return x_.Warn(path + ": Permission denied");
    }
    auto parent = x_.tree.Stat(tree::ParentOf(plan->path));
    if (!parent || !parent->IsFolder()) {
      return x_.Warn(path + ": No such file or directory");
    }
    if (!existed && !tree::OwnerMay(parent->Mode, tree::Access::kWrite)) {
      return x_.Warn(path + ": Permission denied");  // a new name needs the folder's w bit
    }
    // The sent time goes with the bytes, so that the file is stamped once, with it.
    auto upload = tree::StartSave(x_.tree, std::move(*plan), WriteOptions{.mtime = mtime});
    if (!upload) {
      return x_.Warn(FailureLine(path, upload.error()));
    }
    if (auto ready = x_.Acknowledge(); !ready) {
      return ready;
    }
    std::optional<Error> failure;
    for (uint64_t left = header->size; left > 0;) {
      auto some = x_.incoming.Some(left);
      if (!some) {
        return Fail(some.error());  // The upload goes with its owner: the old file stays.
      }
      left -= some->size();
      if (!failure) {
        if (auto written = (*upload)->Write(*some); !written) {
          failure = written.error();
        }
      }
    }
    auto answer = x_.AwaitAnswer();
    if (!answer) {
      return Fail(answer.error());
    }
    if (!*answer) {
      (*upload)->Abort();  // The client could not read its file: the old one stays.
      return x_.Acknowledge();
    }
    if (!failure) {
      if (auto finished = (*upload)->Finish(std::nullopt); !finished) {
        failure = finished.error();
      }
    }
    if (failure) {
      (*upload)->Abort();
      return x_.Warn(path + ": " + failure->Message());
    }
    if (auto applied = ApplyMode(path, *header, existed); !applied) {
      return x_.Warn(path + ": " + applied.error().Message());
    }
    Log("scp: received " + path + " (" + std::to_string(header->size) + " bytes)");
    return x_.Acknowledge();
  }

  // With -p the sent mode; without, a new file takes the sent mode under the umask. Both daemons
  // keep a file's time when its mode changes, so the time the upload stamped stays.
  Status ApplyMode(const std::string& path, const Header& header, bool existed) {
    const uint32_t mode = x_.options.preserve ? header.mode & 0777 : header.mode & 0777 & ~kUmask;
    if ((x_.options.preserve || !existed) && mode != kFileMode) {
      return x_.tree.Chmod(path, mode);
    }
    return {};
  }

  Exchange& x_;
  std::string target_;
  bool targetIsFolder_ = false;
  std::vector<std::string> folders_;
  std::vector<std::optional<int64_t>> folderTimes_;
  std::optional<int64_t> mtime_;
};

}  // namespace

Status RunSink(Exchange& exchange) {
  return Sink(exchange).Run();
}

}  // namespace mfs::scp
