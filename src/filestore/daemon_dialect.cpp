#include "filestore/daemon_dialect.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"

namespace mfs {

namespace {

std::string Octal(uint64_t mode, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(mode));
  return text;
}

// js-ipfs takes the mode as an option beside the path, and answers with it, as UnixFS keeps it:
// the system's own bits, 0 among them.
QueryPairs ModeAsOption(const std::string& storePath, uint32_t mode) {
  return {{"arg", storePath}, {"mode", Octal(mode & 07777, 4)}};
}

uint32_t ModeAsKept(uint64_t answered) {
  return static_cast<uint32_t>(answered & 07777);
}

// Kubo reads and shows a mode as Go's os.FileMode: the permission bits below, the set-id and
// sticky bits as flags far above (and a chmod's own low 07000 bits are dropped).
constexpr std::pair<uint32_t, uint64_t> kGoModeFlags[] = {
    {04000, 1ull << 23},  // os.ModeSetuid
    {02000, 1ull << 22},  // os.ModeSetgid
    {01000, 1ull << 20},  // os.ModeSticky
};

// Kubo keeps a mode of 0 as no mode at all, which reads back as 0644 or 0755. A mode of 0 is kept
// instead as the sticky bit alone: UnixFS stores that, its permission bits are all 0 as asked,
// and a sticky bit without them means nothing of its own, so it reads back as 0 again. (A chmod
// to exactly 1000 reads back as 0 too; js-ipfs keeps 0 as it is and needs no stand-in.)
constexpr uint32_t kZeroModeStandIn = 01000;

uint64_t GoModeOf(uint32_t mode) {
  uint64_t go = mode & 0777;
  for (const auto& [bit, flag] : kGoModeFlags) {
    if ((mode & bit) != 0) {
      go |= flag;
    }
  }
  return go;
}

// Kubo takes two arguments, the mode first.
QueryPairs ModeAsFirstArgument(const std::string& storePath, uint32_t mode) {
  const uint32_t kept = (mode & 07777) == 0 ? kZeroModeStandIn : mode & 07777;
  return {{"arg", Octal(GoModeOf(kept), 4)}, {"arg", storePath}};
}

uint32_t ModeOfGoMode(uint64_t answered) {
  uint32_t mode = static_cast<uint32_t>(answered & 0777);
  for (const auto& [bit, flag] : kGoModeFlags) {
    if ((answered & flag) != 0) {
      mode |= bit;
    }
  }
  return mode == kZeroModeStandIn ? 0 : mode;
}

constexpr DaemonDialect kJsIpfs{
    .name = "js-ipfs",
    .chmodQuery = ModeAsOption,
    .modeOfAnswer = ModeAsKept,
    .touchMakesFile = true,
    .listingCarriesModes = true,
    .nodeListingCarriesModes = false,
    .truncateKeepsPrefix = true,
    .metadataNeedsFlush = false,
    .flushAnswersNode = false,
    .moveReplacesFile = false,
    .writeFlushDeferrable = false,
    .writeChecksItsFolder = false,
    .brokenWriteOutlivesCall = false,
    .writeKeepsBytesOfItsNode = true,
    .keepsLinks = false,
    .splitsAtBackslashAndCaret = true,
    .trimsTrailingSpace = true,
    .copyRefusesTakenName = false,
};

constexpr DaemonDialect kKubo{
    .name = "kubo",
    .chmodQuery = ModeAsFirstArgument,
    .modeOfAnswer = ModeOfGoMode,
    .touchMakesFile = false,
    .listingCarriesModes = false,
    .nodeListingCarriesModes = true,
    .truncateKeepsPrefix = false,
    .metadataNeedsFlush = true,
    .flushAnswersNode = true,
    .moveReplacesFile = true,
    .writeFlushDeferrable = true,
    .writeChecksItsFolder = true,
    .brokenWriteOutlivesCall = true,
    .writeKeepsBytesOfItsNode = false,
    .keepsLinks = true,
    .splitsAtBackslashAndCaret = false,
    .trimsTrailingSpace = false,
    .copyRefusesTakenName = true,
};

struct Release {
  int major = 0;
  int minor = 0;
  int patch = 0;
  // Compares the fields in the order they are declared, as numbers: 0.41.0 ranks above 0.9.5,
  // which a text comparison would turn round. Reordering the fields would change the ranking.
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
    // Stops at the first character that is not part of the number, so "0.43.1-rc1" gives 0, 43 and
    // 1 and leaves `at` on the "-". A missing or overflowing number is an error.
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
  // With exceptions turned off, bad JSON comes back as a discarded value, which the is_object()
  // tests below catch.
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
