#include "sftp/server.h"

#include "base/descriptors.h"
#include "base/log.h"
#include "filetree/permissions.h"
#include "filetree/rules.h"
#include "sftp/replies.h"

namespace mfs::sftp {
namespace {

// The most that one READ answers with, so that its DATA reply stays within the 256 KiB packet
// that clients take; the most data that one WRITE may carry (the rest of kMaxPacket holds its
// other fields); the number of entries in one READDIR answer.
constexpr uint32_t kMaxRead = 256 * 1024 - 1024;
constexpr uint32_t kMaxWrite = 256 * 1024;
constexpr size_t kEntriesPerReaddir = 128;
// Open files that a session may hold and use even while the process is short of descriptors;
// past them, its opens, reads and writes wait for the reserve (each file may hold a connection
// to the daemon, streaming).
constexpr size_t kFilesBeyondReserve = 4;

const Error& ErrBadHandle() {
  static const Error error("no such handle");
  return error;
}

}  // namespace

const Error& ErrUnsupported() {
  static const Error error("operation unsupported");
  return error;
}

Result<std::string> TreePath(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return Fail(Error("a name with a NUL byte"));
  }
  int depth = 0;
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "..") {
      if (--depth < 0) {
        return Fail(Error::Wrap(Quote(name) + " is outside the root", ErrPermissionDenied()));
      }
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return NormalizePath("/", name);
}

const Server::Row Server::kHandlers[] = {
    {kInit, &Server::Init},         {kOpen, &Server::Open},         {kClose, &Server::Close},
    {kRead, &Server::Read},         {kWrite, &Server::Write},       {kLstat, &Server::Lstat},
    {kStat, &Server::Stat},         {kFstat, &Server::Fstat},       {kSetstat, &Server::Setstat},
    {kFsetstat, &Server::Fsetstat}, {kOpendir, &Server::Opendir},   {kReaddir, &Server::Readdir},
    {kRemove, &Server::Remove},     {kMkdir, &Server::Mkdir},       {kRmdir, &Server::Rmdir},
    {kRealpath, &Server::Realpath}, {kRename, &Server::Rename},     {kReadlink, &Server::Readlink},
    {kSymlink, &Server::Symlink},   {kExtended, &Server::Extended},
};

// The extensions announced in VERSION, with their handlers.
const Server::ExtensionRow Server::kExtensions[] = {
    {"posix-rename@openssh.com", "1", &Server::PosixRename},
    {"statvfs@openssh.com", "2", &Server::Statvfs},
    {"fstatvfs@openssh.com", "2", &Server::Statvfs},
    {"fsync@openssh.com", "1", &Server::Fsync},
    {"hardlink@openssh.com", "1", &Server::Unsupported},
    {"limits@openssh.com", "1", &Server::Limits},
};

Server::Server(FileTree& tree, SessionBounds bounds, ClientGone gone, GroupCommit* commits)
    : tree_(tree), bounds_(bounds), gone_(std::move(gone)), commits_(commits) {}

Server::~Server() = default;

Result<std::optional<std::string>> Server::Step() {
  auto packet = framer_.Next();
  if (!packet) {
    return Fail(packet.error());
  }
  if (!*packet) {
    return std::nullopt;
  }
  return Answer(**packet);
}

std::string Server::Answer(std::string_view packet) {
  std::optional<uint32_t> id;
  auto request = Decode(packet, &id);
  if (!request) {
    return EncodeStatus(id.value_or(0), kBadMessage, request.error().Message());
  }
  for (const Row& row : kHandlers) {
    if (row.type == request->type) {
      Reply reply = (this->*row.handler)(*request);
      return reply ? std::move(*reply) : ErrorReply(request->id, reply.error());
    }
  }
  return ErrorReply(request->id,
                    Error::Wrap("request type " + std::to_string(request->type), ErrUnsupported()));
}

Server::Reply Server::Init(const Request&) {
  std::vector<std::pair<std::string, std::string>> offered;
  for (const auto& row : kExtensions) {
    offered.emplace_back(row.name, row.version);
  }
  return EncodeVersion(offered);
}

Server::Reply Server::Extended(const Request& request) {
  for (const auto& row : kExtensions) {
    if (row.name == request.extension) {
      return (this->*row.handler)(request);
    }
  }
  return Fail(Error::Wrap(Quote(request.extension), ErrUnsupported()));
}

// What the server takes and answers at most. A client that asks sizes its requests to them
// instead of guessing: OpenSSH's sftp then reads and writes in pieces of kMaxRead and kMaxWrite
// rather than 32 KiB, one request, one reply and one hand-over between the threads for eight.
Server::Reply Server::Limits(const Request& request) {
  return Encoder(kExtendedReply, request.id)
      .U64(kMaxPacket)
      .U64(kMaxRead)
      .U64(kMaxWrite)
      .U64(bounds_.maxHandles)
      .Finish();
}

Server::Reply Server::Unsupported(const Request&) {
  return Fail(Error::Wrap("links are not supported", ErrUnsupported()));
}

Status Server::RoomForHandle() const {
  if (handles_.size() >= bounds_.maxHandles) {
    return Fail("too many open handles: this session holds the most it may, " +
                std::to_string(bounds_.maxHandles) + "; close one first");
  }
  return {};
}

Status Server::RoomForDescriptors() const {
  if (handles_.size() < kFilesBeyondReserve) {
    return {};
  }
  return KeepDescriptorReserve();
}

// A file this server writes never ends past the largest size, so that no request makes the
// daemon store (or the server stream) more than that.
Status Server::WithinMaxSize(uint64_t offset, uint64_t length) const {
  if (offset > bounds_.maxFileBytes || length > bounds_.maxFileBytes - offset) {
    return Fail("file size past the largest allowed, " + std::to_string(bounds_.maxFileBytes) +
                " bytes");
  }
  return {};
}

std::string Server::NewHandle(Handle handle) {
  std::string name = std::to_string(nextHandle_++);
  handles_.emplace(name, std::move(handle));
  return name;
}

Result<OpenFile*> Server::FileOf(const std::string& handle) {
  auto found = handles_.find(handle);
  if (found == handles_.end() ||
      !std::holds_alternative<std::unique_ptr<OpenFile>>(found->second)) {
    return Fail(ErrBadHandle());
  }
  return std::get<std::unique_ptr<OpenFile>>(found->second).get();
}

Result<Server::OpenFolder*> Server::FolderOf(const std::string& handle) {
  auto found = handles_.find(handle);
  if (found == handles_.end() || !std::holds_alternative<OpenFolder>(found->second)) {
    return Fail(ErrBadHandle());
  }
  return &std::get<OpenFolder>(found->second);
}

Server::Reply Server::Open(const Request& request) {
  auto path = TreePath(request.path);
  if (!path) {
    return Fail(path.error());
  }
  const uint32_t flags = request.pflags;
  OpenMode mode{.read = (flags & kOpenRead) != 0,
                .write = (flags & (kOpenWrite | kOpenAppend)) != 0,
                .append = (flags & kOpenAppend) != 0,
                .create = (flags & kOpenCreate) != 0,
                .truncate = (flags & kOpenTruncate) != 0,
                .exclusive = (flags & kOpenExclusive) != 0,
                .permissions = request.attrs.permissions};
  if (mode.permissions) {
    mode.permissions = *mode.permissions & 0777 & ~kUmask;
  }
  if (auto room = RoomForHandle(); !room) {
    return Fail(room.error());
  }
  if (auto room = RoomForDescriptors(); !room) {
    return Fail(room.error());
  }
  auto file = OpenFile::Open(tree_, *path, mode);
  if (!file) {
    return Fail(file.error());
  }
  if (mode.write) {
    Log("sftp: opened for writing " + Quote(*path));
  }
  return Encoder(kHandleReply, request.id).String(NewHandle(std::move(*file))).Finish();
}

Server::Reply Server::Close(const Request& request) {
  auto found = handles_.find(request.path);
  if (found == handles_.end()) {
    return Fail(ErrBadHandle());
  }
  Handle handle = std::move(found->second);
  handles_.erase(found);
  if (auto* file = std::get_if<std::unique_ptr<OpenFile>>(&handle)) {
    if (auto closed = (*file)->Close(); !closed) {
      return Fail(closed.error());
    }
  }
  return Ok(request.id);
}

Server::Reply Server::Read(const Request& request) {
  auto file = FileOf(request.path);
  if (!file) {
    return Fail(file.error());
  }
  if (auto room = RoomForDescriptors(); !room) {
    return Fail(room.error());
  }
  auto bytes = (*file)->Read(request.offset, std::min(request.length, kMaxRead));
  if (!bytes) {
    return Fail(bytes.error());
  }
  return Encoder(kDataReply, request.id).String(*bytes).Finish();
}

Server::Reply Server::Write(const Request& request) {
  auto file = FileOf(request.path);
  if (!file) {
    return Fail(file.error());
  }
  if (auto within = WithinMaxSize(request.offset, request.data.size()); !within) {
    return Fail(within.error());
  }
  if (auto room = RoomForDescriptors(); !room) {
    return Fail(room.error());
  }
  if (auto written = (*file)->Write(request.offset, request.data); !written) {
    return Fail(written.error());
  }
  return Ok(request.id);
}

Server::Reply Server::Fstat(const Request& request) {
  Result<Entry> entry = Fail(ErrBadHandle());
  if (auto file = FileOf(request.path)) {
    entry = (*file)->Stat();
  } else if (auto folder = FolderOf(request.path)) {
    entry = tree_.Stat((*folder)->path);
  }
  if (!entry) {
    return Fail(entry.error());
  }
  return Encoder(kAttrsReply, request.id).AttrsField(AttrsOf(*entry)).Finish();
}

Server::Reply Server::Fsetstat(const Request& request) {
  auto file = FileOf(request.path);
  if (!file) {
    auto folder = FolderOf(request.path);
    Status applied =
        Then(folder, [&](OpenFolder* f) { return ApplyAttrs(f->path, request.attrs); });
    return applied ? Reply(Ok(request.id)) : Reply(Fail(applied.error()));
  }
  OpenFile& open = **file;
  const Attrs& attrs = request.attrs;
  Status applied;
  if (attrs.size) {
    applied = WithinMaxSize(*attrs.size);
  }
  if (applied && attrs.size) {
    applied = open.Resize(*attrs.size, gone_);
  }
  if (applied && attrs.permissions) {
    applied = open.SetMode(*attrs.permissions & 07777);
  }
  if (applied && attrs.mtime) {
    applied = open.SetMtime(*attrs.mtime);
  }
  return applied ? Reply(Ok(request.id)) : Reply(Fail(applied.error()));
}

Server::Reply Server::Opendir(const Request& request) {
  auto path = TreePath(request.path);
  if (auto room = RoomForHandle(); !room) {
    return Fail(room.error());
  }
  auto entries = Then(path, [&](const std::string& p) -> Result<std::vector<Entry>> {
    // A folder without its read bit keeps its names, as opendir(3) finds for its owner.
    Result<Entry> self = tree_.Stat(p);
    if (self && self->IsFolder()) {
      if (Status readable = tree::CheckAccess(p, self->Mode, tree::Access::kRead); !readable) {
        return Fail(readable.error());
      }
    }
    Result<std::vector<Entry>> listed = tree_.List(p);
    if (listed && self && self->IsFolder()) {
      // First "." and "..", each with its own attributes, as sftp-server lists them (readdir(3)
      // gives them): sshfs shows them so.
      Result<Entry> up = p == "/" ? self : tree_.Stat(tree::ParentOf(p));
      Entry dot = *self;
      Entry dotDot = up ? *up : *self;
      dot.Name = ".";
      dotDot.Name = "..";
      listed->insert(listed->begin(), {std::move(dot), std::move(dotDot)});
    }
    return listed;
  });
  if (!entries) {
    return Fail(entries.error());
  }
  const std::string handle = NewHandle(OpenFolder{*path, std::move(*entries), 0});
  return Encoder(kHandleReply, request.id).String(handle).Finish();
}

Server::Reply Server::Readdir(const Request& request) {
  auto folder = FolderOf(request.path);
  if (!folder) {
    return Fail(folder.error());
  }
  OpenFolder& open = **folder;
  const size_t count = std::min(kEntriesPerReaddir, open.entries.size() - open.next);
  if (count == 0) {
    return Fail(ErrEOF());
  }
  Encoder reply(kNameReply, request.id);
  reply.U32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const Entry& entry = open.entries[open.next++];
    reply.String(entry.Name).String(LongName(entry)).AttrsField(AttrsOf(entry));
  }
  return reply.Finish();
}

// The handle's file stands whole under its name, and then every change so far is flushed: the
// answer means the file outlives a crash of the daemon.
Server::Reply Server::Fsync(const Request& request) {
  auto file = FileOf(request.path);
  Status flushed = Then(file, [](OpenFile* f) { return f->Flush(); });
  if (flushed && commits_ != nullptr) {
    flushed = commits_->Sync();
  }
  if (!flushed) {
    return Fail(flushed.error());
  }
  return Ok(request.id);
}

}  // namespace mfs::sftp
