// sleep NUMBER[smhd]...: waits for the sum of its operands as GNU sleep does, and ends early when
// a signal reaches the session's shells (the shell then acts on it) or the terminal hangs up.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "builtins/commands.h"

namespace mfs {
namespace {

// Longer waits are cut to this: no session waits for decades.
constexpr double kLongestSeconds = 1e9;

// Seconds that "1.5", "2m", "inf" stand for; nullopt for anything else.
std::optional<double> Seconds(std::string_view text) {
  static constexpr std::pair<char, double> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  double unit = 1;
  if (!text.empty()) {
    const auto suffix = std::ranges::find(kUnits, text.back(), &std::pair<char, double>::first);
    if (suffix != std::end(kUnits)) {
      unit = suffix->second;
      text.remove_suffix(1);
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(value >= 0)) {
    return std::nullopt;
  }
  return value * unit;
}

int Usage(BuiltinContext& context, const std::string& problem) {
  PrintErr(context, "sleep: " + problem + "\nTry 'sleep --help' for more information.\n");
  return 1;
}

}  // namespace

int Sleep(BuiltinContext& context, Args argv) {
  if (argv.size() < 2) {
    return Usage(context, "missing operand");
  }
  double total = 0;
  for (const std::string& operand : argv.subspan(1)) {
    if (operand.size() > 1 && operand[0] == '-') {
      return Usage(context, std::string("invalid option -- '") + operand[1] + "'");
    }
    const auto seconds = Seconds(operand);
    if (!seconds) {
      return Usage(context, "invalid time interval '" + operand + "'");
    }
    total += *seconds;
  }
  if (context.scripts == nullptr) {
    return 0;
  }
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(total, kLongestSeconds)));
  // Woken early, it leaves the status to the signal that woke it.
  (void)context.scripts->Sleep(duration);
  return 0;
}

}  // namespace mfs
