#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "shell/shell.h"

namespace mfs {
namespace {

// ---- UTF-8 ----

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `bytes` (not empty); 0 when the bytes
// cannot begin one; nullopt when they are a valid start that more bytes may complete.
std::optional<size_t> SequenceLength(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t first = byte(0);
  if (first < 0x80) {
    return 1;
  }
  size_t length = 0;
  // The range of the second byte, narrower after some first bytes (no overlong forms, no
  // surrogates, nothing above U+10FFFF); later bytes are 80..BF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    low = first == 0xE0 ? 0xA0 : 0x80;
    high = first == 0xED ? 0x9F : 0xBF;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    low = first == 0xF0 ? 0x90 : 0x80;
    high = first == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) {
      return std::nullopt;
    }
    if (byte(i) < low || byte(i) > high) {
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// ---- Words ----

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

Error ErrClosingQuote() {
  return Error("EOF found when expecting closing quote");
}
Error ErrAfterEscape() {
  return Error("EOF found after escape character");
}

// The marker as the end line must match it: single quotes at either end removed, any number.
std::string TrimSingleQuotes(std::string_view word) {
  const size_t first = word.find_first_not_of('\'');
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t last = word.find_last_not_of('\'');
  return std::string(word.substr(first, last - first + 1));
}

}  // namespace

const Error& ErrEmptyCommand() {
  static const Error empty("Empty command line");
  return empty;
}

const Error& ErrCommandTooLong() {
  static const Error tooLong("command longer than " + std::to_string(kMaxCommandBytes) +
                             " bytes, the session ends");
  return tooLong;
}

// ---- The word splitter ----

Result<std::vector<std::string>> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (inWord) {
        words.push_back(std::exchange(word, {}));
        inWord = false;
      }
      ++i;
      continue;
    }
    if (!inWord && c == '#') {
      i = text.find('\n', i);  // The comment's line feed then ends it like any blank.
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        return Fail(ErrAfterEscape());
      }
      word += text[i + 1];
      i += 2;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return Fail(ErrClosingQuote());
      }
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) {
          return Fail(ErrClosingQuote());
        }
        if (text[i] == '"') {
          break;
        }
        if (text[i] == '\\') {
          if (++i >= text.size()) {
            return Fail(ErrAfterEscape());
          }
        }
        word += text[i];
      }
      ++i;
    } else {
      word += c;
      ++i;
    }
  }
  if (inWord) {
    words.push_back(std::move(word));
  }
  return words;
}

Result<Command> CommandFromText(std::string_view text) {
  Result<std::vector<std::string>> words = SplitWords(text);
  if (!words) {
    return Fail(words.error());
  }
  if (words->empty()) {
    return Fail(ErrEmptyCommand());
  }
  Command command{std::move(words->front()), {}};
  command.Arguments.assign(std::make_move_iterator(words->begin() + 1),
                           std::make_move_iterator(words->end()));
  return command;
}

// ---- The collector ----

size_t CommandCollector::Feed(std::string_view bytes) {
  size_t used = 0;
  while (!complete_ && used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    const std::optional<size_t> length = SequenceLength(rest);
    if (!length) {
      break;
    }
    if (*length == 0) {
      Add(kReplacementCharacter);
      used += 1;
    } else {
      Add(rest.substr(0, *length));
      used += *length;
    }
  }
  return used;
}

void CommandCollector::Add(std::string_view character) {
  if (insideHeredoc_) {
    AddInsideHeredoc(character);
  } else if (backslash_) {
    AddEscaped(character);
  } else {
    AddPlain(character);
  }
}

void CommandCollector::AddInsideHeredoc(std::string_view character) {
  currentLine_ += character;
  if (!heredocMarkerComplete_ && character == "<") {
    // "<<<" and the like: the marker line is read on as ordinary text.
    insideHeredoc_ = false;
    return;
  }
  if (character != "\n") {
    heredocCurrentWord_ += character;
    return;
  }
  if (heredocLinesLogged_ < kMaxLoggedHeredocLines) {
    Log("Heredoc current word: \"" + heredocCurrentWord_ + "\"");
  } else if (heredocLinesLogged_ == kMaxLoggedHeredocLines) {
    Log("Heredoc: further lines are not logged");
  }
  ++heredocLinesLogged_;
  if (heredocCurrentWord_ == heredocMarker_) {
    Log("exiting heredoc");
    complete_ = true;
    return;
  }
  if (!heredocMarkerComplete_) {
    Log("Encountered heredoc marker: " + heredocCurrentWord_);
    heredocMarker_ = TrimSingleQuotes(heredocCurrentWord_);
  }
  heredocMarkerComplete_ = true;
  heredocCurrentWord_.clear();
}

void CommandCollector::AddEscaped(std::string_view character) {
  backslash_ = false;
  if (character == "\n" && !insideDoubleQuote_) {
    currentLine_ += ' ';  // A continuation line: backslash and line feed become one blank.
    return;
  }
  currentLine_ += '\\';
  currentLine_ += character;
}

void CommandCollector::AddPlain(std::string_view character) {
  if (character == "\\") {
    backslash_ = true;  // Appended together with the character it escapes.
    return;
  }
  if (character == "\n" && !insideSingleQuote_ && !insideDoubleQuote_) {
    complete_ = true;
    return;
  }
  currentLine_ += character;
  if (character == "<") {
    // Any two "<" outside a here-document begin one at the second, adjacent or not.
    insideHeredoc_ = maybeHeredoc_;
    maybeHeredoc_ = !maybeHeredoc_;
  } else if (character == "\"") {
    insideDoubleQuote_ = !insideDoubleQuote_;
  } else if (character == "'") {
    insideSingleQuote_ = !insideSingleQuote_;
  }
}

}  // namespace mfs
