// The daemon's tree: how a client path names a path of the daemon, the calls every room makes, and
// stats and reads.
#include "filetree/daemon_tree.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filestore/daemon_dialect.h"
#include "filetree/names.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs {
namespace daemon {

using tree::PathError;

IpfsFileTree::IpfsFileTree(std::shared_ptr<IpfsClient> ipfs, std::string rootDir,
                           const DaemonDialect& dialect, std::shared_ptr<GroupCommit> commits)
    : ipfs_(std::move(ipfs)),
      root_(NormalizePath("/", rootDir)),
      dialect_(dialect),
      commits_(dialect.writeFlushDeferrable ? std::move(commits) : nullptr) {
  if (root_ == "/") {
    root_.clear();
  }
}

std::string IpfsFileTree::StorePath(const std::string& path) const {
  const std::string normal = NormalizePath("/", path);
  if (normal == "/") {
    return root_.empty() ? "/" : root_;
  }
  return root_ + normal;
}

Status IpfsFileTree::Run(std::string_view command, const std::string& path, QueryPairs options) {
  options.emplace_back("arg", StorePath(path));
  if (Status done = ipfs_->Run(command, std::move(options)); !done) {
    return Fail(StoreError(path, done.error()));
  }
  return {};
}

Status IpfsFileTree::Change(std::string_view command, const std::string& path, QueryPairs options) {
  LeaveUnflushed(options);
  return Changing([&] { return Run(command, path, std::move(options)); });
}

Status IpfsFileTree::Removal(const std::string& path, QueryPairs options) {
  return Changing([&] { return Run("files/rm", path, std::move(options)); });
}

void IpfsFileTree::LeaveUnflushed(QueryPairs& query) const {
  if (Grouped()) {
    query.emplace_back("flush", "false");
  }
}

Result<nlohmann::json> IpfsFileTree::CallForObject(std::string_view command,
                                                   const std::string& path, QueryPairs options) {
  options.emplace_back("arg", StorePath(path));
  Result<std::string> body = ipfs_->Call(command, std::move(options));
  if (!body) {
    return Fail(StoreError(path, body.error()));
  }
  return ParseObject(command, *body);
}

// A path below a file is missing to a stat, as js-ipfs has it, though Kubo says its parent is
// not a folder; Kubo's plain "does not exist" then means that it walked only folders.
bool IpfsFileTree::IsStaging(const std::string& path) {
  const std::optional<tree::Leftover> staged = tree::LeftoverOf(path);
  return staged && !staged->ready;
}

Result<Entry> IpfsFileTree::Stat(const std::string& path) {
  Result<nlohmann::json> answer = CallForObject("files/stat", path, {});
  if (!answer) {
    if (answer.error().Is(ErrNotAFolder())) {
      return Fail(PathError(path, ErrNoSuchFile()));
    }
    if (dialect_.keepsLinks && answer.error().Is(ErrNoSuchFile())) {
      return Fail(Error::Typed(kMissingAmongFoldersType, answer.error().Message(), answer.error()));
    }
    return Fail(answer.error());
  }
  const auto type = answer->find("Type");
  const bool folder = type != answer->end() && *type == "directory";
  const bool link = !folder && dialect_.keepsLinks && IsLinkMode(*answer);
  Entry entry = EntryOf(path == "/" ? "" : tree::BaseName(path), *answer,
                        folder ? EntryKind::kFolder
                        : link ? EntryKind::kLink
                               : EntryKind::kFile,
                        dialect_);
  if (link) {
    Result<std::string> target = TargetOf(path, entry);
    if (!target) {
      return Fail(target.error());
    }
    entry.Target = std::move(*target);
  }
  return entry;
}

// The link's text, which `cat` of its node gives.
Result<std::string> IpfsFileTree::TargetOf(const std::string& path, const Entry& link) {
  if (link.Size > kMaxTargetBytes || link.Hash.empty()) {
    return Fail(PathError(path, Error("the link's target is too long or unnamed")));
  }
  Result<std::string> text = ipfs_->Call("cat", {{"arg", "/ipfs/" + link.Hash}});
  if (!text) {
    return Fail(StoreError(path, text.error()));
  }
  return text;
}

Result<std::unique_ptr<ReadCloser>> IpfsFileTree::Read(const std::string& path, uint64_t offset,
                                                       std::optional<uint64_t> count) {
  QueryPairs query = {{"arg", StorePath(path)}, {"offset", std::to_string(offset)}};
  if (count) {
    query.emplace_back("count", std::to_string(*count));
  }
  Result<std::unique_ptr<ReadCloser>> stream = ipfs_->Stream("files/read", std::move(query));
  if (!stream) {
    Error error = StoreError(path, stream.error());
    if (error.Is(ErrPastTheEnd())) {
      return std::make_unique<EmptyReader>();
    }
    if (error.Is(ErrNoSuchFile())) {
      return Fail(BelowAFileOr(path, error));
    }
    return Fail(error);
  }
  return stream;
}

// js-ipfs calls a path below a file missing, where Kubo and a file system say that its parent
// is not a folder.
Error IpfsFileTree::BelowAFileOr(const std::string& path, const Error& missing) {
  if (Result<Entry> parent = Stat(tree::ParentOf(path)); parent && !parent->IsFolder()) {
    return PathError(path, ErrNotAFolder());
  }
  return missing;
}

}  // namespace daemon

std::unique_ptr<FileTree> NewIpfsFileTree(std::shared_ptr<IpfsClient> ipfs, std::string rootDir,
                                          const DaemonDialect& dialect,
                                          std::shared_ptr<GroupCommit> commits) {
  return WithNameRule(std::make_unique<daemon::IpfsFileTree>(std::move(ipfs), std::move(rootDir),
                                                             dialect, std::move(commits)),
                      dialect);
}

// One flush of the root folder writes every changed folder below it, and the folders above it up
// to MFS's own root, to the daemon's repository.
std::shared_ptr<GroupCommit> NewDaemonGroupCommit(std::shared_ptr<IpfsClient> ipfs,
                                                  std::string rootDir, const DaemonDialect& dialect,
                                                  std::chrono::milliseconds within) {
  if (!dialect.writeFlushDeferrable) {
    return nullptr;
  }
  auto commits = std::make_shared<GroupCommit>(
      // Seldom, and from the group's thread as much as from sessions': the connection goes with
      // the call, so that no thread holds one between flushes.
      [ipfs = std::move(ipfs), root = NormalizePath("/", rootDir)] {
        Status flushed = ipfs->Run("files/flush", {{"arg", root}});
        IpfsClient::ForgetThreadConnections();
        return flushed;
      },
      within);
  commits->AdoptLeftUnflushed();
  return commits;
}

}  // namespace mfs
