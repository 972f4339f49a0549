// The file tree in the daemon's MFS below the root folder. Every client path is normalised again
// and prefixed with the root folder, so that no call names anything outside it. Its rooms: the
// daemon's answers read as entries and errors (daemon_answers), stats and reads (daemon_tree),
// listings (daemon_listing), changes of entries (daemon_changes), symbolic links (daemon_links),
// and writes of bytes (daemon_writes).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filestore/ipfsclient.h"
#include "filetree/filetree.h"
#include "filetree/group_commit.h"

namespace mfs {

struct DaemonDialect;

namespace daemon {

// Reading at or past the end of a file, which js-ipfs refuses while a file system gives nothing.
const Error& ErrPastTheEnd();

// The daemon's error for a call on `path` as one of the tree's kinds, when it stands for one;
// otherwise the daemon's error itself, a failure of the store.
Error StoreError(const std::string& path, const Error& error);

// A link's target is text of at most this many bytes, as a file system's PATH_MAX - 1.
constexpr uint64_t kMaxTargetBytes = 4095;

// Whether files/stat's answer carries the mode of a symbolic link.
bool IsLinkMode(const nlohmann::json& answer);
// An entry named `name` from a files/stat answer or a files/ls item.
Entry EntryOf(std::string name, const nlohmann::json& answer, EntryKind kind,
              const DaemonDialect& dialect);
Result<nlohmann::json> ParseObject(std::string_view command, const std::string& body);

class EmptyReader final : public ReadCloser {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail(ErrEOF()); }
  Status Close() override { return {}; }
};

class IpfsFileTree final : public FileTree {
 public:
  // With `commits`, a daemon that can leave its changes unflushed leaves them to that group;
  // without, every change is flushed by its own call (or by the move that follows it).
  IpfsFileTree(std::shared_ptr<IpfsClient> ipfs, std::string rootDir, const DaemonDialect& dialect,
               std::shared_ptr<GroupCommit> commits = nullptr);

  Result<Entry> Stat(const std::string& path) override;
  Result<std::vector<Entry>> List(const std::string& path) override;
  Status MakeFolder(const std::string& path, bool parents) override;
  Status Move(const std::string& from, const std::string& to) override;
  bool MoveReplacesInOneStep(const std::string& path) override;
  Status Copy(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path, bool recursive) override;
  Status Touch(const std::string& path, int64_t mtime) override;
  Result<std::string> TouchForNode(const std::string& path, int64_t mtime) override;
  Status Chmod(const std::string& path, uint32_t mode) override;
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override;
  Status MakeLink(const std::string& path, const std::string& target) override;
  Status Create(const std::string& path) override;
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override;
  Result<std::optional<std::string>> WriteStamped(const std::string& path, std::string_view bytes,
                                                  int64_t mtime) override;
  Result<std::string> Store(const std::string& path, Reader& contents) override;
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override;
  Status MakePipe(const std::string& path) override;
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override;

 private:
  std::string StorePath(const std::string& path) const;
  Status Run(std::string_view command, const std::string& path, QueryPairs options);
  // A call that changes the daemon's MFS: left unflushed for the group where there is one.
  Status Change(std::string_view command, const std::string& path, QueryPairs options);
  // files/rm, which Kubo always flushes itself, made as every change is.
  Status Removal(const std::string& path, QueryPairs options);
  // Makes the change that `call` sends: one at a time with the group's flush.
  template <class Call>
  auto Changing(Call&& call) -> std::invoke_result_t<Call> {
    return commits_ ? commits_->Changing(std::forward<Call>(call)) : call();
  }
  // Whether the group flushes the changes, so that no call flushes its own.
  bool Grouped() const { return commits_ != nullptr; }
  // The flush option of a change: none where the daemon flushes it itself.
  void LeaveUnflushed(QueryPairs& query) const;
  Result<nlohmann::json> CallForObject(std::string_view command, const std::string& path,
                                       QueryPairs options);
  Error BelowAFileOr(const std::string& path, const Error& missing);
  Result<std::string> TargetOf(const std::string& path, const Entry& link);

  Status FillModes(const std::string& folder, std::vector<Entry>& entries);
  Result<std::vector<Entry>> ListFolder(const std::string& path);
  Result<std::vector<Entry>> ListNode(const std::string& path);
  Status ReadTargets(const std::string& folder, std::vector<Entry>& entries);

  Status Transfer(std::string_view command, const std::string& from, const std::string& to,
                  bool keepSource);
  Status ClearTarget(std::string_view command, const std::string& from, const std::string& to);
  Status ClearForStaged(const std::string& from, const std::string& to);
  Status FlushMetadata(const std::string& path);
  // The flush's own answer: the flushed node's identifier, or "" where the daemon gives none.
  Result<std::string> FlushMetadataForNode(const std::string& path);
  // A save's copy on its way, not yet marked whole (filetree/saves.h).
  static bool IsStaging(const std::string& path);
  Status CopyLink(const Entry& link, const std::string& from, const std::string& to);

  Status PlaceStored(const std::string& id, const std::string& path, const WriteOptions& options);
  void Unpin(const std::string& id);
  Status WriteAfterPrefix(const std::string& path, Reader& contents, const WriteOptions& options);
  Result<bool> KeepsBytesInItsNode(const std::string& path);
  Status WriteIntoCopy(const std::string& path, Reader& contents, const WriteOptions& options);
  Status WriteOverStagedCopy(const std::string& path, ReadCloser& kept, Reader& contents,
                             const WriteOptions& options);

  std::shared_ptr<IpfsClient> ipfs_;
  std::string root_;  // "" for the daemon's own root
  const DaemonDialect& dialect_;
  std::shared_ptr<GroupCommit> commits_;  // null where each change flushes itself
};

}  // namespace daemon
}  // namespace mfs
