// The SSH daemon: listening, public-key admission, one connection at a time, session channels
// with their requests, and each session's command loop.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/error.h"
#include "filestore/filestore.h"
#include "filetree/filetree.h"
#include "filetree/group_commit.h"

namespace mfs {

class Shell;
class CommandHandler;

// Public keys by their SSH wire encoding.
using AuthorizedKeysMap = std::map<std::string, bool>;

// Standard base64 with '=' padding; anything else is an error.
Result<std::string> DecodeBase64(std::string_view text);
// The key's SSH wire encoding (the public-key blob; a certificate's own blob for a certificate).
Result<std::string> PublicKeyWire(ssh_key key);
// The key-type name at the start of a wire encoding.
Result<std::string> WireKeyType(std::string_view wire);
// "SHA256:" and the unpadded base64 of the SHA-256 digest of the wire encoding.
std::string Fingerprint(std::string_view wire);

// What admission of a key hands to the connection: the extension "pubkey-fp" holds the admitted
// key's fingerprint.
struct Permissions {
  std::map<std::string, std::string> Extensions;
};
// Admits an authorized key under any user name; otherwise "unknown public key for %q".
Result<Permissions> PublicKeyCallback(const AuthorizedKeysMap& keys, std::string_view user,
                                      std::string_view keyWire);

struct Dims {
  uint32_t width = 0;
  uint32_t height = 0;
};
// Width and height, big-endian, from bytes 0-3 and 4-7; none when fewer than 8 bytes are given.
std::optional<Dims> parseDims(std::string_view bytes);

// The fields of a "pty-req" payload that the daemon uses.
struct PtyRequest {
  std::string termEnv;
  Dims dims;
};
// Reads the terminal type (an SSH string) and the two sizes after it, never past the payload.
std::optional<PtyRequest> ParsePtyRequest(std::string_view payload);

// One session's command loop: reads commands from the Shell until the input ends or fails, hands
// each to the handler, writes the prompt after every command and empty line, then closes the
// Shell.
void RunCommandLoop(Shell& shell, CommandHandler& handler);

// What every session of the daemon answers from.
struct SessionServices {
  std::shared_ptr<Filestore> filestore;  // the default mode's store
  std::shared_ptr<FileTree> files;       // --files: the file mode's tree; none without it
  SessionBounds bounds;                  // what one file-mode session may take
  // --files on a daemon whose changes are flushed together: a session's end flushes them.
  std::shared_ptr<GroupCommit> commits;

  bool FileMode() const { return files != nullptr; }
};

// What one connection may hold.
struct ConnectionLimits {
  size_t maxSessions = 0;  // open sessions; the next channel open is refused
  size_t maxClients = 1;   // logged-in clients served side by side; later ones wait
};

class StartupLimiter;
class LoginSlot;
class ConnectionThreads;

class Sshd {
 public:
  Sshd(AuthorizedKeysMap authorizedKeys, SessionServices services, ConnectionLimits limits);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Makes the host key, listens on `address` ("host:port") and serves; returns only on failure.
  Status Listen(const std::string& address);
  // The accept loop on a listening socket: every connection on a thread of its own, bounded while
  // it has not logged in, and at most maxClients logged-in clients at a time. Returns only on
  // failure.
  Status HandleRequests(int listenFd, ssh_bind config);

 private:
  AuthorizedKeysMap authorizedKeys_;
  SessionServices services_;
  ConnectionLimits limits_;
  std::unique_ptr<StartupLimiter> startups_;
  std::unique_ptr<LoginSlot> login_;
  // Last, so that connections end before what they use goes.
  std::unique_ptr<ConnectionThreads> threads_;
};

}  // namespace mfs
