// How the daemon's answers read: its error messages as the tree's kinds of failure, and its JSON
// objects as entries.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/log.h"
#include "filestore/daemon_dialect.h"
#include "filetree/daemon_tree.h"
#include "filetree/rules.h"

namespace mfs::daemon {

using tree::PathError;

// Reading at or past the end of a file, which js-ipfs refuses while a file system gives nothing.
const Error& ErrPastTheEnd() {
  static const Error kind("offset past the end of the file");
  return kind;
}

namespace {

// The messages of js-ipfs 0.66 and Kubo (after "command: ") and the kind each one stands for.
struct KnownAnswer {
  enum class Match { kWhole, kPrefix, kSuffix, kContains };
  Match match;
  std::string_view text;
  const Error& (*kind)();
};
constexpr KnownAnswer kKnownAnswers[] = {
    // files/stat, files/rm, files/ls, files/write without create, files/touch, files/mv
    {KnownAnswer::Match::kSuffix, " does not exist", ErrNoSuchFile},
    {KnownAnswer::Match::kPrefix, "Intermediate directory path ", ErrNoSuchFile},  // files/mkdir
    {KnownAnswer::Match::kPrefix, "destination did not exist", ErrNoSuchFile},     // mv, cp
    {KnownAnswer::Match::kWhole, "directory already has entry by that name", ErrFileExists},
    // Kubo: files/cp onto a taken name ("cp: cannot put node in path PATH: directory already...")
    {KnownAnswer::Match::kSuffix, ": directory already has entry by that name", ErrFileExists},
    {KnownAnswer::Match::kWhole, "file already exists", ErrFileExists},  // files/mkdir
    {KnownAnswer::Match::kSuffix, ": Not a directory", ErrNotAFolder},   // files/write
    {KnownAnswer::Match::kSuffix, " is a directory, use -r to remove directories", ErrIsAFolder},
    {KnownAnswer::Match::kSuffix, " was not a file or raw bytes", ErrIsAFolder},  // files/read
    {KnownAnswer::Match::kWhole, "not a file", ErrIsAFolder},                     // files/write
    {KnownAnswer::Match::kWhole, "Offset must be less than the file size", ErrPastTheEnd},
    // Kubo: files/read and files/write of a folder, files/mkdir below a file, files/read at or
    // past the end ("offset was past end of file (N > M)")
    {KnownAnswer::Match::kSuffix, " was not a file", ErrIsAFolder},
    {KnownAnswer::Match::kSuffix, " was not a directory", ErrNotAFolder},
    {KnownAnswer::Match::kPrefix, "offset was past end of file (", ErrPastTheEnd},
    // Kubo: files/mv into a folder that is a symbolic link ("PATH/ is not a directory")
    {KnownAnswer::Match::kSuffix, " is not a directory", ErrNotAFolder},
    // Kubo: files/rm below a symbolic link (a bare JSON string: "PATH: expected *mfs.Directory,
    // didn't get it. This is likely a race condition")
    {KnownAnswer::Match::kContains, "expected *mfs.Directory, didn't get it", ErrNotAFolder},
    // Kubo: files/read and files/write of a symbolic link
    {KnownAnswer::Match::kWhole, "symlinks not yet supported", ErrNotSupported},
};

bool Matches(const KnownAnswer& known, std::string_view message) {
  switch (known.match) {
    case KnownAnswer::Match::kWhole:
      return message == known.text;
    case KnownAnswer::Match::kPrefix:
      return message.starts_with(known.text);
    case KnownAnswer::Match::kSuffix:
      return message.ends_with(known.text);
    case KnownAnswer::Match::kContains:
      return message.contains(known.text);
  }
  return false;
}

// Go's os.ModeSymlink, which Kubo's files/stat carries in its Mode for a symbolic link.
constexpr unsigned long kGoLinkBit = 1ul << 27;

uint32_t ModeOf(const nlohmann::json& answer, EntryKind kind, const DaemonDialect& dialect) {
  if (kind == EntryKind::kLink) {
    return 0777;
  }
  if (const auto mode = answer.find("Mode"); mode != answer.end() && mode->is_string()) {
    const std::string& text = mode->get_ref<const std::string&>();
    char* end = nullptr;
    const unsigned long long bits = std::strtoull(text.c_str(), &end, 8);
    if (!text.empty() && *end == '\0') {
      return dialect.modeOfAnswer(bits);
    }
  }
  return ModeWithoutOwn(kind);
}

}  // namespace

// The daemon's error for a call on `path` as one of the tree's kinds, when it stands for one;
// otherwise the daemon's error itself, a failure of the store.
Error StoreError(const std::string& path, const Error& error) {
  std::string_view message = error.Message();
  if (const size_t colon = message.find(": "); colon != std::string_view::npos) {
    message.remove_prefix(colon + 2);
  }
  for (const KnownAnswer& known : kKnownAnswers) {
    if (Matches(known, message)) {
      return PathError(path, known.kind());
    }
  }
  return error;
}

bool IsLinkMode(const nlohmann::json& answer) {
  const auto mode = answer.find("Mode");
  if (mode == answer.end() || !mode->is_string()) {
    return false;
  }
  return (std::strtoul(mode->get_ref<const std::string&>().c_str(), nullptr, 8) & kGoLinkBit) != 0;
}

Entry EntryOf(std::string name, const nlohmann::json& answer, EntryKind kind,
              const DaemonDialect& dialect) {
  Entry entry{std::move(name), kind, 0, ModeOf(answer, kind, dialect), std::nullopt, "", ""};
  if (const auto size = answer.find("Size"); size != answer.end() && size->is_number_unsigned()) {
    entry.Size = kind == EntryKind::kFolder ? 0 : size->get<uint64_t>();
  }
  if (const auto mtime = answer.find("Mtime"); mtime != answer.end() && mtime->is_number()) {
    entry.Mtime = mtime->get<int64_t>();
  }
  if (const auto hash = answer.find("Hash"); hash != answer.end() && hash->is_string()) {
    entry.Hash = hash->get<std::string>();
  }
  return entry;
}

Result<nlohmann::json> ParseObject(std::string_view command, const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) {
    return Fail(std::string(command) + ": the answer is not a JSON object: " + Quote(body));
  }
  return json;
}

}  // namespace mfs::daemon
