// The SFTP server of one session over the file tree: the client's bytes go in, replies come
// out, one request at a time. Every store call blocks, so it runs on the session's own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bounds.h"
#include "base/error.h"
#include "filetree/filetree.h"
#include "filetree/group_commit.h"
#include "sftp/open_file.h"
#include "sftp/packet.h"

namespace mfs::sftp {

// "operation unsupported": what the tree cannot do (links, for one).
const Error& ErrUnsupported();

// The client's name as a path of the tree: relative names start at "/", and a name whose ".."
// segments climb above "/" is outside the root, which is permission denied. "/" is where SFTP
// starts (REALPATH of "."), not the shell's home: the relative names of `sshfs host:`, rclone's
// `remote:` and sftp's put are meant for the site, and the home keeps nothing.
Result<std::string> TreePath(std::string_view name);

// Entry as SFTP attributes, and its line in `ls -l` form.
Attrs AttrsOf(const Entry& entry);
std::string LongName(const Entry& entry);

class Server {
 public:
  // `gone` tells the server's long calls (zeros for a SETSTAT that grows a file) to stop;
  // `commits`, where the tree's changes are flushed together, is what fsync flushes.
  explicit Server(FileTree& tree, SessionBounds bounds = {}, ClientGone gone = {},
                  GroupCommit* commits = nullptr);
  // Open files are aborted: what was being written is dropped and the old files stay whole.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Append(std::string_view bytes) { framer_.Append(bytes); }
  // Answers the next whole packet: its reply, or none until more bytes arrive. An error means
  // the stream cannot be read on.
  Result<std::optional<std::string>> Step();
  // Whether Step has a whole packet to answer (or a stream it cannot read on) without more bytes.
  bool HoldsPacket() const { return framer_.Ready(); }
  // The reply to one packet without its length.
  std::string Answer(std::string_view packet);

 private:
  struct OpenFolder {
    std::string path;
    std::vector<Entry> entries;
    size_t next = 0;
  };
  using Handle = std::variant<std::unique_ptr<OpenFile>, OpenFolder>;
  using Reply = Result<std::string>;
  using Handler = Reply (Server::*)(const Request&);
  struct Row {
    uint8_t type;
    Handler handler;
  };
  struct ExtensionRow {
    std::string_view name;
    std::string_view version;
    Handler handler;
  };
  static const Row kHandlers[];
  static const ExtensionRow kExtensions[];

  Reply Init(const Request& request);
  Reply Open(const Request& request);
  Reply Close(const Request& request);
  Reply Read(const Request& request);
  Reply Write(const Request& request);
  Reply Stat(const Request& request);
  Reply Lstat(const Request& request);
  Reply Readlink(const Request& request);
  Reply Symlink(const Request& request);
  Result<Entry> StatOf(const std::string& path);
  Result<Entry> Followed(const std::string& path);
  Reply Fstat(const Request& request);
  Reply Setstat(const Request& request);
  Reply Fsetstat(const Request& request);
  Reply Opendir(const Request& request);
  Reply Readdir(const Request& request);
  Reply Remove(const Request& request);
  Reply Mkdir(const Request& request);
  Reply Rmdir(const Request& request);
  Reply Realpath(const Request& request);
  Reply Rename(const Request& request);
  Reply PosixRename(const Request& request);
  Reply Statvfs(const Request& request);
  Reply Fsync(const Request& request);
  Reply Limits(const Request& request);
  Reply Unsupported(const Request& request);
  Reply Extended(const Request& request);

  Reply Moved(const Request& request, bool replace);
  Status ApplyAttrs(const std::string& path, const Attrs& attrs);
  Result<OpenFile*> FileOf(const std::string& handle);
  Result<OpenFolder*> FolderOf(const std::string& handle);
  // Refusals: a handle past the session's table, a file end past the largest file.
  Status RoomForHandle() const;
  // Refusal of a session that holds several files while the process is short of descriptors.
  Status RoomForDescriptors() const;
  Status WithinMaxSize(uint64_t offset, uint64_t length = 0) const;
  std::string NewHandle(Handle handle);

  FileTree& tree_;
  const SessionBounds bounds_;
  const ClientGone gone_;
  GroupCommit* const commits_;
  Framer framer_;
  std::map<std::string, Handle> handles_;
  uint64_t nextHandle_ = 0;
};

}  // namespace mfs::sftp
