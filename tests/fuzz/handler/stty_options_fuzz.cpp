// stty's option words (one per line of the input) applied to terminal settings, and every word
// read as a character description. Only the flags and characters that stty knows may change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "handler/handler.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::vector<std::string> Words(std::string_view input) {
  std::vector<std::string> words;
  while (true) {
    const size_t end = input.find('\n');
    words.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) {
      return words;
    }
    input.remove_prefix(end + 1);
  }
}

void CheckDescription(std::string_view desc) {
  const mfs::Result<unsigned char> c = mfs::sttyCharFromDesc(desc);
  if (desc.empty() || desc.size() > 2) {
    Check(!c && c.error().Message() ==
                    "stty char description has unsupported length: " + std::to_string(desc.size()));
    return;
  }
  Check(c.has_value());
  if (desc.size() == 2 && desc[0] == '^') {
    Check(*c == 127 || *c < 32);
  } else {
    Check(*c == static_cast<unsigned char>(desc[0]));
  }
}

constexpr uint32_t kLflagKnown = 2 | 8;          // ICANON, ECHO
constexpr uint32_t kIflagKnown = 0x40 | 0x4000;  // INLCR, IUTF8
constexpr uint32_t kOflagKnown = 4 | 0x1800;     // ONLCR, TABDLY

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = Words(input);
  mfs::Termios before;
  std::memset(&before, 0x5A, sizeof before);
  mfs::Termios after = before;
  mfs::ApplySttyOptions(after, words);
  Check((after.Lflag & ~kLflagKnown) == (before.Lflag & ~kLflagKnown));
  Check((after.Iflag & ~kIflagKnown) == (before.Iflag & ~kIflagKnown));
  Check((after.Oflag & ~kOflagKnown) == (before.Oflag & ~kOflagKnown));
  Check(after.Cflag == before.Cflag && after.Line == before.Line);
  Check(after.Ispeed == before.Ispeed && after.Ospeed == before.Ospeed);
  for (size_t i = 0; i < sizeof after.Cc; ++i) {
    Check(i == 2 || i == 3 || after.Cc[i] == before.Cc[i]);  // VERASE, VKILL
  }
  for (const std::string& word : words) {
    CheckDescription(word);
  }
  return 0;
}
