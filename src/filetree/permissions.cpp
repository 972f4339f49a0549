/*
 * Tests an entry's mode against the owner's bits alone, as a plain answer or as a path error, and
 * spells modes out as letters.
 */
#include "filetree/permissions.h"

#include <cctype>
#include <utility>

#include "filetree/filetree.h"
#include "filetree/rules.h"

namespace mfs::tree {

bool OwnerMay(uint32_t mode, Access want) {
  return (mode & static_cast<uint32_t>(want)) != 0;
}

std::string PermissionLetters(uint32_t mode) {
  std::string text(9, '-');
  static constexpr char kLetters[] = "rwx";
  for (int bit = 0; bit < 9; ++bit) {
    // Bit 0 tests 0400 and bit 8 tests 0001, so 0644 gives rw-r--r--.
    if ((mode & (0400u >> bit)) != 0) {
      text[static_cast<size_t>(bit)] = kLetters[bit % 3];
    }
  }
  static constexpr std::pair<uint32_t, size_t> kSpecialBits[] = {
      {04000, 2}, {02000, 5}, {01000, 8}};
  for (const auto& [bit, at] : kSpecialBits) {
    if ((mode & bit) != 0) {
      const char letter = bit == 01000 ? 't' : 's';
      // Needs the x letters already set: 04755 gives rwsr-xr-x, 04644 gives rwSr--r--.
      text[at] = text[at] == 'x' ? letter : static_cast<char>(std::toupper(letter));
    }
  }
  return text;
}

Status CheckAccess(const std::string& path, uint32_t mode, Access want) {
  if (!OwnerMay(mode, want)) {
    return Fail(PathError(path, ErrPermissionDenied()));
  }
  return {};
}

}  // namespace mfs::tree
