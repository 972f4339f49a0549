#include <charconv>
#include <string>
#include <variant>

#include "base/log.h"
#include "main/main.h"

namespace mfs {
namespace {

// ---- Command line ----

bool ValidPort(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// "host:port" or "[v6-host]:port", with a non-empty host and a port from 1 to 65535.
bool ValidHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  std::string_view host = address.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      return false;
    }
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  return ValidPort(address.substr(colon + 1));
}

// A flag with a value: text, or a count that `valid` has checked to be a number.
struct ValueFlag {
  std::string_view name;
  std::variant<std::string Flags::*, size_t Flags::*> field;
  bool (*valid)(std::string_view);
};

bool NonEmpty(std::string_view value) {
  return !value.empty();
}
bool AbsolutePath(std::string_view value) {
  return !value.empty() && value.front() == '/';
}
// 1 to a million.
bool PositiveCount(std::string_view value) {
  size_t count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  return ec == std::errc() && end == value.data() + value.size() && count >= 1 &&
         count <= 1'000'000;
}

// 0 to a million.
bool Count(std::string_view value) {
  return value == "0" || PositiveCount(value);
}

// A size in bytes, from 64 KiB to 1 PiB.
bool ByteCount(std::string_view value) {
  size_t count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  return ec == std::errc() && end == value.data() + value.size() && count >= (size_t{1} << 16) &&
         count <= (size_t{1} << 50);
}

constexpr ValueFlag kValueFlags[] = {
    {"--authorized-keys", &Flags::authorizedKeys, NonEmpty},
    {"--listen", &Flags::listen, ValidHostPort},
    {"--ipfs-api", &Flags::ipfsApi, ValidHostPort},
    {"--root-dir", &Flags::rootDir, AbsolutePath},
    {"--max-sessions", &Flags::maxSessions, PositiveCount},
    {"--max-clients", &Flags::maxClients, PositiveCount},
    {"--session-memory", &Flags::sessionMemory, ByteCount},
    {"--max-file-size", &Flags::maxFileSize, ByteCount},
    {"--publish", &Flags::publishKey, NonEmpty},
    {"--versions-dir", &Flags::versionsDir, AbsolutePath},
    {"--settle-ms", &Flags::settleMs, PositiveCount},
    {"--settle-max-ms", &Flags::settleMaxMs, PositiveCount},
    {"--publish-lifetime", &Flags::publishLifetime, NonEmpty},
    {"--publish-ttl", &Flags::publishTtl, NonEmpty},
    {"--keep-all-hours", &Flags::keepAllHours, Count},
    {"--keep-daily-days", &Flags::keepDailyDays, Count},
    {"--keep-monthly-months", &Flags::keepMonthlyMonths, Count},
    {"--gc-every", &Flags::gcEverySeconds, Count},
};

// A flag without a value: its presence sets the field.
struct BoolFlag {
  std::string_view name;
  bool Flags::*field;
};

constexpr BoolFlag kBoolFlags[] = {
    {"--files", &Flags::files},
    {"--versions", &Flags::versions},
    {"--help", &Flags::help},
    {"--version", &Flags::version},
};

const BoolFlag* FindBoolFlag(std::string_view name) {
  for (const BoolFlag& flag : kBoolFlags) {
    if (flag.name == name) {
      return &flag;
    }
  }
  return nullptr;
}

const ValueFlag* FindFlag(std::string_view name) {
  for (const ValueFlag& flag : kValueFlags) {
    if (flag.name == name) {
      return &flag;
    }
  }
  return nullptr;
}

}  // namespace

Result<Flags> ParseFlags(std::span<const std::string_view> args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (const BoolFlag* flag = FindBoolFlag(arg)) {
      flags.*(flag->field) = true;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const ValueFlag* flag = FindFlag(name);
    if (flag == nullptr) {
      return Fail(arg.starts_with("-") ? "unknown flag " + std::string(name)
                                       : "unexpected argument " + std::string(arg));
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail("flag needs a value: " + std::string(name));
    }
    if (!flag->valid(value)) {
      return Fail("invalid value " + Quote(value) + " for flag " + std::string(name));
    }
    if (const auto* text = std::get_if<std::string Flags::*>(&flag->field)) {
      flags.** text = std::string(value);
    } else {
      std::from_chars(value.data(), value.data() + value.size(),
                      flags.*std::get<size_t Flags::*>(flag->field));
    }
  }
  // The default mode serves one client at a time, always.
  if (flags.maxClients != 0 && !flags.files) {
    return Fail("flag --max-clients needs --files");
  }
  if ((!flags.publishKey.empty() || flags.versions) && !flags.files) {
    return Fail("flags --publish and --versions need --files");
  }
  return flags;
}

std::string Usage() {
  std::string usage = "Usage: mfs-sshd [flags]\n";
  const auto line = [&](std::string_view flag, std::string_view text, std::string_view def) {
    usage += "  ";
    usage += flag;
    usage.append(flag.size() < 26 ? 26 - flag.size() : 1, ' ');
    usage += text;
    if (!def.empty()) {
      usage += " (default ";
      usage += def;
      usage += ")";
    }
    usage += "\n";
  };
  line("--authorized-keys PATH", "the authorized-keys file", fixed::kAuthorizedKeysPath);
  line("--listen HOST:PORT", "the SSH listen address", fixed::kListenAddress);
  line("--ipfs-api HOST:PORT", "the IPFS daemon's HTTP RPC API", fixed::kIpfsApiAddress);
  line("--root-dir PATH", "the root folder in the IPFS file tree", fixed::kRootDir);
  line("--max-sessions N", "sessions one connection may open at once",
       std::to_string(fixed::kMaxSessions));
  line("--max-clients N", "logged-in clients served at once in the file mode",
       std::to_string(fixed::kFileModeClients));
  line("--session-memory BYTES", "what one file-mode shell session may hold in memory",
       std::to_string(SessionBounds{}.memoryBytes));
  line("--max-file-size BYTES", "the largest file that SFTP writes or resizes",
       std::to_string(SessionBounds{}.maxFileBytes));
  line("--files", "file mode: open, save and list the files below the root from Emacs", "");
  line("--publish KEY", "publish the root to IPNS under the keystore's KEY once changes settle",
       "");
  line("--versions", "keep every settled state under /.versions (--publish does too)", "");
  line("--versions-dir PATH", "the MFS folder of the versions",
       "the root folder's name + .versions");
  line("--settle-ms N", "a site has settled after N ms without a change", "3000");
  line("--settle-max-ms N", "or N ms after its first unpublished change", "60000");
  line("--publish-lifetime D", "how long an IPNS record is valid", "168h");
  line("--publish-ttl D", "how long resolvers may cache it", "1m");
  line("--keep-all-hours N", "keep every version of the last N hours", "24");
  line("--keep-daily-days N", "then the newest of each day for N days", "30");
  line("--keep-monthly-months N", "then the newest of each month for N months", "12");
  line("--gc-every SECONDS", "collect the daemon's garbage between changes this often, 0 never",
       "0");
  line("--help", "print this help", "");
  line("--version", "print the version", "");
  return usage;
}

}  // namespace mfs
