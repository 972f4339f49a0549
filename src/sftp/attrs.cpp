// How the server shows an entry: its attributes and its `ls -l` line in a READDIR answer.
#include <sys/stat.h>

#include <ctime>

#include "base/fixed.h"
#include "filetree/permissions.h"
#include "sftp/server.h"

namespace mfs::sftp {
namespace {

std::string PermissionString(const Entry& entry) {
  const char type = entry.IsFolder() ? 'd' : entry.IsLink() ? 'l' : '-';
  return type + tree::PermissionLetters(entry.Mode);
}

// As `ls -l` prints the time: with the hour for the last six months, with the year otherwise.
std::string TimeString(int64_t mtime) {
  const auto when = static_cast<time_t>(mtime);
  tm local{};
  localtime_r(&when, &local);
  const time_t now = ::time(nullptr);
  const bool recent = when <= now && now - when < 182 * 24 * 3600;
  char text[32];
  const size_t n = std::strftime(text, sizeof text, recent ? "%b %e %H:%M" : "%b %e  %Y", &local);
  return std::string(text, n);
}

std::string Pad(std::string text, size_t width, bool left) {
  if (text.size() < width) {
    text.insert(left ? text.end() : text.begin(), width - text.size(), ' ');
  }
  return text;
}

}  // namespace

Attrs AttrsOf(const Entry& entry) {
  Attrs attrs;
  attrs.size = entry.Size;
  const uint32_t type = entry.IsFolder() ? S_IFDIR : entry.IsLink() ? S_IFLNK : S_IFREG;
  attrs.permissions = type | (entry.Mode & 07777);
  attrs.uid = fixed::kUserId;
  attrs.gid = fixed::kGroupId;
  if (entry.Mtime) {
    attrs.atime = attrs.mtime = static_cast<uint32_t>(*entry.Mtime);
  }
  return attrs;
}

std::string LongName(const Entry& entry) {
  return PermissionString(entry) + "    1 " + Pad(std::string(fixed::kUserName), 8, true) + " " +
         Pad(std::string(fixed::kGroupName), 8, true) + " " +
         Pad(std::to_string(entry.Size), 8, false) + " " + TimeString(entry.Mtime.value_or(0)) +
         " " + entry.Name;
}

}  // namespace mfs::sftp
