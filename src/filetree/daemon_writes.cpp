// Bytes into the daemon's files: written in place, stored apart with `add` and placed later, or
// staged beside the file for a daemon that cannot keep a file's first bytes while it cuts the rest.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/log.h"
#include "filestore/daemon_dialect.h"
#include "filetree/daemon_tree.h"
#include "filetree/held_bytes.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs::daemon {

using tree::PathError;

Status IpfsFileTree::Write(const std::string& path, Reader& contents, const WriteOptions& options) {
  if (options.truncate && options.offset > 0 && !dialect_.truncateKeepsPrefix) {
    return WriteAfterPrefix(path, contents, options);
  }
  const bool keepsOldBytes = !options.truncate || options.offset > 0;
  if (keepsOldBytes && !dialect_.writeKeepsBytesOfItsNode) {
    if (Result<bool> inNode = KeepsBytesInItsNode(path); inNode && *inNode) {
      return WriteIntoCopy(path, contents, options);
    }
  }
  const char* create = options.create ? "true" : "false";
  QueryPairs query = {{"arg", StorePath(path)},
                      {"create", create},
                      {"parents", create},
                      {"truncate", options.truncate ? "true" : "false"},
                      {"offset", std::to_string(options.offset)}};
  // A staged copy is flushed by the move that puts it in place, and is only a leftover to remove
  // should the daemon stop before: its bytes need no flush of their own, which would write every
  // folder above it to the daemon's store once more.
  if (Grouped()) {
    LeaveUnflushed(query);
  } else if (dialect_.writeFlushDeferrable && IsStaging(path)) {
    query.emplace_back("flush", "false");
  }
  const auto onFailure = dialect_.brokenWriteOutlivesCall ? IpfsClient::UploadFailure::kEndTheBody
                                                          : IpfsClient::UploadFailure::kBreakOff;
  if (Status written = Changing(
          [&] { return ipfs_->Upload("files/write", std::move(query), &contents, onFailure); });
      !written) {
    const Error error = StoreError(path, written.error());
    // Kubo makes the missing folders first and finds a file in their place "already existing".
    if (error.Is(ErrFileExists())) {
      return Fail(PathError(path, ErrNotAFolder()));
    }
    return Fail(error);
  }
  return {};
}

namespace {

// The node that `add` made: its answer's last line names the root of what was added.
Result<std::string> AddedNode(const std::string& answer) {
  const size_t end = answer.find_last_not_of("\r\n");
  if (end == std::string::npos) {
    return Fail("add: the answer names no content");
  }
  const size_t newline = answer.rfind('\n', end);
  const size_t start = newline == std::string::npos ? 0 : newline + 1;
  Result<nlohmann::json> added = ParseObject("add", answer.substr(start, end + 1 - start));
  if (!added) {
    return Fail(added.error());
  }
  const auto hash = added->find("Hash");
  if (hash == added->end() || !hash->is_string() || hash->get<std::string>().empty()) {
    return Fail("add: the answer names no content: " + Quote(answer));
  }
  return hash->get<std::string>();
}

}  // namespace

// A staged copy's whole bytes and its time go in with one `add` that links the new node at the
// staging name (`to-files`), left unflushed like the group's other changes, in place of a write
// and a touch. Only a staging name comes here: it is new, so the add never meets an entry there,
// and no one reads it before it takes the file's place. The bytes need no pin: Kubo holds its pin
// lock from the add until the node is linked into MFS, and a collection keeps what MFS holds,
// flushed or not. The daemon keeps such a file's bytes in its one node; a later write that keeps
// some of them copies it first, as for any file that `add` made (Write).
Result<std::optional<std::string>> IpfsFileTree::WriteStamped(const std::string& path,
                                                              std::string_view bytes,
                                                              int64_t mtime) {
  if (!Grouped() || !IsStaging(path)) {
    return std::optional<std::string>();
  }
  QueryPairs query = {{"to-files", StorePath(path)},
                      {"mtime", std::to_string(mtime)},
                      {"pin", "false"},
                      {"quieter", "true"}};
  tree::HeldBytes contents{std::string(bytes)};
  Result<std::string> answer = Changing(
      [&] { return ipfs_->UploadForAnswer("add", std::move(query), &contents, "staged"); });
  if (!answer) {
    return Fail(StoreError(path, answer.error()));
  }
  Result<std::string> node = AddedNode(*answer);
  if (!node) {
    return Fail(node.error());
  }
  return std::optional<std::string>(std::move(*node));
}

// The bytes go in with `add`, which makes their blocks without touching MFS. Only bytes of more
// than one block come here (the stamped tree writes smaller ones): a one-block file made by `add`
// keeps its bytes in its root node, and Kubo's files/write at an offset into such a file keeps
// only the new bytes, so each later append or in-place write would first copy it whole
// (WriteIntoCopy). The stored bytes are pinned until they are placed, so that a garbage
// collection meanwhile leaves them.
Result<std::string> IpfsFileTree::Store(const std::string& path, Reader& contents) {
  Result<std::string> answer =
      ipfs_->UploadForAnswer("add", {{"pin", "true"}, {"quieter", "true"}}, &contents);
  if (!answer) {
    return Fail(StoreError(path, answer.error()));
  }
  return AddedNode(*answer);
}

Status IpfsFileTree::Place(const std::string& id, const std::string& path,
                           const WriteOptions& options) {
  Status placed = PlaceStored(id, path, options);
  Unpin(id);
  return placed;
}

// The pin goes once the placed bytes are in the flushed tree, which a collection keeps: a change
// left unflushed is only in the daemon's memory, which a collection does not look at. A pin that
// stays (the flush or the unpin failed) only keeps bytes; it is logged.
void IpfsFileTree::Unpin(const std::string& id) {
  if (commits_) {
    if (Status flushed = commits_->Sync(); !flushed) {
      Log("keeping the pin of /ipfs/" + id + ": " + flushed.error().Message());
      return;
    }
  }
  if (Status unpinned = ipfs_->Run("pin/rm", {{"arg", id}}); !unpinned) {
    Log("cannot unpin /ipfs/" + id + ": " + unpinned.error().Message());
  }
}

// A new whole file is a copy of the stored node; anything else is written from it.
Status IpfsFileTree::PlaceStored(const std::string& id, const std::string& path,
                                 const WriteOptions& options) {
  const std::string stored = "/ipfs/" + id;
  if (options.create && options.truncate && options.offset == 0) {
    Result<Entry> there = Stat(path);
    Result<Entry> folder = Stat(tree::ParentOf(path));
    if (!there && there.error().Is(ErrNoSuchFile()) && folder && folder->IsFolder()) {
      return Change("files/cp", path, {{"arg", stored}});
    }
  }
  Result<std::unique_ptr<ReadCloser>> bytes = ipfs_->Stream("cat", {{"arg", stored}});
  if (!bytes) {
    return Fail(StoreError(path, bytes.error()));
  }
  Status written = Write(path, **bytes, options);
  (void)(*bytes)->Close();
  return written;
}

// A daemon that empties a file it cuts gets a staged copy instead: the file's first bytes up to
// the offset, then the new bytes, and the copy takes the file's place as a save's does, so the
// old file stays whole until the new one is complete.
Status IpfsFileTree::WriteAfterPrefix(const std::string& path, Reader& contents,
                                      const WriteOptions& options) {
  Result<std::unique_ptr<ReadCloser>> prefix = Read(path, 0, options.offset);
  if (!prefix) {
    if (!options.create || !prefix.error().Is(ErrNoSuchFile())) {
      return Fail(prefix.error());
    }
    prefix = std::make_unique<EmptyReader>();
  }
  return WriteOverStagedCopy(
      path, **prefix, contents,
      WriteOptions{.create = false, .truncate = false, .offset = options.offset});
}

// The kept bytes go to a staged copy beside the file, the new ones into the copy as `options`
// say, and the copy takes the file's place as a save's does.
Status IpfsFileTree::WriteOverStagedCopy(const std::string& path, ReadCloser& kept,
                                         Reader& contents, const WriteOptions& options) {
  Result<tree::SavePlan> plan = tree::PlanSave(*this, path);
  if (!plan) {
    return Fail(plan.error());
  }
  Status staged = Write(plan->temporary, kept, WriteOptions{});
  (void)kept.Close();
  if (staged) {
    staged = Write(plan->temporary, contents, options);
  }
  if (!staged) {
    tree::AbandonSave(*this, *plan);
    return staged;
  }
  return tree::CommitSave(*this, *plan);
}

// A file with bytes and no blocks below its node; a missing one is none.
Result<bool> IpfsFileTree::KeepsBytesInItsNode(const std::string& path) {
  Result<nlohmann::json> answer = CallForObject("files/stat", path, {});
  if (!answer) {
    return Fail(answer.error());
  }
  const bool isFile = answer->value("Type", "") == "file";
  return isFile && answer->value("Size", uint64_t{0}) > 0 && answer->value("Blocks", 0) == 0;
}

// The file is copied whole into a file the daemon writes itself, whose bytes lie in blocks below
// its node, and the write goes into the copy, which then takes the file's place: the old file
// stays whole until the new one is complete.
Status IpfsFileTree::WriteIntoCopy(const std::string& path, Reader& contents,
                                   const WriteOptions& options) {
  Result<std::unique_ptr<ReadCloser>> whole = Read(path, 0, std::nullopt);
  if (!whole) {
    return Fail(whole.error());
  }
  return WriteOverStagedCopy(
      path, **whole, contents,
      WriteOptions{.create = false, .truncate = options.truncate, .offset = options.offset});
}

}  // namespace mfs::daemon
