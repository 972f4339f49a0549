/*
 * Runs a background thread that turns a settled tree into a kept version and an IPNS record.
 * Finished changes reach Changed, which moves the timers; Run sleeps until the time NextRound
 * gives, then Round flushes, keeps, publishes and collects in that order. Other threads meet this
 * one through fields under mutex_ and the condition wake_, and the mutex is not held during the
 * daemon's calls. Prepare has to finish before the thread starts, because it fills those fields
 * without locking.
 */
#include "publish/site.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/log.h"

namespace mfs::publish {
namespace {

std::atomic<Site*> served{nullptr};

// How long the republish of an unchanged root waits: records carry a lifetime, and an offline
// daemon renews none of its own.
constexpr std::chrono::hours kRepublishEvery{4};

Time Now() {
  return std::chrono::floor<std::chrono::seconds>(Clock::now());
}

}  // namespace

void ServeSite(Site* site) {
  served.store(site);
}
Site* ServedSite() {
  return served.load();
}

std::chrono::milliseconds RetryPause(size_t failures) {
  constexpr std::chrono::milliseconds kFirst{1000};
  constexpr std::chrono::milliseconds kLongest{300'000};
  std::chrono::milliseconds pause = kFirst;
  // One failure gives 1 s, two give 2 s, nine give 256 s; the tenth doubles to 512 s and is cut to
  // 300 s. Stopping at the limit also keeps a long row of failures from overflowing the pause.
  for (size_t i = 1; i < failures && pause < kLongest; ++i) {
    pause *= 2;
  }
  return std::min(pause, kLongest);
}

Result<std::unique_ptr<Site>> Site::Start(std::shared_ptr<SiteDaemon> daemon, SiteOptions options,
                                          std::shared_ptr<SiteChanges> changes) {
  auto site = std::make_unique<Site>(std::move(daemon), std::move(options), std::move(changes));
  if (Status prepared = site->Prepare(); !prepared) {
    return Fail(prepared.error());
  }
  // The raw pointer stays good when the unique_ptr is moved, as the Site itself does not move, and
  // the destructor joins the thread before the members go.
  site->thread_ = std::jthread([raw = site.get()](std::stop_token stop) { raw->Run(stop); });
  return site;
}

Site::Site(std::shared_ptr<SiteDaemon> daemon, SiteOptions options,
           std::shared_ptr<SiteChanges> changes)
    : daemon_(std::move(daemon)), options_(std::move(options)), changes_(std::move(changes)) {}

Site::~Site() {
  // The shared SiteChanges may outlive this object, so its listener, which captures this, is taken
  // out first. A round already running is finished before join returns.
  changes_->OnChange(nullptr);
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
}

// The versions kept before, and the key's name. The first round comes once the site settles
// after start-up, so that a root changed while the server was down is kept and published too.
Status Site::Prepare() {
  if (Status made = daemon_->MakeVersionsFolder(); !made) {
    return Fail(
        Error::Wrap("cannot make the versions folder " + daemon_->versionsDir(), made.error()));
  }
  Result<std::vector<KeptVersion>> versions = daemon_->Versions();
  if (!versions) {
    return Fail(versions.error());
  }
  // An empty optional compares below every time, so an entry whose name does not parse loses to
  // any real version.
  const auto newest = std::ranges::max_element(
      *versions, {}, [](const KeptVersion& version) { return ParseVersionName(version.name); });
  if (newest != versions->end()) {
    newestVersion_ = newest->hash;
    newestTime_ = ParseVersionName(newest->name);
  }
  Log("site: keeping its versions in " + daemon_->versionsDir() + " (" +
      std::to_string(versions->size()) + " so far), shown under /.versions");
  if (options_.key.empty()) {
    state_.notPublishing = "no key to publish under (--publish KEY)";
  } else if (Result<std::string> name = daemon_->NameOfKey(options_.key); !name) {
    state_.notPublishing =
        "cannot publish under the key " + Quote(options_.key) + ": " + name.error().Message();
    Log("site: NOT publishing to IPNS, " + state_.notPublishing +
        "; the server runs on without publishing");
  } else {
    state_.name = *name;
    Log("site: publishing to /ipns/" + *name + " (key " + options_.key +
        ") once its changes settle");
  }
  // Counts as a change at start-up, so the first round waits for the settle time like any other.
  firstPending_ = lastChange_ = std::chrono::steady_clock::now();
  ++changesSeen_;
  state_.pending = true;
  changes_->OnChange([this] { Changed(); });
  return {};
}

void Site::Changed() {
  {
    const std::lock_guard lock(mutex_);
    lastChange_ = std::chrono::steady_clock::now();
    // Only the first change of a burst sets this, so that `longest` is measured from it and a
    // steady stream cannot put the round off for ever.
    if (!firstPending_) {
      firstPending_ = lastChange_;
    }
    ++changesSeen_;
    state_.pending = true;
  }
  wake_.notify_all();
}

// Expects mutex_ held. Gives the earliest moment at which something is due, possibly in the past,
// or none when there is nothing to wait for.
std::optional<Site::Tick> Site::NextRound() const {
  std::optional<Tick> next;
  const auto earliest = [&](Tick tick) { next = next ? std::min(*next, tick) : tick; };
  if (requested_ > answered_) {
    earliest(Tick::min());
  }
  // While a retry is pending the settle times are left out, so new changes do not shorten the
  // pause.
  if (retryAt_) {
    earliest(*retryAt_);
  } else if (firstPending_) {
    // With 3 s and 60 s, a single change at 0 is due at 3 s; changes every second from 0 on are
    // due at 60 s.
    earliest(std::min(lastChange_ + options_.settle, *firstPending_ + options_.longest));
  }
  if (!state_.name.empty() && !state_.published.empty()) {
    earliest(lastPublish_ + kRepublishEvery);
  }
  if (garbage_ && options_.collectEvery.count() != 0) {
    earliest(lastCollection_ + options_.collectEvery);
  }
  return next;
}

void Site::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const std::optional<Tick> next = NextRound();
    if (!next) {
      wake_.wait(lock, stop, [&] { return NextRound().has_value(); });
      continue;
    }
    if (std::chrono::steady_clock::now() < *next) {
      // A change or a request can move the due time either way, so the wait also ends when
      // NextRound gives another answer, and the loop starts over with it.
      wake_.wait_until(lock, stop, *next, [&] { return NextRound() != next; });
      continue;
    }
    // What the round will cover is fixed before unlocking. A change or request that arrives during
    // the round sets these fields anew or gets a higher number, and so leads to another round.
    const uint64_t asked = requested_;
    changesDone_ = changesSeen_;
    firstPending_.reset();
    retryAt_.reset();
    lock.unlock();
    Status round = Round();
    lock.lock();
    answered_ = asked;
    lastRound_ = round;
    if (!round) {
      state_.lastFailure = round.error().Message();
      retryAt_ = std::chrono::steady_clock::now() + RetryPause(++failures_);
      Log("site: " + state_.lastFailure + "; trying again in " +
          std::to_string(RetryPause(failures_).count() / 1000) + " s");
    } else {
      state_.lastFailure.clear();
      failures_ = 0;
      garbage_ = !collected_;
    }
    // If 5 changes were seen at the start and a sixth came during the round, 6 != 5 keeps this
    // true even after a success.
    state_.pending = changesSeen_ != changesDone_ || !round;
    wake_.notify_all();
  }
}

// One round: the root as it is now becomes a version, and is published.
Status Site::Round() {
  // The flush meets no change half made.
  Result<std::string> root = [&] {
    // This hold ends with the lambda, so changes wait for the flush but not for a slow publish.
    // Collect takes a hold of its own later, and one thread cannot have two at once.
    const auto quiet = changes_->HoldOff();
    return daemon_->FlushRoot();
  }();
  if (!root) {
    return Fail(Error::Wrap("cannot read the root folder", root.error()));
  }
  {
    const std::lock_guard lock(mutex_);
    state_.root = *root;
  }
  // Keeping comes before publishing, so a root that could not be kept is not published in this
  // round.
  if (Status kept = KeepVersion(*root); !kept) {
    return Fail(kept.error());
  }
  if (Status published = PublishRoot(*root); !published) {
    return Fail(published.error());
  }
  Collect();
  return {};
}

Status Site::KeepVersion(const std::string& hash) {
  // Compared with the newest version alone: going from A to B and back to A keeps A again under a
  // new time.
  if (hash == newestVersion_) {
    return {};
  }
  // A second state within the same second is named by the next one, so every state is kept.
  const Time time = newestTime_ ? std::max(Now(), *newestTime_ + std::chrono::seconds{1}) : Now();
  // If the newest version is 10:42:07 and the clock says the same or earlier, this one becomes
  // 10:42:08, so names keep rising even when the clock is set back.
  const std::string name = VersionName(time);
  if (Status kept = daemon_->KeepVersion(name, hash); !kept) {
    return Fail(Error::Wrap("cannot keep the version " + name, kept.error()));
  }
  // Remembered only after the daemon took it; after a failure the next round still sees an unkept
  // root.
  newestVersion_ = hash;
  newestTime_ = time;
  Log("site: kept version " + name + " = /ipfs/" + hash);
  Thin();
  return {};
}

// A version the rule drops is only logged when it cannot go: the next round tries again.
void Site::Thin() {
  Result<std::vector<KeptVersion>> versions = daemon_->Versions();
  if (!versions) {
    Log("site: cannot list the versions: " + versions.error().Message());
    return;
  }
  std::vector<Time> times;
  for (const KeptVersion& version : *versions) {
    // Entries with other names never reach the rule, so they are never dropped.
    if (std::optional<Time> time = ParseVersionName(version.name)) {
      times.push_back(*time);
    }
  }
  // Names run ahead of the clock while states settle more than once a second.
  const Time now = newestTime_ ? std::max(Now(), *newestTime_) : Now();
  for (const Time time : ThinnedOut(times, now, options_.retention)) {
    const std::string name = VersionName(time);
    if (Status dropped = daemon_->DropVersion(name); !dropped) {
      Log("site: cannot drop the version " + name + ": " + dropped.error().Message());
    } else {
      Log("site: dropped version " + name);
    }
  }
}

Status Site::PublishRoot(const std::string& hash) {
  std::string name;
  {
    const std::lock_guard lock(mutex_);
    const bool fresh = std::chrono::steady_clock::now() < lastPublish_ + kRepublishEvery;
    // The same root is skipped for four hours after its last publish, then sent again to renew the
    // record.
    if (state_.name.empty() || (state_.published == hash && fresh)) {
      return {};
    }
    name = state_.name;
  }
  if (Status published = daemon_->Publish(options_.key, hash, options_.record); !published) {
    return Fail(Error::Wrap("publishing /ipns/" + name + " -> /ipfs/" + hash + " failed",
                            published.error()));
  }
  Log("published /ipns/" + name + " -> /ipfs/" + hash);
  const std::lock_guard lock(mutex_);
  state_.published = hash;
  state_.publishedAt = Now();
  lastPublish_ = std::chrono::steady_clock::now();
  return {};
}

// The collection runs while no change of the tree does, after a flush of everything MFS holds:
// the daemon counts as live only what its flushed tree and its pins reach.
void Site::Collect() {
  // Cleared before the early return, so Run notes that garbage may be left. With collectEvery at
  // one hour and a round 20 minutes after the last collection, nothing is collected now, and
  // NextRound asks for a round at the full hour.
  collected_ = false;
  if (options_.collectEvery.count() == 0 ||
      std::chrono::steady_clock::now() < lastCollection_ + options_.collectEvery) {
    return;
  }
  const auto quiet = changes_->HoldOff();
  Status collected = daemon_->FlushAll();
  if (collected) {
    collected = daemon_->CollectGarbage();
  }
  // Set after a failure too, so the next attempt waits a whole collectEvery.
  lastCollection_ = std::chrono::steady_clock::now();
  collected_ = static_cast<bool>(collected);
  Log(collected ? std::string("site: the daemon collected its garbage")
                : "site: garbage collection failed: " + collected.error().Message());
}

SiteState Site::State() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

Status Site::PublishNow() {
  std::unique_lock lock(mutex_);
  // The number is a ticket: a round already running answers only lower ones, so the caller waits
  // for a round that starts after this call. The caller must not hold a Change, since that round's
  // HoldOff would wait for it while it waits here.
  const uint64_t asked = ++requested_;
  wake_.notify_all();
  wake_.wait(lock, [&] { return answered_ >= asked; });
  return lastRound_;
}

Result<std::string> Site::CurrentRoot() const {
  return daemon_->RootHash();
}

Result<std::vector<VersionSize>> Site::Versions() const {
  Result<std::vector<KeptVersion>> versions = daemon_->Versions();
  if (!versions) {
    return Fail(versions.error());
  }
  std::vector<VersionSize> sizes;
  for (KeptVersion& version : *versions) {
    Result<uint64_t> bytes = daemon_->VersionBytes(version.name);
    sizes.push_back({std::move(version.name), std::move(version.hash),
                     bytes ? std::optional(*bytes) : std::nullopt});
  }
  // The names have fixed width with the largest unit first, so sorting them as text puts the
  // oldest version first.
  std::ranges::sort(sizes, {}, &VersionSize::name);
  return sizes;
}

}  // namespace mfs::publish
