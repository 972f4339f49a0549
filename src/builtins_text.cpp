// The built-ins that make and transform text: echo, printf, wc, sed, grep, base64.
#include <string>

#include "builtin_commands.h"

namespace mfs {

int True(BuiltinContext&, Args) {
  return 0;
}

int False(BuiltinContext&, Args) {
  return 1;
}

namespace {

// The character that a backslash and `c` stand for in echo's and printf's escapes; 0 when the
// pair is not an escape of a single letter.
char LetterEscape(char c) {
  static constexpr std::pair<char, char> kEscapes[] = {
      {'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
      {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'\\', '\\'},
  };
  for (const auto& [letter, character] : kEscapes) {
    if (letter == c) {
      return character;
    }
  }
  return 0;
}

// Expands the escapes of a word of echo, or of printf's %b: the letters above and \0NNN (up to
// three octal digits after the zero). Returns false when \c asked to stop all output there.
bool ExpandEscapes(std::string_view word, std::string& out) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\' || i + 1 == word.size()) {
      out += word[i];
      continue;
    }
    const char next = word[i + 1];
    if (next == 'c') {
      return false;
    }
    if (next == '0') {
      unsigned value = 0;
      size_t digits = 0;
      for (; digits < 3 && i + 2 + digits < word.size(); ++digits) {
        const char d = word[i + 2 + digits];
        if (d < '0' || d > '7') {
          break;
        }
        value = value * 8 + static_cast<unsigned>(d - '0');
      }
      out += static_cast<char>(value & 0xFFu);
      i += 1 + digits;
    } else if (const char escaped = LetterEscape(next); escaped != 0) {
      out += escaped;
      ++i;
    } else {
      out += word[i];
    }
  }
  return true;
}

}  // namespace

// As /bin/sh's own echo: only -n as the first word is an option, escapes always expand.
int Echo(BuiltinContext& context, Args argv) {
  size_t first = 1;
  bool newline = true;
  if (argv.size() > 1 && argv[1] == "-n") {
    newline = false;
    first = 2;
  }
  std::string text;
  bool goOn = true;
  for (size_t i = first; i < argv.size() && goOn; ++i) {
    if (i > first) {
      text += ' ';
    }
    goOn = ExpandEscapes(argv[i], text);
  }
  if (goOn && newline) {
    text += '\n';
  }
  return PrintOut(context, text) ? 0 : 1;
}

}  // namespace mfs
