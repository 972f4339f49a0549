// The built-ins that make text: echo and printf.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "builtins/commands.h"

namespace mfs {

int True(BuiltinContext&, Args) {
  return 0;
}

int False(BuiltinContext&, Args) {
  return 1;
}

namespace {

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
      const auto [value, digits] = OctalEscape(word.substr(i + 2));
      out += value;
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

// One backslash escape of printf's format at `word[i]` (a backslash): \NNN is up to three octal
// digits; the letters as echo has them; `i` ends on the escape's last character.
void FormatEscape(std::string_view word, size_t& i, std::string& out) {
  if (i + 1 == word.size()) {
    out += '\\';
    return;
  }
  const char next = word[i + 1];
  if (next >= '0' && next <= '7') {
    const auto [value, digits] = OctalEscape(word.substr(i + 1));
    out += value;
    i += digits;
  } else if (const char escaped = LetterEscape(next); escaped != 0) {
    out += escaped;
    ++i;
  } else if (next == '"' || next == '\'') {
    out += next;
    ++i;
  } else {
    out += '\\';
  }
}

// printf's numeric operand: a number, or the code of the character after a leading quote.
long long NumericOperand(BuiltinContext& context, const std::string& word, int& status) {
  if (word.empty()) {
    return 0;
  }
  if (word[0] == '\'' || word[0] == '"') {
    return word.size() > 1 ? static_cast<unsigned char>(word[1]) : 0;
  }
  long long value = 0;
  std::string_view digits = word;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    Complain(context, "printf", word + ": expected numeric value");
    status = 1;
  }
  return value;
}

// printf's floating-point operand: a number as strtold reads it, or a character's code.
long double FloatOperand(BuiltinContext& context, const std::string& word, int& status) {
  if (word.empty()) {
    return 0;
  }
  if (word[0] == '\'' || word[0] == '"') {
    return word.size() > 1 ? static_cast<unsigned char>(word[1]) : 0;
  }
  char* end = nullptr;
  const long double value = std::strtold(word.c_str(), &end);
  if (end != word.c_str() + word.size()) {
    Complain(context, "printf", word + ": expected numeric value");
    status = 1;
  }
  return value;
}

// The widest field printf makes.
constexpr int kWidest = 1 << 20;

// The text of snprintf for one conversion; nullopt for a field wider than any sane output.

template <class Value>
std::optional<std::string> Formatted(const std::string& format, Value value) {
  const int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n < 0 || n > kWidest) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), format.c_str(), value);
  text.pop_back();
  return text;
}

// Formats one conversion of printf: `directive` holds "%", flags, width and precision; `conversion`
// its letter.
std::string Convert(BuiltinContext& context, const std::string& directive, char conversion,
                    const std::string& operand, int& status, bool& stop) {
  std::optional<std::string> text;
  switch (conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
      text = Formatted(directive + "ll" + conversion, NumericOperand(context, operand, status));
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      text = Formatted(directive + "L" + conversion, FloatOperand(context, operand, status));
      break;
    case 'c':
      return operand.empty() ? std::string() : operand.substr(0, 1);
    case 'b':
    case 's': {
      std::string argument;
      if (conversion == 'b') {
        stop = !ExpandEscapes(operand, argument);
      } else {
        argument = operand;
      }
      text = Formatted(directive + "s", argument.c_str());
      break;
    }
    default:
      return "";
  }
  if (!text) {
    Complain(context, "printf", "field too wide: " + directive + conversion);
    status = 1;
    stop = true;
  }
  return text.value_or("");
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

// The format is used again for operands that are left over; missing operands are empty or 0.
int Printf(BuiltinContext& context, Args argv) {
  // "--" ends the options, of which printf has none.
  const size_t first = argv.size() > 1 && argv[1] == "--" ? 2 : 1;
  if (argv.size() < first + 1) {
    return Complain(context, "printf", "usage: printf format [arg ...]");
  }
  const std::string& format = argv[first];
  const Args operands = argv.subspan(first + 1);
  size_t next = 0;
  int status = 0;
  bool stop = false;
  std::string out;
  do {
    const size_t before = next;
    for (size_t i = 0; i < format.size() && !stop; ++i) {
      const char c = format[i];
      if (c == '\\') {
        FormatEscape(format, i, out);
        continue;
      }
      if (c != '%') {
        out += c;
        continue;
      }
      if (i + 1 < format.size() && format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      std::string directive = "%";
      size_t j = i + 1;
      const auto take = [&](std::string_view allowed) {
        while (j < format.size() && allowed.find(format[j]) != std::string_view::npos) {
          directive += format[j++];
        }
      };
      // A '*' for the width or precision takes it from the next operand.
      const auto number = [&] {
        if (j < format.size() && format[j] == '*') {
          ++j;
          const std::string operand = next < operands.size() ? operands[next++] : "";
          directive += std::to_string(
              std::clamp<long long>(NumericOperand(context, operand, status), -kWidest, kWidest));
        } else {
          take("0123456789");
        }
      };
      take("-+ #0");
      number();
      if (j < format.size() && format[j] == '.') {
        directive += format[j++];
        number();
      }
      if (j == format.size()) {
        out += directive;
        break;
      }
      const std::string operand = next < operands.size() ? operands[next] : "";
      if (next < operands.size()) {
        ++next;
      }
      out += Convert(context, directive, format[j], operand, status, stop);
      i = j;
    }
    if (next == before) {
      break;
    }
  } while (next < operands.size() && !stop);
  if (!PrintOut(context, out)) {
    return 1;
  }
  return status;
}

}  // namespace mfs
