/*
 * Wraps the daemon's HTTP calls that publishing needs and checks what comes back. Calls whose
 * answer is read as one object go through ObjectOf and TextField, which turn malformed JSON into
 * an error or an empty text; calls where only success counts use Run. The methods are const and
 * keep nothing between calls, so the order of calls, such as flushing before a collection, is up
 * to Site.
 */
#include "publish/site_daemon.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/log.h"

namespace mfs::publish {
namespace {

Result<nlohmann::json> ObjectOf(std::string_view command, const Result<std::string>& body) {
  if (!body) {
    return Fail(body.error());  // the client's error names the command
  }
  // With exceptions turned off, bad JSON parses to a discarded value, which is no object and so
  // ends in the error below.
  nlohmann::json answer = nlohmann::json::parse(*body, nullptr, false);
  if (!answer.is_object()) {
    return Fail(std::string(command) + ": the daemon's answer is no object: " + Quote(*body));
  }
  return answer;
}

// A field that is missing, null or not a string reads as "", so callers have one case to test.
std::string TextField(const nlohmann::json& object, std::string_view field) {
  const auto found = object.find(field);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The dialect is held by reference and must outlive this object.
SiteDaemon::SiteDaemon(std::shared_ptr<IpfsClient> ipfs, const DaemonDialect& dialect,
                       std::string rootDir, std::string versionsDir)
    : ipfs_(std::move(ipfs)),
      dialect_(dialect),
      root_(std::move(rootDir)),
      versionsDir_(std::move(versionsDir)) {}

Result<std::string> SiteDaemon::FlushRoot() const {
  Result<std::string> flushed = ipfs_->Call("files/flush", {{"arg", root_}});
  if (!flushed) {
    return Fail(flushed.error());
  }
  if (dialect_.flushAnswersNode) {
    Result<nlohmann::json> answer = ObjectOf("files/flush", flushed);
    // An answer without a usable Cid is no failure, since the flush itself succeeded; the
    // identifier is then asked for separately. Site holds changes off across both calls, so the
    // second one sees the state just flushed.
    if (answer && !TextField(*answer, "Cid").empty()) {
      return TextField(*answer, "Cid");
    }
  }
  return RootHash();
}

Result<std::string> SiteDaemon::RootHash() const {
  Result<nlohmann::json> stat = ObjectOf("files/stat", ipfs_->Call("files/stat", {{"arg", root_}}));
  if (!stat) {
    return Fail(stat.error());
  }
  std::string hash = TextField(*stat, "Hash");
  // An empty identifier must not get further, as callers build "/ipfs/" paths from it.
  if (hash.empty()) {
    return Fail("files/stat: the answer names no node: " + Quote(stat->dump()));
  }
  return hash;
}

Status SiteDaemon::FlushAll() const {
  return ipfs_->Run("files/flush", {{"arg", "/"}});
}

Result<std::string> SiteDaemon::NameOfKey(const std::string& key) const {
  Result<nlohmann::json> answer = ObjectOf("key/list", ipfs_->Call("key/list", {{"l", "true"}}));
  if (!answer) {
    return Fail(answer.error());
  }
  const auto keys = answer->find("Keys");
  if (keys != answer->end() && keys->is_array()) {
    for (const nlohmann::json& entry : *keys) {
      // Entries of another shape or without an Id are passed over, so a missing list, an unknown
      // key and a key without an Id all end in the same error.
      if (entry.is_object() && TextField(entry, "Name") == key && !TextField(entry, "Id").empty()) {
        return TextField(entry, "Id");
      }
    }
  }
  return Fail("the daemon's keystore has no key " + Quote(key));
}

Status SiteDaemon::Publish(const std::string& key, const std::string& hash,
                           const RecordTimes& times) const {
  // The record expires after its lifetime; at the default 168h, Site's republishing every four
  // hours renews it long before that.
  Result<nlohmann::json> answer =
      ObjectOf("name/publish", ipfs_->Call("name/publish", {{"arg", "/ipfs/" + hash},
                                                            {"key", key},
                                                            {"allow-offline", "true"},
                                                            {"lifetime", times.lifetime},
                                                            {"ttl", times.ttl}}));
  if (!answer) {
    return Fail(answer.error());
  }
  // A call that succeeds is not enough: the record must name exactly the path that was asked for.
  if (TextField(*answer, "Value") != "/ipfs/" + hash) {
    return Fail("name/publish: the record names " + Quote(TextField(*answer, "Value")) +
                " instead of /ipfs/" + hash);
  }
  return {};
}

Status SiteDaemon::MakeVersionsFolder() const {
  // With parents set, a folder that already exists is no error, so this can run at every start.
  return ipfs_->Run("files/mkdir", {{"arg", versionsDir_}, {"parents", "true"}});
}

Result<std::vector<KeptVersion>> SiteDaemon::Versions() const {
  // The long listing is needed for the hashes; without it the daemon gives names only.
  Result<nlohmann::json> answer =
      ObjectOf("files/ls", ipfs_->Call("files/ls", {{"arg", versionsDir_}, {"long", "true"}}));
  if (!answer) {
    return Fail(answer.error());
  }
  std::vector<KeptVersion> versions;
  const auto entries = answer->find("Entries");
  // A missing or null list counts as an empty folder, not as a failure.
  if (entries != answer->end() && entries->is_array()) {
    for (const nlohmann::json& entry : *entries) {
      if (entry.is_object()) {
        versions.push_back({TextField(entry, "Name"), TextField(entry, "Hash")});
      }
    }
  }
  return versions;
}

Status SiteDaemon::KeepVersion(const std::string& name, const std::string& hash) const {
  // The two arguments go by position, source first and destination second. Being part of the MFS
  // tree is what keeps the version's blocks from being collected, so no pin is set.
  return ipfs_->Run("files/cp", {{"arg", "/ipfs/" + hash}, {"arg", versionsDir_ + "/" + name}});
}

Status SiteDaemon::DropVersion(const std::string& name) const {
  return ipfs_->Run("files/rm", {{"arg", versionsDir_ + "/" + name}, {"recursive", "true"}});
}

Result<uint64_t> SiteDaemon::VersionBytes(const std::string& name) const {
  Result<nlohmann::json> answer =
      ObjectOf("files/stat", ipfs_->Call("files/stat", {{"arg", versionsDir_ + "/" + name}}));
  if (!answer) {
    return Fail(answer.error());
  }
  const auto size = answer->find("CumulativeSize");
  return size != answer->end() && size->is_number_unsigned() ? size->get<uint64_t>() : 0;
}

// The collection streams one object per removed block, and an object with an Error where one
// could not be removed.
Status SiteDaemon::CollectGarbage() const {
  Result<std::string> answer = ipfs_->Call("repo/gc", {{"quiet", "true"}});
  if (!answer) {
    return Fail(answer.error());
  }
  std::istringstream lines(*answer);
  // The answer is a row of objects, one to a line, so it cannot be parsed as a whole. An empty
  // answer means success, lines that do not parse are skipped, and the first Error ends the check,
  // though blocks already removed stay removed.
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object() && !TextField(object, "Error").empty()) {
      return Fail("repo/gc: " + TextField(object, "Error"));
    }
  }
  return {};
}

}  // namespace mfs::publish
