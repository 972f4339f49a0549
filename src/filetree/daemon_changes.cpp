// Changes of the daemon's entries: folders made, entries moved, copied and removed, times and modes
// set.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/daemon_dialect.h"
#include "filetree/daemon_tree.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs::daemon {

using tree::PathError;

// js-ipfs makes a folder below a file without complaint and leaves the tree broken there, so
// the nearest existing ancestor is checked first: a stat per missing level, then the mkdir.
Status IpfsFileTree::MakeFolder(const std::string& path, bool parents) {
  if (Result<Entry> existing = Stat(path); existing) {
    if (parents && existing->IsFolder()) {
      return {};
    }
    return Fail(PathError(path, ErrFileExists()));
  } else if (!existing.error().Is(ErrNoSuchFile())) {
    return Fail(existing.error());
  }
  for (std::string ancestor = tree::ParentOf(path);; ancestor = tree::ParentOf(ancestor)) {
    Result<Entry> found = Stat(ancestor);
    if (found) {
      if (!found->IsFolder()) {
        return Fail(PathError(ancestor, ErrNotAFolder()));
      }
      break;
    }
    if (!found.error().Is(ErrNoSuchFile()) || !parents || ancestor == "/") {
      return Fail(found.error());
    }
  }
  return Change("files/mkdir", path, {{"parents", parents ? "true" : "false"}});
}

// The empty UnixFS file, held in its identifier: the daemon needs no block of it.
constexpr std::string_view kEmptyFileNode = "/ipfs/bafyaabqkaqeaegaa";

// Where the daemon's copy refuses a taken name, a missing folder and a path below a file, a copy
// of the empty file makes the file in one call, checks and all; where only its write refuses the
// folders, the empty file needs a stat of its name but none of its folder. It goes unflushed
// where the daemon allows: the move that later puts the staged copy over it flushes its folder,
// and should the daemon stop before, only the empty file that the open made is gone.
Status IpfsFileTree::Create(const std::string& path) {
  if (!dialect_.writeChecksItsFolder) {
    return tree::CreateByWriting(*this, path);
  }
  const std::string unflushed = dialect_.writeFlushDeferrable ? "false" : "true";
  Status made;
  if (dialect_.copyRefusesTakenName) {
    made = Changing([&] {
      return ipfs_->Run(
          "files/cp",
          {{"arg", std::string(kEmptyFileNode)}, {"arg", StorePath(path)}, {"flush", unflushed}});
    });
  } else if (Result<Entry> found = Stat(path); found) {
    return Fail(PathError(path, ErrFileExists()));
  } else if (!found.error().Is(ErrNoSuchFile())) {
    return Fail(found.error());
  } else {
    EmptyReader nothing;
    made = Changing([&] {
      return ipfs_->Upload("files/write",
                           {{"arg", StorePath(path)},
                            {"create", "true"},
                            {"parents", "false"},
                            {"truncate", "false"},
                            {"flush", unflushed}},
                           &nothing);
    });
  }
  if (!made) {
    const Error error = StoreError(path, made.error());
    for (const Error& (*kind)() : {ErrNoSuchFile, ErrNotAFolder}) {
      if (error.Is(kind())) {
        return Fail(PathError(tree::ParentOf(path), kind()));  // as the folder's stat would say
      }
    }
    return Fail(error);
  }
  return {};
}

Status IpfsFileTree::Move(const std::string& from, const std::string& to) {
  return Transfer("files/mv", from, to, /*keepSource=*/false);
}

bool IpfsFileTree::MoveReplacesInOneStep(const std::string&) {
  return dialect_.moveReplacesFile;
}

// Kubo's files/cp of a link fails though it leaves the copy in place: a link is copied by
// making a new one with its target.
Status IpfsFileTree::Copy(const std::string& from, const std::string& to) {
  if (dialect_.keepsLinks) {
    if (Result<Entry> source = Stat(from); source && source->IsLink()) {
      return CopyLink(*source, from, to);
    }
  }
  return Transfer("files/cp", from, to, /*keepSource=*/true);
}

// js-ipfs removes a folder only with recursive, empty or not: without it, an empty folder is
// found out with a listing and then removed.
Status IpfsFileTree::Remove(const std::string& path, bool recursive) {
  if (Status root = tree::CheckNotRoot(path); !root) {
    return root;
  }
  Status removed = Removal(path, {{"recursive", recursive ? "true" : "false"}});
  if (removed || recursive || !removed.error().Is(ErrIsAFolder())) {
    return removed;
  }
  Result<std::vector<Entry>> entries = List(path);
  if (!entries) {
    return Fail(entries.error());
  }
  if (!entries->empty()) {
    return Fail(PathError(path, ErrFolderNotEmpty()));
  }
  return Removal(path, {{"recursive", "true"}});
}

Status IpfsFileTree::Touch(const std::string& path, int64_t mtime) {
  Result<std::string> node = TouchForNode(path, mtime);
  return node ? Status{} : Fail(node.error());
}

// As touch(1), js-ipfs makes a missing file, empty; for Kubo an empty file is written first.
Result<std::string> IpfsFileTree::TouchForNode(const std::string& path, int64_t mtime) {
  const QueryPairs time = {{"mtime", std::to_string(mtime)}};
  Status touched = Change("files/touch", path, time);
  if (!touched && !dialect_.touchMakesFile && touched.error().Is(ErrNoSuchFile())) {
    EmptyReader nothing;
    QueryPairs create = {{"arg", StorePath(path)}, {"create", "true"}};
    LeaveUnflushed(create);
    if (Status made =
            Changing([&] { return ipfs_->Upload("files/write", std::move(create), &nothing); });
        !made) {
      return Fail(StoreError(path, made.error()));
    }
    touched = Change("files/touch", path, time);
  }
  if (!touched) {
    return Fail(touched.error());
  }
  return FlushMetadataForNode(path);
}

// js-ipfs answers a chmod of a missing path with a script error of its own: a stat then says
// whether the path was missing.
Status IpfsFileTree::Chmod(const std::string& path, uint32_t mode) {
  QueryPairs query = dialect_.chmodQuery(StorePath(path), mode);
  LeaveUnflushed(query);
  Status changed = Changing([&] { return ipfs_->Run("files/chmod", std::move(query)); });
  if (!changed) {
    if (Result<Entry> entry = Stat(path); !entry && entry.error().Is(ErrNoSuchFile())) {
      return Fail(entry.error());
    }
    return Fail(StoreError(path, changed.error()));
  }
  return FlushMetadata(path);
}

// A file still being staged is flushed by the move that puts it in place (files/mv flushes
// the folders on both ends), and is only a leftover to remove should the daemon stop before:
// its mode and time need no flush of their own; nor does any change that the group flushes.
Status IpfsFileTree::FlushMetadata(const std::string& path) {
  Result<std::string> node = FlushMetadataForNode(path);
  return node ? Status{} : Fail(node.error());
}

Result<std::string> IpfsFileTree::FlushMetadataForNode(const std::string& path) {
  if (!dialect_.metadataNeedsFlush || Grouped() || IsStaging(path)) {
    return std::string();
  }
  if (!dialect_.flushAnswersNode) {
    if (Status flushed = Run("files/flush", path, {}); !flushed) {
      return Fail(flushed.error());
    }
    return std::string();
  }
  Result<std::string> body = ipfs_->Call("files/flush", {{"arg", StorePath(path)}});
  if (!body) {
    return Fail(StoreError(path, body.error()));
  }
  // The flush is done whatever its answer says: one without the node only costs a stat.
  const auto answer = nlohmann::json::parse(*body, nullptr, false);
  const auto node = answer.is_object() ? answer.find("Cid") : answer.end();
  return node != answer.end() && node->is_string() ? node->get<std::string>() : std::string();
}

// js-ipfs refuses to move or copy onto an existing entry and moves into an existing folder
// instead of onto it, so an existing target is checked and removed first (up to four calls).
// Between the removal and the move the target's path is absent, yet nothing is lost: the
// source still holds the bytes.
Status IpfsFileTree::Transfer(std::string_view command, const std::string& from,
                              const std::string& to, bool keepSource) {
  if (Status allowed = tree::CheckTransfer(from, to, keepSource); !allowed) {
    return allowed;
  }
  if (from == to) {
    Result<Entry> same = Stat(from);
    return same ? Status{} : Fail(same.error());
  }
  if (Status cleared = ClearTarget(command, from, to); !cleared) {
    return cleared;
  }
  QueryPairs ends = {{"arg", StorePath(from)}, {"arg", StorePath(to)}};
  LeaveUnflushed(ends);
  if (Status done = Changing([&] { return ipfs_->Run(command, std::move(ends)); }); !done) {
    const Error error = StoreError(from, done.error());
    // "destination did not exist" names the target's folder, not the source.
    if (error.Is(ErrNoSuchFile()) && Stat(from)) {
      return Fail(PathError(to, ErrNoSuchFile()));
    }
    return Fail(error);
  }
  return {};
}

// A daemon whose move replaces a file in one step keeps a file under the target's name all along.
Status IpfsFileTree::ClearTarget(std::string_view command, const std::string& from,
                                 const std::string& to) {
  const bool replacing = dialect_.moveReplacesFile && command == "files/mv";
  if (replacing && tree::LeftoverOf(from)) {
    return ClearForStaged(from, to);
  }
  Result<Entry> target = Stat(to);
  if (!target) {
    return target.error().Is(ErrNoSuchFile()) ? Status{} : Fail(target.error());
  }
  Result<Entry> source = Stat(from);
  if (!source) {
    return Fail(source.error());
  }
  bool empty = true;
  if (target->IsFolder()) {
    Result<std::vector<Entry>> entries = List(to);
    if (!entries) {
      return Fail(entries.error());
    }
    empty = entries->empty();
  }
  if (Status replaceable = tree::CheckReplaceable(to, *source, *target, empty); !replaceable) {
    return replaceable;
  }
  if (!target->IsFolder() && replacing) {
    return {};
  }
  return Removal(to, {{"recursive", "true"}});
}

// A save's staged copy is a file this server made under a name of its own, so its kind needs no
// stat, nor does its ready name, which nothing else makes; only a folder at the file's own name
// stops the move, which replaces anything else in one step.
Status IpfsFileTree::ClearForStaged(const std::string& from, const std::string& to) {
  if (tree::IsReadyNameOf(to, from)) {
    return {};
  }
  Result<Entry> target = Stat(to);
  if (!target) {
    return target.error().Is(ErrNoSuchFile()) ? Status{} : Fail(target.error());
  }
  Entry staged;
  staged.Name = tree::BaseName(from);
  return tree::CheckReplaceable(to, staged, *target, /*toIsEmpty=*/false);
}

}  // namespace mfs::daemon
