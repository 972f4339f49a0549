// The requests that name a path rather than a handle: attributes, links, folders and names.
#include "base/fixed.h"
#include "base/log.h"
#include "filetree/links.h"
#include "filetree/names.h"
#include "filetree/permissions.h"
#include "sftp/replies.h"
#include "sftp/server.h"
#include "sftp/stage.h"

namespace mfs::sftp {

// A file open for writing, in this session or another, shows the size and attributes written so
// far, as on a file system, although the store has only its staged copy.
Result<Entry> Server::StatOf(const std::string& path) {
  if (std::shared_ptr<Stage> stage = Stage::Find(tree_, path)) {
    return stage->Stat();
  }
  return tree_.Stat(path);
}

Server::Reply Server::Stat(const Request& request) {
  auto entry = Then(TreePath(request.path), [&](const std::string& p) { return Followed(p); });
  if (!entry) {
    return Fail(entry.error());
  }
  return Encoder(kAttrsReply, request.id).AttrsField(AttrsOf(*entry)).Finish();
}

// What a link at the path names, followed inside the tree only; any other entry itself.
Result<Entry> Server::Followed(const std::string& path) {
  Result<Entry> entry = StatOf(path);
  if (!entry || !entry->IsLink()) {
    return entry;
  }
  return Then(ResolveLinks(tree_, path, /*followLast=*/true),
              [&](const std::string& target) { return StatOf(target); });
}

// The link itself; a link's target is only text.
Server::Reply Server::Lstat(const Request& request) {
  auto entry = Then(TreePath(request.path), [&](const std::string& p) { return StatOf(p); });
  if (!entry) {
    return Fail(entry.error());
  }
  return Encoder(kAttrsReply, request.id).AttrsField(AttrsOf(*entry)).Finish();
}

Server::Reply Server::Readlink(const Request& request) {
  auto entry = Then(TreePath(request.path), [&](const std::string& p) { return tree_.Stat(p); });
  if (!entry) {
    return Fail(entry.error());
  }
  if (!entry->IsLink()) {
    return Fail(Error(Quote(request.path) + " is not a symbolic link"));
  }
  return Encoder(kNameReply, request.id)
      .U32(1)
      .String(entry->Target)
      .String(entry->Target)
      .AttrsField({})
      .Finish();
}

// OpenSSH's clients, and paramiko, send the target first and the link's path second (the
// reverse of the draft's order): this server reads them as they send them.
Server::Reply Server::Symlink(const Request& request) {
  const std::string& target = request.path;
  auto link = TreePath(request.target);
  if (!link) {
    return Fail(link.error());
  }
  if (target.find('\0') != std::string::npos) {
    return Fail(Error::Wrap("a target with a NUL byte", ErrInvalidName()));
  }
  if (auto made = tree_.MakeLink(*link, target); !made) {
    return Fail(made.error());
  }
  Log("sftp: linked " + Quote(*link) + " to " + Quote(target));
  return Ok(request.id);
}

// Size, permissions and mtime; owners are not kept and are ignored. A file that a handle writes
// takes them on its staged copy, which keeps them at close. As truncate(2), chmod(2), chown(2)
// and utimes(2) do, they follow a link and make nothing: a missing file, or a link's missing
// target, is no such file; and a new size needs the file's w bit.
Status Server::ApplyAttrs(const std::string& given, const Attrs& attrs) {
  if (attrs == Attrs{}) {
    return {};
  }
  if (attrs.size) {
    if (Status within = WithinMaxSize(*attrs.size); !within) {
      return within;
    }
  }
  std::string path = given;
  Result<Entry> entry = StatOf(path);
  if (entry && entry->IsLink()) {
    Result<std::string> target = ResolveLinks(tree_, path, /*followLast=*/true);
    if (!target) {
      return Fail(target.error());
    }
    path = std::move(*target);
    entry = StatOf(path);
  }
  if (!entry) {
    return Fail(entry.error());
  }
  if (attrs.size && !entry->IsFolder()) {
    if (Status writable = tree::CheckAccess(given, entry->Mode, tree::Access::kWrite); !writable) {
      return writable;
    }
  }
  std::shared_ptr<Stage> stage = Stage::Find(tree_, path);
  Status applied;
  if (attrs.size) {
    applied = stage ? stage->Resize(*attrs.size, gone_)
                    : ResizeFile(tree_, path, entry->Size, *attrs.size, gone_);
  }
  if (applied && attrs.permissions) {
    if (stage) {
      stage->SetMode(*attrs.permissions & 07777);
    } else {
      applied = tree_.Chmod(path, *attrs.permissions & 07777);
    }
  }
  if (applied && attrs.mtime) {
    if (stage) {
      stage->SetMtime(*attrs.mtime);
    } else {
      applied = tree_.Touch(path, *attrs.mtime);
    }
  }
  return applied;
}

Server::Reply Server::Setstat(const Request& request) {
  auto path = TreePath(request.path);
  Status applied = Then(path, [&](const std::string& p) { return ApplyAttrs(p, request.attrs); });
  if (!applied) {
    return Fail(applied.error());
  }
  return Ok(request.id);
}

Server::Reply Server::Remove(const Request& request) {
  auto path = TreePath(request.path);
  auto entry = Then(path, [&](const std::string& p) { return tree_.Stat(p); });
  if (!entry) {
    return Fail(entry.error());
  }
  if (entry->IsFolder()) {
    return Fail(Error::Wrap(*path, ErrIsAFolder()));
  }
  if (auto removed = tree_.Remove(*path, false); !removed) {
    return Fail(removed.error());
  }
  Log("sftp: removed " + Quote(*path));
  return Ok(request.id);
}

// A new folder shows the mode of a folder without one of its own, which is what sshfs, sftp's
// put -r and rclone mostly ask for: then it takes no chmod (on the daemon a change, a flush and a
// stat).
Server::Reply Server::Mkdir(const Request& request) {
  auto path = TreePath(request.path);
  Status made = Then(path, [&](const std::string& p) { return tree_.MakeFolder(p, false); });
  if (made && request.attrs.permissions) {
    if (const uint32_t mode = *request.attrs.permissions & 0777 & ~kUmask; mode != kFolderMode) {
      made = tree_.Chmod(*path, mode);
    }
  }
  if (!made) {
    return Fail(made.error());
  }
  return Ok(request.id);
}

Server::Reply Server::Rmdir(const Request& request) {
  auto path = TreePath(request.path);
  auto entry = Then(path, [&](const std::string& p) { return tree_.Stat(p); });
  if (!entry) {
    return Fail(entry.error());
  }
  if (!entry->IsFolder()) {
    return Fail(Error::Wrap(*path, ErrNotAFolder()));
  }
  if (*path == "/") {
    return Fail(Error::Wrap("the root folder", ErrPermissionDenied()));
  }
  // Without `recursive` the tree refuses a folder that is not empty itself, looking at the
  // folder as it removes it: a listing of its own here would only cost the daemon two calls.
  if (Status removed = tree_.Remove(*path, false); !removed) {
    return Fail(removed.error());
  }
  Log("sftp: removed " + Quote(*path));
  return Ok(request.id);
}

Server::Reply Server::Realpath(const Request& request) {
  auto path = TreePath(request.path);
  if (!path) {
    return Fail(path.error());
  }
  return Encoder(kNameReply, request.id).U32(1).String(*path).String(*path).AttrsField({}).Finish();
}

// RENAME keeps an existing target as version 3 wants; posix-rename replaces it.
Server::Reply Server::Moved(const Request& request, bool replace) {
  auto from = TreePath(request.path);
  auto to = Then(from, [&](const std::string&) { return TreePath(request.target); });
  if (!to) {
    return Fail(to.error());
  }
  if (!replace) {
    if (auto existing = tree_.Stat(*to)) {
      return Fail(Error::Wrap(*to, ErrFileExists()));
    }
  }
  if (auto moved = tree_.Move(*from, *to); !moved) {
    return Fail(moved.error());
  }
  Log("sftp: renamed " + Quote(*from) + " to " + Quote(*to));
  return Ok(request.id);
}

Server::Reply Server::Rename(const Request& request) {
  return Moved(request, false);
}

Server::Reply Server::PosixRename(const Request& request) {
  return Moved(request, true);
}

// Plausible figures: the store has no fixed size, so a large, mostly free file system.
Server::Reply Server::Statvfs(const Request& request) {
  constexpr uint64_t kBlock = fixed::kStoreBlockBytes;
  constexpr uint64_t kBlocks = fixed::kStoreBlocks;
  constexpr uint64_t kFree = fixed::kStoreFreeBlocks;
  constexpr uint64_t kNoSetUid = 2;
  Encoder reply(kExtendedReply, request.id);
  for (uint64_t figure : {kBlock, kBlock, kBlocks, kFree, kFree, kBlocks, kFree, kFree, uint64_t{0},
                          kNoSetUid, uint64_t{255}}) {
    reply.U64(figure);
  }
  return reply.Finish();
}

}  // namespace mfs::sftp
