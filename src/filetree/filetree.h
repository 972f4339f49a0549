// The file tree that the file mode shows a client: the store's files below the root folder, seen
// as a whole file system whose "/" is the root folder. Every operation is one call to the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filestore/filestore.h"
#include "filestore/normalize_path.h"
#include "filetree/group_commit.h"

namespace mfs {

enum class EntryKind { kFile, kFolder, kLink, kPipe };

// The modes that a file and a folder without a mode of their own show, as new ones do.
inline constexpr uint32_t kFileMode = 0644;
inline constexpr uint32_t kFolderMode = 0755;
inline constexpr uint32_t ModeWithoutOwn(EntryKind kind) {
  return kind == EntryKind::kFolder ? kFolderMode : kFileMode;
}

struct Entry {
  std::string Name;  // the last segment of the path; "" for "/"
  EntryKind Kind = EntryKind::kFile;
  uint64_t Size = 0;
  uint32_t Mode = kFileMode;     // permission bits only
  std::optional<int64_t> Mtime;  // seconds since the epoch, once the store has one
  std::string Hash;              // the store's identifier of the entry's node; "" when it has none
  std::string Target;            // a symbolic link's target: only text, never followed

  bool IsFolder() const { return Kind == EntryKind::kFolder; }
  bool IsLink() const { return Kind == EntryKind::kLink; }
  bool IsPipe() const { return Kind == EntryKind::kPipe; }
};

// What Write does with the file at the path.
struct WriteOptions {
  bool create = true;    // make the file when it is missing (and its missing parent folders)
  bool truncate = true;  // cut off what lies past the written bytes
  uint64_t offset = 0;   // where the bytes go; the rest of the file stays as it was
  // The time the file is to show once written, where the writer knows it (the time of a copy's
  // source, as scp -p and SFTP clients send it): the stamped tree stamps the write with it
  // instead of the time of the write, in the same step, and the memory tree keeps it; the daemon's
  // tree leaves times to the stamped tree above it. A tree reads it only once `contents` have
  // ended, so that an upload may still learn it while its bytes travel (Upload::Finish).
  std::optional<int64_t> mtime = std::nullopt;
};

// The kinds of failure that callers map to a shell status or an SFTP status code. An operation's
// error is, or wraps, one of these when it stands for that case; anything else is a failure of the
// store, with the daemon's reason in its message.
const Error& ErrNoSuchFile();        // "no such file or directory"
const Error& ErrFileExists();        // "file exists"
const Error& ErrNotAFolder();        // "not a directory"
const Error& ErrIsAFolder();         // "is a directory"
const Error& ErrFolderNotEmpty();    // "directory not empty"
const Error& ErrPermissionDenied();  // "permission denied"
const Error& ErrNotSupported();      // "operation not supported"
const Error& ErrNotPermitted();      // "operation not permitted"
const Error& ErrReadOnly();          // "read-only file system"
// and ErrInvalidName() in filetree/names.h, for a name the daemon would read differently.
// The type of an ErrNoSuchFile whose tree walked every folder on the way as a folder, so that no
// symbolic link lies on it: a tree that keeps links and knows this says so (Error::Typed).
inline constexpr std::string_view kMissingAmongFoldersType = "ErrMissingAmongFolders";

class NamedPipe;
namespace tree {
class OpenFiles;
}

// Paths are absolute, normalised client paths ("/", "/a/b"); NormalizePath makes them. Every
// operation but TouchForNode and WriteStamped is pure, so that a tree wrapping another one says
// what it does with each.
class FileTree {
 public:
  virtual ~FileTree() = default;

  virtual Result<Entry> Stat(const std::string& path) = 0;
  // The folder's entries in the store's order.
  virtual Result<std::vector<Entry>> List(const std::string& path) = 0;
  virtual Status MakeFolder(const std::string& path, bool parents) = 0;
  // `to` names the new path itself, not a folder to move into; an existing file there is
  // replaced, and so is an empty folder by a folder (rename(2)'s rules; Copy follows them too).
  // The root folder is never moved, and no folder goes below itself.
  virtual Status Move(const std::string& from, const std::string& to) = 0;
  // Whether a Move onto the existing file at `path` replaces it in one step: no moment has the
  // file gone while what replaces it is still under its own name, even should the store stop
  // between. A save's staged copy then moves straight over the file (filetree/saves.h).
  virtual bool MoveReplacesInOneStep(const std::string& path) = 0;
  virtual Status Copy(const std::string& from, const std::string& to) = 0;
  // Without `recursive`, a file or an empty folder; never the root folder.
  virtual Status Remove(const std::string& path, bool recursive) = 0;
  // Sets the time of last change; as touch(1) does, makes a missing file, empty.
  virtual Status Touch(const std::string& path, int64_t mtime) = 0;
  // Touch, giving the store's identifier of the node now at the path where the store tells it in
  // the touch's own calls, and "" where it does not (a Stat finds it then).
  virtual Result<std::string> TouchForNode(const std::string& path, int64_t mtime) {
    if (Status touched = Touch(path, mtime); !touched) {
      return Fail(touched.error());
    }
    return std::string();
  }
  virtual Status Chmod(const std::string& path, uint32_t mode) = 0;
  // `count` bytes from `offset` on (all of the rest without a count), as a stream.
  virtual Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                                   std::optional<uint64_t> count) = 0;
  // Streams `contents` to its end into the file.
  virtual Status Write(const std::string& path, Reader& contents, const WriteOptions& options) = 0;
  // Writes `bytes` as the whole of a new file at `path` that shows `mtime`, in one step where the
  // store can: the identifier of the node it made there ("" where the store does not tell it).
  // Without a value, the store makes files and their times apart, and the caller writes and then
  // touches.
  virtual Result<std::optional<std::string>> WriteStamped(const std::string& path,
                                                          std::string_view bytes, int64_t mtime) {
    (void)path, (void)bytes, (void)mtime;
    return std::optional<std::string>();
  }
  // Makes a symbolic link holding `target` at the path, which must be free. A tree that keeps no
  // links answers ErrNotSupported (tree::LinksNotSupported).
  virtual Status MakeLink(const std::string& path, const std::string& target) = 0;
  // Makes an empty file where there is nothing, as O_CREAT|O_EXCL does: fails with
  // ErrFileExists when something is there, and never writes over it. Trees shared by sessions
  // make the check and the creation one step.
  virtual Status Create(const std::string& path) = 0;
  // Streams `contents` into the store apart from every file, for a later Place at `path`, and
  // gives an identifier of the stored bytes: the bytes travel while no entry of the tree
  // changes, so that a tree shared by sessions can make its changes one at a time and still let
  // many writes stream at once.
  // A tree without a store of its own keeps the bytes in the identifier (tree::StoreInIdentifier).
  virtual Result<std::string> Store(const std::string& path, Reader& contents) = 0;
  // Writes the bytes that Store kept under `id` into the file, as Write does.
  virtual Status Place(const std::string& id, const std::string& path,
                       const WriteOptions& options) = 0;
  // Makes a named pipe at the path, which must be free (filetree/named_pipe.h). Only the memory
  // folder keeps them; every other tree refuses, as a file system without them does
  // (tree::PipesNotPermitted).
  virtual Status MakePipe(const std::string& path) = 0;
  // The named pipe at the path, to open one of its ends; ErrNotSupported when none is there
  // (tree::NoPipeAt).
  virtual Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) = 0;
  // The table of open files that the moves and removals of `path` through this tree keep
  // (filetree/open_files.h); nullptr where none does. A tree over the shared one passes it on.
  virtual tree::OpenFiles* OpenFilesAt(const std::string& path) {
    (void)path;
    return nullptr;
  }
};

// Replaces the file at `path` only once the whole of `contents` is in the store: writes to a
// temporary name in the same folder, then moves it over the old file. On failure the old file
// stays whole and the temporary file is removed, or, when the store failed after removing the old
// file, the new one is kept under the name that the error gives (filetree/saves.h).
Status ReplaceFile(FileTree& tree, const std::string& path, Reader& contents);

// A write that streams: the bytes given to Write travel to the store on a thread of the upload's
// own while the caller goes on; Write blocks only while a bounded amount is on its way, and fails
// once the store has failed. Finish waits for the store's answer. With `replace`, the bytes go to
// a temporary name in the same folder and Finish moves that over the file (ReplaceFile's rule);
// Abort, or destruction without Finish, removes the temporary file and leaves the old file whole.
// A time given to Finish is the one the file is to show (WriteOptions::mtime), in place of the
// one the upload started with.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Finish(std::optional<int64_t> mtime) = 0;
  virtual void Abort() = 0;
};
Result<std::unique_ptr<Upload>> StartUpload(FileTree& tree, std::string path,
                                            const WriteOptions& options, bool replace);

// A tree held in memory, for tests and fuzz targets; with `keepsLinks`, it keeps symbolic links
// as Kubo's MFS does (reads and writes of a link itself are not supported). It refuses the names
// js-ipfs would read differently, the stricter daemon's rule (filetree/names.h).
std::unique_ptr<FileTree> NewMemoryFileTree(bool keepsLinks = false);

class IpfsClient;
struct DaemonDialect;
// The tree of the store's files below `rootDir` in the daemon's MFS, put in the requests that
// `dialect`'s daemon understands. With `commits` (NewDaemonGroupCommit), its changes are flushed
// together by that group rather than each by its own call.
std::unique_ptr<FileTree> NewIpfsFileTree(std::shared_ptr<IpfsClient> ipfs, std::string rootDir,
                                          const DaemonDialect& dialect,
                                          std::shared_ptr<GroupCommit> commits = nullptr);
// The group that flushes the changes below `rootDir` together, at most `within` after the first
// (filetree/group_commit.h); null for a daemon that flushes every change as it makes it.
std::shared_ptr<GroupCommit> NewDaemonGroupCommit(
    std::shared_ptr<IpfsClient> ipfs, std::string rootDir, const DaemonDialect& dialect,
    std::chrono::milliseconds within = GroupCommit::kWithin);

}  // namespace mfs
