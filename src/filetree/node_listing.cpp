#include "filetree/node_listing.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace mfs::tree {
namespace {

// UnixFS's node types that are folders: a plain one and a sharded one.
constexpr int kFolderType = 1;
constexpr int kShardedFolderType = 5;
constexpr int kLinkType = 4;

// The digits of text[at, at + count) as a number, or -1.
int DigitsAt(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) {
    return -1;
  }
  int value = 0;
  const char* begin = text.data() + at;
  const auto [end, ec] = std::from_chars(begin, begin + count, value);
  return ec == std::errc() && end == begin + count ? value : -1;
}

// The offset east of UTC in seconds of "Z", "+HH:MM" or "-HH:MM", or nullopt.
std::optional<int64_t> ZoneOffset(std::string_view zone) {
  if (zone == "Z" || zone == "z") {
    return 0;
  }
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
    return std::nullopt;
  }
  const int hours = DigitsAt(zone, 1, 2);
  const int minutes = DigitsAt(zone, 4, 2);
  if (hours < 0 || minutes < 0) {
    return std::nullopt;
  }
  const int64_t offset = hours * 3600 + minutes * 60;
  return zone[0] == '+' ? offset : -offset;
}

// A number of 0 is no mode set; any other is read as the dialect reads a mode.
uint32_t ModeOfLink(const nlohmann::json& link, EntryKind kind, const DaemonDialect& dialect) {
  const auto mode = link.find("Mode");
  if (mode != link.end() && mode->is_number_unsigned()) {
    if (const uint64_t answered = mode->get<uint64_t>(); answered != 0) {
      return dialect.modeOfAnswer(answered);
    }
  }
  return ModeWithoutOwn(kind);
}

Result<Entry> EntryOfLink(const nlohmann::json& link, const DaemonDialect& dialect) {
  const auto name = link.is_object() ? link.find("Name") : link.end();
  if (!link.is_object() || name == link.end() || !name->is_string()) {
    return Fail("ls: an entry without a name: " +
                Quote(link.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  const auto type = link.find("Type");
  const bool folder = type != link.end() && (*type == kFolderType || *type == kShardedFolderType);
  Entry entry;
  entry.Name = name->get<std::string>();
  const bool symbolic = type != link.end() && *type == kLinkType;
  entry.Kind = folder ? EntryKind::kFolder : symbolic ? EntryKind::kLink : EntryKind::kFile;
  entry.Mode = symbolic ? 0777 : ModeOfLink(link, entry.Kind, dialect);
  if (const auto size = link.find("Size");
      !folder && size != link.end() && size->is_number_unsigned()) {
    entry.Size = size->get<uint64_t>();
  }
  if (const auto time = link.find("ModTime"); time != link.end() && time->is_string()) {
    entry.Mtime = SecondsOfTime(time->get_ref<const std::string&>());
  }
  if (const auto hash = link.find("Hash"); hash != link.end() && hash->is_string()) {
    entry.Hash = hash->get<std::string>();
  }
  return entry;
}

}  // namespace

std::optional<int64_t> SecondsOfTime(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS", then an optional fraction, then the zone.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  std::tm parts{};
  const int fields[] = {DigitsAt(text, 0, 4),  DigitsAt(text, 5, 2),  DigitsAt(text, 8, 2),
                        DigitsAt(text, 11, 2), DigitsAt(text, 14, 2), DigitsAt(text, 17, 2)};
  for (const int field : fields) {
    if (field < 0) {
      return std::nullopt;
    }
  }
  if (fields[0] <= 1) {
    return std::nullopt;  // Go's zero time: no time was set
  }
  size_t zoneAt = 19;
  if (text[zoneAt] == '.') {
    ++zoneAt;
    while (zoneAt < text.size() && text[zoneAt] >= '0' && text[zoneAt] <= '9') {
      ++zoneAt;
    }
  }
  const std::optional<int64_t> offset = ZoneOffset(text.substr(zoneAt));
  if (!offset) {
    return std::nullopt;
  }
  parts.tm_year = fields[0] - 1900;
  parts.tm_mon = fields[1] - 1;
  parts.tm_mday = fields[2];
  parts.tm_hour = fields[3];
  parts.tm_min = fields[4];
  parts.tm_sec = fields[5];
  return static_cast<int64_t>(timegm(&parts)) - *offset;
}

Result<std::vector<Entry>> EntriesOfNodeListing(const std::string& answer,
                                                const DaemonDialect& dialect) {
  const auto json = nlohmann::json::parse(answer, nullptr, false);
  const auto objects = json.is_object() ? json.find("Objects") : json.end();
  if (!json.is_object() || objects == json.end() || !objects->is_array() || objects->size() != 1 ||
      !(*objects)[0].is_object()) {
    return Fail("ls: the answer is not one node's listing: " + Quote(answer));
  }
  std::vector<Entry> entries;
  const nlohmann::json& node = (*objects)[0];
  const auto links = node.find("Links");
  if (links == node.end() || links->is_null()) {
    return entries;
  }
  if (!links->is_array()) {
    return Fail("ls: the node's links are not a list: " + Quote(answer));
  }
  for (const auto& link : *links) {
    Result<Entry> entry = EntryOfLink(link, dialect);
    if (!entry) {
      return Fail(entry.error());
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace mfs::tree
