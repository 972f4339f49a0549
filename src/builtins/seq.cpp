// seq [FIRST [INCREMENT]] LAST: the numbers from FIRST to LAST, with as many decimals as FIRST
// and INCREMENT have, -s between them, -w padding them to one width, -f printing each with a
// printf format of floating point.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/options.h"

namespace mfs {
namespace {

struct Operand {
  long double value = 0;
  int decimals = 0;  // digits after the point, as written
  bool exponent = false;
};

std::optional<Operand> ReadOperand(const std::string& text) {
  char* end = nullptr;
  Operand operand;
  operand.value = std::strtold(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || std::isnan(operand.value)) {
    return std::nullopt;
  }
  operand.exponent = text.find_first_of("eE") != std::string::npos;
  if (const size_t point = text.find('.'); point != std::string::npos && !operand.exponent) {
    operand.decimals = static_cast<int>(text.size() - point - 1);
  }
  return operand;
}

constexpr OptionRow kSeqOptions[] = {
    {'s', "separator", Value::kRequired, 's'},
    {'w', "equal-width", Value::kNone, 'w'},
    {'f', "format", Value::kRequired, 'f'},
};

// The most numbers one seq prints, so that no session prints for ever.
constexpr uint64_t kMaxNumbers = uint64_t{1} << 32;

// Whether `format` holds exactly one floating-point conversion and no other.
bool OneFloatConversion(std::string_view format) {
  int conversions = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t at = format.find_first_not_of("-+ #0123456789.'", i + 1);
    if (at == std::string_view::npos || !std::string_view("eEfFgGaA").contains(format[at])) {
      return false;
    }
    ++conversions;
    i = at;
  }
  return conversions == 1;
}

}  // namespace

int Seq(BuiltinContext& context, Args argv) {
  // A negative number is an operand, not an option.
  std::vector<std::string> words;
  std::vector<std::string> numbers;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word.size() > 1 && word[0] == '-' &&
        (std::isdigit(static_cast<unsigned char>(word[1])) != 0 || word[1] == '.')) {
      numbers.push_back(word);
    } else {
      words.push_back(word);
    }
  }
  Result<ParsedWords> parsed = ParseOptions(words, kSeqOptions);
  if (!parsed) {
    return UsageError(context, "seq", parsed.error().Message());
  }
  std::string separator = "\n";
  bool equalWidth = false;
  std::optional<std::string> format;
  for (const GivenOption& given : parsed->options) {
    if (given.id == 's') {
      separator = *given.value;
    } else if (given.id == 'w') {
      equalWidth = true;
    } else {
      format = *given.value;
    }
  }
  // The operands in the order given.
  std::vector<std::string> operands;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (std::ranges::find(numbers, argv[i]) != numbers.end() ||
        std::ranges::find(parsed->operands, argv[i]) != parsed->operands.end()) {
      operands.push_back(argv[i]);
    }
  }
  if (operands.empty()) {
    return UsageError(context, "seq", "missing operand");
  }
  if (operands.size() > 3) {
    return UsageError(context, "seq", "extra operand '" + operands[3] + "'");
  }
  std::vector<Operand> values;
  for (const std::string& operand : operands) {
    const std::optional<Operand> value = ReadOperand(operand);
    if (!value) {
      return UsageError(context, "seq", "invalid floating point argument: '" + operand + "'");
    }
    values.push_back(*value);
  }
  const Operand first = values.size() > 1 ? values[0] : Operand{1, 0, false};
  const Operand step = values.size() == 3 ? values[1] : Operand{1, 0, false};
  const Operand last = values.back();
  if (step.value == 0) {
    return UsageError(context, "seq", "invalid Zero increment value: '" + operands[1] + "'");
  }
  if (format && !OneFloatConversion(*format)) {
    return Complain(context, "seq", "format '" + *format + "' has no % directive");
  }
  const int decimals = std::max(first.decimals, step.decimals);
  const bool plain = !first.exponent && !step.exponent && !last.exponent;
  const auto shown = [&](long double value) {
    char text[512];
    if (format) {
      std::snprintf(text, sizeof(text), format->c_str(), static_cast<double>(value));
    } else if (plain) {
      std::snprintf(text, sizeof(text), "%.*Lf", decimals, value);
    } else {
      std::snprintf(text, sizeof(text), "%Lg", value);
    }
    return std::string(text);
  };
  size_t width = 0;
  if (equalWidth && !format) {
    for (const long double bound : {first.value, last.value}) {
      width = std::max(width, shown(bound).size());
    }
  }
  std::string out;
  bool any = false;
  for (uint64_t n = 0; n < kMaxNumbers; ++n) {
    const long double value = first.value + static_cast<long double>(n) * step.value;
    if (step.value > 0 ? value > last.value : value < last.value) {
      break;
    }
    std::string text = shown(value);
    if (text.size() < width) {
      const size_t at = text.starts_with('-') ? 1 : 0;
      text.insert(at, width - text.size(), '0');
    }
    out += (any ? separator : "") + text;
    any = true;
    if (out.size() >= 64 * 1024) {
      if (!PrintOut(context, out)) {
        return 1;
      }
      out.clear();
    }
  }
  if (any) {
    out += "\n";
  }
  return PrintOut(context, out) ? 0 : 1;
}

}  // namespace mfs
