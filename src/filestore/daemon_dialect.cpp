#include "filestore/daemon_dialect.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace mfs {

namespace {

// js-ipfs takes the mode as an option beside the path.
QueryPairs ModeAsOption(const std::string& storePath, const std::string& octalMode) {
  return {{"arg", storePath}, {"mode", octalMode}};
}

// Kubo takes two arguments, the mode first.
QueryPairs ModeAsFirstArgument(const std::string& storePath, const std::string& octalMode) {
  return {{"arg", octalMode}, {"arg", storePath}};
}

constexpr DaemonDialect kJsIpfs{
    .name = "js-ipfs",
    .chmodQuery = ModeAsOption,
    .touchMakesFile = true,
    .listingCarriesModes = true,
    .nodeListingCarriesModes = false,
    .truncateKeepsPrefix = true,
    .metadataNeedsFlush = false,
    .moveReplacesFile = false,
    .brokenWriteOutlivesCall = false,
    .keepsLinks = false,
    .splitsAtBackslashAndCaret = true,
    .trimsTrailingSpace = true,
};

constexpr DaemonDialect kKubo{
    .name = "kubo",
    .chmodQuery = ModeAsFirstArgument,
    .touchMakesFile = false,
    .listingCarriesModes = false,
    .nodeListingCarriesModes = true,
    .truncateKeepsPrefix = false,
    .metadataNeedsFlush = true,
    .moveReplacesFile = true,
    .brokenWriteOutlivesCall = true,
    .keepsLinks = true,
    .splitsAtBackslashAndCaret = false,
    .trimsTrailingSpace = false,
};

struct Release {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const Release&) const = default;
};

// The first Kubo release whose chmod and touch keep a multi-block file's content.
constexpr Release kOldestSafeKubo{0, 41, 0};

// "0.43.1", also with a suffix such as "-rc1" or "-dev".
bool ParseRelease(std::string_view text, Release& release) {
  int* const parts[] = {&release.major, &release.minor, &release.patch};
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') {
        return false;
      }
      ++at;
    }
    const auto [next, ec] = std::from_chars(at, end, *parts[i]);
    if (ec != std::errc()) {
      return false;
    }
    at = next;
  }
  return at == end || *at == '-' || *at == '+';
}

}  // namespace

const DaemonDialect& JsIpfsDialect() {
  return kJsIpfs;
}
const DaemonDialect& KuboDialect() {
  return kKubo;
}

// Only Kubo names the Go release it was built with.
Result<DaemonIdentity> IdentityFromVersion(const std::string& answer) {
  const auto json = nlohmann::json::parse(answer, nullptr, false);
  const auto version = json.is_object() ? json.find("Version") : json.end();
  if (!json.is_object() || version == json.end() || !version->is_string()) {
    return Fail("version: the answer names no version: " + Quote(answer));
  }
  DaemonIdentity identity{&kJsIpfs, version->get<std::string>()};
  if (!json.contains("Golang")) {
    return identity;
  }
  identity.dialect = &kKubo;
  Release release;
  if (!ParseRelease(identity.version, release)) {
    return Fail("IPFS daemon: kubo " + Quote(identity.version) +
                " is a release this server cannot place; use kubo 0.41 or later");
  }
  if (release < kOldestSafeKubo) {
    return Fail("IPFS daemon: kubo " + identity.version +
                " loses file content on chmod, touch or writes past the end; use kubo 0.41 or "
                "later");
  }
  return identity;
}

Result<DaemonIdentity> IdentifyDaemon(const IpfsClient& ipfs) {
  Result<std::string> answer = ipfs.Call("version", {});
  if (!answer) {
    return Fail(answer.error());
  }
  return IdentityFromVersion(*answer);
}

}  // namespace mfs
