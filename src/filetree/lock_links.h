// Emacs's lock files: a symbolic link ".#NAME" beside a file NAME whose buffer has unsaved
// changes, with its holder ("user@host.pid:boot") as the target. They are held in the server's
// memory, shared by every session, and never reach the store. A lock outlives the session that
// made it, as one on a disk does (TRAMP ends and remakes its connection while the buffer keeps
// its lock); once every place is taken, the oldest lock of a session that has ended gives way to
// a new one. One made where no session owns the thread (SFTP, scp) lives until it is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "filetree/filetree.h"

namespace mfs {

struct LockLinkLimits {
  size_t links = 10000;       // held at once, by every session together
  size_t sessionLinks = 500;  // held at once by one session
  size_t targetBytes = 4095;  // a target's length, as a file system's PATH_MAX - 1
};

// The session that makes lock links on this thread, for the object's life: its links count
// against its own bound, and give way to new ones once it has ended and every place is taken.
class LockLinkOwner {
 public:
  using Token = std::weak_ptr<const int>;
  LockLinkOwner();
  ~LockLinkOwner();
  LockLinkOwner(const LockLinkOwner&) = delete;
  LockLinkOwner& operator=(const LockLinkOwner&) = delete;
  // The calling thread's owner; an empty token on a thread of none.
  static Token Current();

  // Makes `owner` the calling thread's for the object's life: a pipeline stage makes links for
  // its session.
  class Lent {
   public:
    explicit Lent(Token owner);
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    Token outer_;
  };

 private:
  std::shared_ptr<const int> token_;
  Token outer_;
};

// True for a path whose last segment names a lock file (".#NAME").
bool IsLockLinkName(std::string_view path);

// The tree over `site` in which the lock links live in memory: MakeLink of a lock name holds it
// there, Stat, List and Remove see it, and every other change of a held link is refused (its
// target is only text and never followed). Names longer than a file system takes are refused. Links
// below a folder that is moved or removed go with it. Every other path, and every other link, is
// `site`'s.
std::shared_ptr<FileTree> NewLockLinkTree(std::shared_ptr<FileTree> site,
                                          std::function<int64_t()> now = nullptr,
                                          LockLinkLimits limits = {});

}  // namespace mfs
