// An authorized-keys text: every key taken is a wire encoding that names its own type, every
// line reported unreadable holds no entry, and a single line reads the same alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/main.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mfs::AuthorizedKeys parsed = mfs::ParseAuthorizedKeys(text);
  for (const auto& [wire, present] : parsed.keys) {
    Check(present);
    Check(mfs::WireKeyType(wire).has_value());
  }
  size_t lines = 1;
  for (const char c : text) {
    lines += c == '\n';
  }
  for (const size_t line : parsed.unreadableLines) {
    Check(line >= 1 && line <= lines);
  }
  // A line without surrounding white space, comment mark or line end is read as it stands.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  if (!text.empty() && text.find_first_of("\r\n") == std::string_view::npos &&
      text.front() != '#' && !kSpace.contains(text.front()) && !kSpace.contains(text.back())) {
    const mfs::Result<std::string> entry = mfs::ParseAuthorizedKeyEntry(text);
    if (entry) {
      Check(parsed.keys.contains(*entry));
    }
  }
  return 0;
}
