#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/descriptors.h"
#include "base/fixed.h"
#include "base/log.h"
#include "filestore/daemon_dialect.h"
#include "filestore/filestore.h"
#include "filestore/ipfsclient.h"
#include "filetree/filetree.h"
#include "filetree/group_commit.h"
#include "filetree/input_ordered.h"
#include "filetree/links.h"
#include "filetree/lock_links.h"
#include "filetree/open_files.h"
#include "filetree/permissions.h"
#include "filetree/rules.h"
#include "filetree/saves.h"
#include "filetree/size_bounds.h"
#include "filetree/stamped_tree.h"
#include "main/main.h"
#include "publish/site.h"
#include "publish/site_daemon.h"
#include "publish/site_tree.h"
#include "sshd/sshd.h"

namespace mfs {
namespace {

// ---- Start-up ----

[[noreturn]] void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

// Sessions each hold a terminal pair and the daemon its sockets: allow as many as the system does.
// Returns the line that says how many that is.
std::string RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "open file limit: unknown";
  }
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      limit.rlim_cur = before;
    }
  }
  return "open file limit: " + std::to_string(limit.rlim_cur) + " (was " + std::to_string(before) +
         ", hard limit " + std::to_string(limit.rlim_max) + ")";
}

size_t ClientsServed(const Flags& flags) {
  if (!flags.files) {
    return 1;
  }
  return flags.maxClients != 0 ? flags.maxClients : fixed::kFileModeClients;
}

void LogUnreadableLines(const std::vector<size_t>& lines) {
  for (const size_t line : lines) {
    Log("authorized_keys: skipping line " + std::to_string(line) + ", which holds no readable key");
  }
}

// The file mode's tree speaks the daemon's own dialect: start-up asks which daemon it is, says so
// in the log and refuses a daemon that would lose files.
const DaemonDialect& IdentifiedDaemon(const IpfsClient& ipfs, const std::string& address) {
  Result<DaemonIdentity> daemon = IdentifyDaemon(ipfs);
  if (!daemon) {
    Fatal(daemon.error().Message());
  }
  Log("IPFS daemon: " + std::string(daemon->dialect->name) + " " + daemon->version + " at " +
      address);
  return *daemon->dialect;
}

// Where the daemon can leave its changes unflushed, `commits` is the group that flushes them
// together.
std::unique_ptr<FileTree> NewFileModeTree(std::shared_ptr<IpfsClient> ipfs,
                                          const std::string& rootDir, const DaemonDialect& dialect,
                                          std::shared_ptr<GroupCommit>& commits) {
  commits = NewDaemonGroupCommit(ipfs, rootDir, dialect);
  return NewIpfsFileTree(std::move(ipfs), rootDir, dialect, commits);
}

publish::SiteOptions SiteOptionsOf(const Flags& flags) {
  return publish::SiteOptions{
      .key = flags.publishKey,
      .record = {.lifetime = flags.publishLifetime, .ttl = flags.publishTtl},
      .settle = std::chrono::milliseconds(flags.settleMs),
      .longest = std::chrono::milliseconds(flags.settleMaxMs),
      .retention = {.allHours = flags.keepAllHours,
                    .dailyDays = flags.keepDailyDays,
                    .monthlyMonths = flags.keepMonthlyMonths},
      .collectEvery = std::chrono::seconds(flags.gcEverySeconds)};
}

// The site's versions and publishing over the daemon's tree of the site.
std::shared_ptr<FileTree> WithSite(std::shared_ptr<FileTree> live,
                                   const std::shared_ptr<IpfsClient>& ipfs,
                                   const DaemonDialect& dialect, const Flags& flags,
                                   std::unique_ptr<publish::Site>& site) {
  const std::string versionsDir =
      flags.versionsDir.empty() ? flags.rootDir + ".versions" : flags.versionsDir;
  if (tree::IsAtOrBelow(versionsDir, flags.rootDir) ||
      tree::IsAtOrBelow(flags.rootDir, versionsDir)) {
    Fatal("the versions folder " + versionsDir + " must lie outside the root folder " +
          flags.rootDir + " (--versions-dir)");
  }
  auto changes = std::make_shared<publish::SiteChanges>();
  auto daemon = std::make_shared<publish::SiteDaemon>(ipfs, dialect, flags.rootDir, versionsDir);
  Result<std::unique_ptr<publish::Site>> started =
      publish::Site::Start(daemon, SiteOptionsOf(flags), changes);
  if (!started) {
    Fatal("site: " + started.error().Message());
  }
  site = std::move(*started);
  publish::ServeSite(site.get());
  return publish::NewSiteTree(std::move(live), NewIpfsFileTree(ipfs, versionsDir, dialect),
                              std::move(changes));
}

// SIGTERM and SIGINT end the file mode's server once its changes are flushed: they are held
// back in every thread, from before the first thread starts (each inherits the mask), and one
// thread of their own waits for them.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

void HoldStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

class FlushedShutdown {
 public:
  // `commits` may be null: nothing is left to flush then.
  explicit FlushedShutdown(std::shared_ptr<GroupCommit> commits)
      : commits_(std::move(commits)), signals_(StopSignals()), waiter_([this] { Wait(); }) {}
  // The process ends in Wait, or by _Exit elsewhere: the waiting thread is never joined.
  ~FlushedShutdown() { waiter_.detach(); }

 private:
  void Wait() {
    int signal = 0;
    while (sigwait(&signals_, &signal) != 0) {
    }
    if (commits_ != nullptr) {
      Log("stopping: flushing the last changes");
      if (Status flushed = commits_->Sync(); !flushed) {
        Log("stopping: " + flushed.error().Message());
      }
    }
    // Ends as the signal itself would have.
    std::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    std::raise(signal);
  }

  std::shared_ptr<GroupCommit> commits_;
  const sigset_t signals_;
  std::jthread waiter_;
};

}  // namespace

int Main(std::span<const std::string_view> args) {
  auto flags = ParseFlags(args);
  if (!flags) {
    std::fprintf(stderr, "mfs-sshd: %s\n%s", flags.error().Message().c_str(), Usage().c_str());
    return 2;
  }
  if (flags->help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (flags->version) {
    std::fputs("mfs-sshd " MFS_SSHD_VERSION "\n", stdout);
    return 0;
  }
  // A peer that goes away must end only its connection, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (flags->files) {
    HoldStopSignals();
  }
  const std::string openFileLimit = RaiseOpenFileLimit();

  auto text = ReadWholeFile(flags->authorizedKeys);
  if (!text) {
    Fatal("Failed to load authorized_keys, err: " + text.error().Message());
  }
  AuthorizedKeys authorized = ParseAuthorizedKeys(*text);
  LogUnreadableLines(authorized.unreadableLines);

  const std::shared_ptr<IpfsClient> ipfs = NewIpfsClient(flags->ipfsApi, fixed::kIpfsCallDeadline);
  auto store = NewIPFSFilestore(ipfs, flags->rootDir);
  if (!store) {
    Fatal(store.error().Message());
  }
  SessionServices services{.filestore = std::shared_ptr<Filestore>(std::move(*store)),
                           .files = nullptr,
                           .bounds = SessionBounds{.memoryBytes = flags->sessionMemory,
                                                   .maxFileBytes = flags->maxFileSize},
                           .commits = nullptr};
  std::unique_ptr<publish::Site> publishing;  // the site's own thread, as long as the server runs
  if (flags->files) {
    // The default mode's log is fixed; the file mode, whose SFTP handles hold descriptors, tells.
    Log(openFileLimit);
    KeepDescriptorsForLogins();
    // A look-up waits for the sessions that took input before its own to take it in; outermost,
    // the table of open files, which every rename and removal of the sessions goes through.
    const DaemonDialect& dialect = IdentifiedDaemon(*ipfs, flags->ipfsApi);
    std::shared_ptr<FileTree> site =
        NewFileModeTree(ipfs, flags->rootDir, dialect, services.commits);
    if (!flags->publishKey.empty() || flags->versions) {
      site = WithSite(std::move(site), ipfs, dialect, *flags, publishing);
    }
    const std::shared_ptr<FileTree> ordered =
        NewInputOrderedTree(NewLinkFollowingTree(tree::NewOwnerBitsTree(NewLockLinkTree(
            NewStampedFileTree(NewSizeBoundTree(std::move(site), flags->maxFileSize))))));
    // Before any session can stage a file of its own, in the listings that show staging names.
    tree::RecoverLeftovers(*ordered);
    services.files = tree::NewOpenFilesTree(ordered);
  }
  std::optional<FlushedShutdown> shutdown;
  if (flags->files) {
    shutdown.emplace(services.commits);
  }
  Sshd daemon(
      std::move(authorized.keys), std::move(services),
      ConnectionLimits{.maxSessions = flags->maxSessions, .maxClients = ClientsServed(*flags)});
  const Status served = daemon.Listen(flags->listen);
  Fatal(served ? "ssh daemon stopped" : served.error().Message());
}

}  // namespace mfs
