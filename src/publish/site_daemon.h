// The daemon's calls that the site's publishing makes: the root folder's identifier after a
// flush, IPNS keys and records, the kept versions in their own MFS folder beside the root, pins
// and garbage collection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "filestore/daemon_dialect.h"
#include "filestore/ipfsclient.h"

namespace mfs::publish {

// How an IPNS record is made: its validity and the time resolvers may cache it, as Kubo's
// durations ("168h", "1m").
struct RecordTimes {
  std::string lifetime = "168h";
  std::string ttl = "1m";
};

struct KeptVersion {
  std::string name;  // the UTC time it settled (publish/history.h)
  std::string hash;  // the site's root folder then
};

class SiteDaemon {
 public:
  SiteDaemon(std::shared_ptr<IpfsClient> ipfs, const DaemonDialect& dialect, std::string rootDir,
             std::string versionsDir);

  // Writes every change of the root folder to the daemon's blocks and gives its identifier.
  Result<std::string> FlushRoot() const;
  // The root folder's identifier as it is, flushed or not.
  Result<std::string> RootHash() const;
  // Writes every change of MFS to the daemon's blocks, the versions' folder's included.
  Status FlushAll() const;
  // The IPNS name of the key of that name in the daemon's keystore.
  Result<std::string> NameOfKey(const std::string& key) const;
  // Points the key's IPNS name at the folder of `hash`; works on a daemon without peers.
  Status Publish(const std::string& key, const std::string& hash, const RecordTimes& times) const;

  Status MakeVersionsFolder() const;
  Result<std::vector<KeptVersion>> Versions() const;
  // Keeps the folder of `hash` as the version `name`: a copy of its node, no bytes copied.
  Status KeepVersion(const std::string& name, const std::string& hash) const;
  Status DropVersion(const std::string& name) const;
  // What the version holds in the daemon's blocks, shared blocks counted in full.
  Result<uint64_t> VersionBytes(const std::string& name) const;

  // Removes every block that neither a pin nor the MFS tree, as flushed, holds.
  Status CollectGarbage() const;

  const std::string& versionsDir() const { return versionsDir_; }

 private:
  std::shared_ptr<IpfsClient> ipfs_;
  const DaemonDialect& dialect_;
  std::string root_;
  std::string versionsDir_;
};

}  // namespace mfs::publish
