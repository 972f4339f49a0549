#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/log_rate.h"

namespace mfs {
namespace {

// A short write continues with the remaining bytes and an interrupted one is repeated. On another
// failure the rest of the line is dropped, as there is nowhere left to report it.
void WriteAllToStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string TimePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // A four-digit year gives 20 characters and the terminating NUL, which fits.
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

// Length of the UTF-8 sequence at the start of `s` and its code point, or 0 when invalid.
size_t DecodeRune(std::string_view s, uint32_t& rune) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the callers loop only while text
  // remains.
  const uint8_t b0 = byte(0);
  size_t length = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // C0 and C1 are left out because they could start only overlong forms of ASCII. `min` is the
  // smallest code point that needs the chosen length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, rune = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, rune = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, rune = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: E2 80 A6 goes from 0x2 to 0x80 to 0x2026.
    rune = (rune << 6) | (byte(i) & 0x3Fu);
  }
  const bool surrogate = rune >= 0xD800 && rune <= 0xDFFF;
  // Rejects overlong forms, such as E0 80 80 for 0, and surrogates. `rune` may hold a leftover
  // value when 0 is returned, so callers must go by the length.
  return (rune < min || rune > 0x10FFFF || surrogate) ? 0 : length;
}

void AppendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Starts at the highest digit, so leading zeros are kept: 0x85 with four digits gives "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xFu];
  }
}

void AppendEscapedRune(std::string& out, uint32_t rune) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < 0x80) {
    AppendHex(out, "\\x", rune, 2);
  } else if (rune < 0x10000) {
    AppendHex(out, "\\u", rune, 4);
  } else {
    AppendHex(out, "\\U", rune, 8);
  }
}

bool IsPrintableRune(uint32_t rune) {
  if (rune < 0x80) {
    return rune >= 0x20 && rune < 0x7F;
  }
  const bool c1Control = rune < 0xA0;
  const bool lineSeparator = rune == 0x2028 || rune == 0x2029;
  // The mask catches the last two code points of each plane, for example 0x1FFFE as well as
  // 0xFFFE.
  const bool nonCharacter = (rune & 0xFFFE) == 0xFFFE || (rune >= 0xFDD0 && rune <= 0xFDEF);
  return !c1Control && !lineSeparator && !nonCharacter;
}

// Control characters end a line early or steer the terminal that shows the log, so none reaches
// it raw: C0, DEL, C1 and the Unicode line separators become escapes, and so do bytes that are
// not UTF-8. Everything else, non-ASCII letters included, is copied unchanged.
void AppendOneLine(std::string& out, std::string_view text) {
  const auto plain = [](char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte >= 0x20 && byte < 0x7F;
  };
  while (!text.empty()) {
    // Copies a run of printable ASCII in one step, so only the character that ends it has to be
    // decoded.
    const size_t run = std::find_if_not(text.begin(), text.end(), plain) - text.begin();
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) {
      return;
    }
    uint32_t rune = 0;
    const size_t length = DecodeRune(text, rune);
    const bool lineSeparator = rune == 0x2028 || rune == 0x2029;
    if (length == 0) {
      AppendHex(out, "\\x", static_cast<uint8_t>(text.front()), 2);
      // Skips just one byte, so that a valid sequence starting right after the bad byte is still
      // recognised.
      text.remove_prefix(1);
      continue;
    }
    if (rune < 0x20 || (rune >= 0x7F && rune < 0xA0) || lineSeparator) {
      AppendEscapedRune(out, rune);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
}

// The part of `text` that fits in `limit` bytes, not ending inside a UTF-8 sequence.
std::string_view Head(std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  size_t end = limit;
  // text[end] is the first byte left out; if it continues a sequence, the cut moves back to that
  // sequence's start. With limit 4, "abc" followed by E2 80 A6 is cut to "abc". Going back at most
  // three bytes keeps a long run of stray continuation bytes from emptying the result.
  while (end > 0 && limit - end < 3 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

std::string CutMarker(size_t size) {
  return "\u2026 (" + std::to_string(size) + " bytes)";
}

void AppendMessage(std::string& line, std::string_view message) {
  if (message.size() <= kLogMessageBytes) {
    AppendOneLine(line, message);
    return;
  }
  // The limit counts bytes before escaping, so the line can come out up to four times as long when
  // each byte turns into \xNN. The marker gives the uncut size.
  AppendOneLine(line, Head(message, kLogMessageBytes));
  line += CutMarker(message.size());
}

}  // namespace

std::string Clip(std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  return std::string(Head(text, limit)) + CutMarker(text.size());
}

void Log(std::string_view message) {
  std::string line;
  if (const std::shared_ptr<LogRate> rate = LogRateScope::Current()) {
    uint64_t leftOut = 0;
    if (!rate->Take(leftOut)) {
      return;
    }
    if (leftOut > 0) {
      line = TimePrefix() + "left out " + std::to_string(leftOut) +
             " log lines of this client: too many at once\n";
    }
  }
  line += TimePrefix();
  AppendMessage(line, message);
  line += '\n';
  WriteAllToStderr(line);
}

void LogPastRate(std::string_view message) {
  const LogRateScope unbounded(nullptr);
  Log(message);
}

void LogParts(std::initializer_list<std::string_view> parts) {
  std::string message;
  // A flag, not a test for an empty message, so that an empty first part still gets its blank: ""
  // and "a" give " a".
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) {
      message += ' ';
    }
    message.append(part);
    first = false;
  }
  Log(message);
}

void Warn(std::string_view message) {
  std::string line;
  AppendMessage(line, message);
  line += '\n';
  WriteAllToStderr(line);
}

std::string Quote(std::string_view whole) {
  // The cut comes before the escaping, so it can never split an escape or lose the closing quote.
  std::string_view text = Head(whole, kLogFieldBytes);
  const bool cut = text.size() < whole.size();
  std::string out = "\"";
  while (!text.empty()) {
    uint32_t rune = 0;
    const size_t length = DecodeRune(text, rune);
    if (length == 0) {
      AppendHex(out, "\\x", static_cast<uint8_t>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (IsPrintableRune(rune)) {
      out.append(text.substr(0, length));
    } else {
      AppendEscapedRune(out, rune);
    }
    text.remove_prefix(length);
  }
  out += '"';
  if (cut) {
    out += CutMarker(whole.size());
  }
  return out;
}

std::string FormatList(std::span<const std::string> words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    // Tested before each word against what is already written, so the last word may overshoot the
    // limit. With five words of 600 bytes, the size is 601 after the first and 1202 after the
    // second, and the list ends with "(3 more words)".
    if (out.size() > kLogFieldBytes) {
      out += "\u2026 (" + std::to_string(words.size() - i) + " more words)";
      break;
    }
    if (i > 0) {
      out += ' ';
    }
    out += Clip(words[i]);
  }
  out += ']';
  return out;
}

}  // namespace mfs
