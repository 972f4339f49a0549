// The site as a whole: once its changes settle, its root folder is kept as a version, the
// versions are thinned, the root is published to IPNS under the operator's key, and, when asked
// for, the daemon collects its garbage. One thread of the site's own does all of it, so a save
// never waits for a publish and a failing publish never fails a save.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "publish/changes.h"
#include "publish/history.h"
#include "publish/site_daemon.h"

namespace mfs::publish {

struct SiteOptions {
  std::string key;  // the keystore's key to publish under; "" publishes nothing
  RecordTimes record;
  // The site has settled once no change came for `settle`, or `longest` after the first change
  // not yet published, whatever comes later.
  std::chrono::milliseconds settle{3000};
  std::chrono::milliseconds longest{60000};
  Retention retention;
  // How often the daemon collects garbage, between changes, after a settled state; 0 never.
  std::chrono::seconds collectEvery{0};
};

// The pause before a failed round is tried again, growing with the failures in a row.
std::chrono::milliseconds RetryPause(size_t failures);

struct SiteState {
  std::string root;           // the root folder's identifier as last seen
  std::string name;           // the IPNS name published to; "" when not publishing
  std::string notPublishing;  // why nothing is published, when it is not
  std::string published;      // the identifier last published; "" before the first
  std::optional<Time> publishedAt;
  bool pending = false;     // a change is not yet kept and published
  std::string lastFailure;  // the last round's failure, "" once one succeeded
};

struct VersionSize {
  std::string name;
  std::string hash;
  std::optional<uint64_t> bytes;  // none when the daemon could not say
};

class Site {
 public:
  // Start-up: makes the versions folder, finds the key's name and says in the log what the site
  // publishes to (or why it publishes nothing), then starts the site's thread.
  static Result<std::unique_ptr<Site>> Start(std::shared_ptr<SiteDaemon> daemon,
                                             SiteOptions options,
                                             std::shared_ptr<SiteChanges> changes);
  Site(std::shared_ptr<SiteDaemon> daemon, SiteOptions options,
       std::shared_ptr<SiteChanges> changes);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  SiteState State() const;
  // Keeps and publishes the root as it is now, and gives the round's outcome.
  Status PublishNow();
  Result<std::vector<VersionSize>> Versions() const;
  // The root folder's identifier now, changes not yet kept included.
  Result<std::string> CurrentRoot() const;

 private:
  using Tick = std::chrono::steady_clock::time_point;

  Status Prepare();
  void Changed();
  void Run(std::stop_token stop);
  std::optional<Tick> NextRound() const;
  Status Round();
  Status KeepVersion(const std::string& hash);
  void Thin();
  Status PublishRoot(const std::string& hash);
  void Collect();

  std::shared_ptr<SiteDaemon> daemon_;
  const SiteOptions options_;
  std::shared_ptr<SiteChanges> changes_;

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  SiteState state_;
  uint64_t changesSeen_ = 0;  // changes counted so far
  uint64_t changesDone_ = 0;  // those the last round took in
  std::optional<Tick> firstPending_;
  Tick lastChange_{};
  std::optional<Tick> retryAt_;
  size_t failures_ = 0;
  uint64_t requested_ = 0;  // rounds asked for with PublishNow
  uint64_t answered_ = 0;   // the last of them that a round has answered
  Status lastRound_;
  std::string newestVersion_;       // the identifier of the newest kept version
  std::optional<Time> newestTime_;  // and its time
  Tick lastCollection_{};
  // Whether the last round's collection ran, and whether a round since the last collection may
  // have left garbage, for a collection of its own once one is due.
  bool collected_ = false;
  bool garbage_ = false;
  Tick lastPublish_{};

  std::jthread thread_;  // last: it stops before the rest goes
};

// The site this process serves, for the `site` command; none when the site is not kept.
void ServeSite(Site* site);
Site* ServedSite();

}  // namespace mfs::publish
