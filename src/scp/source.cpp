// The source (`scp -f NAME...`): files, and folders with -r, go to the client as the store
// streams them; a name that cannot be sent is reported and the next one goes on.
#include <algorithm>
#include <array>
#include <cstdio>

#include "base/log.h"
#include "filetree/links.h"
#include "filetree/permissions.h"
#include "filetree/rules.h"
#include "scp/exchange.h"
#include "sftp/server.h"

namespace mfs::scp {
namespace {

std::string OctalMode(uint32_t mode) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%04o", mode & 07777);
  return text.data();
}

std::string ChildOf(const std::string& folder, const std::string& name) {
  return folder + (folder == "/" ? "" : "/") + name;
}

class Source {
 public:
  explicit Source(Exchange& exchange) : x_(exchange) {}

  Status Run() {
    // The client opens with an answer of its own.
    auto ready = x_.AwaitAnswer();
    if (!ready || !*ready) {
      return ready ? Status() : Status(Fail(ready.error()));
    }
    for (const std::string& name : x_.options.names) {
      auto path = sftp::TreePath(name);
      Status sent = path ? SendEntry(*path, name, true) : x_.Warn(path.error().Message());
      if (!sent) {
        return sent;
      }
    }
    return {};
  }

 private:
  // A link is sent as what it names, under its own name, as scp does; inside a folder only a
  // link to a file, so that a link to a folder above it sends no endless tree.
  Status SendEntry(const std::string& path, const std::string& shown, bool named) {
    auto entry = x_.tree.Stat(path);
    if (entry && entry->IsLink()) {
      const std::string name = entry->Name;
      auto target = ResolveLinks(x_.tree, path, /*followLast=*/true);
      entry = target ? x_.tree.Stat(*target) : Result<Entry>(Fail(target.error()));
      if (entry && entry->IsFolder() && !named) {
        return {};
      }
      if (entry) {
        entry->Name = name;
      }
    }
    if (!entry) {
      return x_.Warn(FailureLine(shown, entry.error()));
    }
    if (path == "/" || (entry->IsFolder() && !x_.options.recursive)) {
      return x_.Warn(shown + ": not a regular file");
    }
    if (x_.options.preserve) {
      const std::string mtime = std::to_string(entry->Mtime.value_or(0));
      if (auto written = x_.stream.Write("T" + mtime + " 0 " + mtime + " 0\n"); !written) {
        return written;
      }
      auto answer = x_.AwaitAnswer();
      if (!answer || !*answer) {
        return answer ? Status() : Status(Fail(answer.error()));
      }
    }
    return entry->IsFolder() ? SendFolder(path, shown, *entry) : SendFile(path, shown, *entry);
  }

  Status SendFolder(const std::string& path, const std::string& shown, const Entry& entry) {
    if (!tree::OwnerMay(entry.Mode, tree::Access::kRead)) {
      return x_.Warn(path + ": Permission denied");
    }
    auto entries = x_.tree.List(path);
    if (!entries) {
      return x_.Warn(entries.error().Message());
    }
    if (auto written = x_.stream.Write("D" + OctalMode(entry.Mode) + " 0 " + entry.Name + "\n");
        !written) {
      return written;
    }
    auto answer = x_.AwaitAnswer();
    if (!answer || !*answer) {
      return answer ? Status() : Status(Fail(answer.error()));
    }
    for (const Entry& child : *entries) {
      if (auto sent = SendEntry(ChildOf(path, child.Name), ChildOf(shown, child.Name), false);
          !sent) {
        return sent;
      }
    }
    if (auto written = x_.stream.Write("E\n"); !written) {
      return written;
    }
    auto ended = x_.AwaitAnswer();
    return ended ? Status() : Status(Fail(ended.error()));
  }

  // The size announced is the size stat gave; a file that shrank meanwhile is made up with
  // zeros and reported as failed, as scp does, so that the stream stays in step.
  Status SendFile(const std::string& path, const std::string& shown, const Entry& entry) {
    if (!tree::OwnerMay(entry.Mode, tree::Access::kRead)) {
      return x_.Warn(path + ": Permission denied");
    }
    auto reader = x_.tree.Read(path, 0, std::nullopt);
    if (!reader) {
      return x_.Warn(reader.error().Message());
    }
    if (auto written = x_.stream.Write("C" + OctalMode(entry.Mode) + " " +
                                       std::to_string(entry.Size) + " " + entry.Name + "\n");
        !written) {
      return written;
    }
    auto answer = x_.AwaitAnswer();
    if (!answer || !*answer) {
      return answer ? Status() : Status(Fail(answer.error()));
    }
    std::optional<Error> failure;
    std::string buffer(kChunkBytes, '\0');  // on the heap: the thread's stack is small
    for (uint64_t left = entry.Size; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      size_t got = 0;
      if (!failure) {
        auto n = (*reader)->Read(std::span(buffer.data(), want));
        if (!n) {
          failure = n.error().Is(ErrEOF()) ? Error(path + ": the file shrank while it was sent")
                                           : n.error();
        } else {
          got = *n;
        }
      }
      if (failure) {
        std::fill_n(buffer.data(), want, '\0');
        got = want;
      }
      if (auto written = x_.stream.Write(std::string_view(buffer.data(), got)); !written) {
        return written;
      }
      left -= got;
    }
    (void)(*reader)->Close();
    Status ended = failure ? x_.Warn(shown + ": " + failure->Message()) : x_.Acknowledge();
    if (!ended) {
      return ended;
    }
    if (!failure) {
      Log("scp: sent " + path + " (" + std::to_string(entry.Size) + " bytes)");
    }
    auto received = x_.AwaitAnswer();
    return received ? Status() : Status(Fail(received.error()));
  }

  Exchange& x_;
};

}  // namespace

Status RunSource(Exchange& exchange) {
  return Source(exchange).Run();
}

}  // namespace mfs::scp
