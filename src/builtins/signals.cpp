#include "builtins/signals.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mfs {
namespace {

struct Named {
  std::string_view name;
  std::string_view description;
};

// Signals 1 to 31 by number; 32 and 33 are the C library's own and have no name, and 34 on are
// the real-time signals, named from RTMIN and RTMAX.
constexpr Named kClassic[] = {
    {"HUP", "Hangup"},
    {"INT", "Interrupt"},
    {"QUIT", "Quit"},
    {"ILL", "Illegal instruction"},
    {"TRAP", "Trace/breakpoint trap"},
    {"ABRT", "Aborted"},
    {"BUS", "Bus error"},
    {"FPE", "Floating point exception"},
    {"KILL", "Killed"},
    {"USR1", "User defined signal 1"},
    {"SEGV", "Segmentation fault"},
    {"USR2", "User defined signal 2"},
    {"PIPE", "Broken pipe"},
    {"ALRM", "Alarm clock"},
    {"TERM", "Terminated"},
    {"", "Stack fault"},
    {"CHLD", "Child exited"},
    {"CONT", "Continued"},
    {"STOP", "Stopped (signal)"},
    {"TSTP", "Stopped"},
    {"TTIN", "Stopped (tty input)"},
    {"TTOU", "Stopped (tty output)"},
    {"URG", "Urgent I/O condition"},
    {"XCPU", "CPU time limit exceeded"},
    {"XFSZ", "File size limit exceeded"},
    {"VTALRM", "Virtual timer expired"},
    {"PROF", "Profiling timer expired"},
    {"WINCH", "Window changed"},
    {"IO", "I/O possible"},
    {"PWR", "Power failure"},
    {"SYS", "Bad system call"},
};
constexpr int kClassicCount = static_cast<int>(std::size(kClassic));
constexpr int kRealTimeMin = 34;
constexpr int kRealTimeMax = kLastSignal;

constexpr int kChld = 17, kCont = 18, kStop = 19, kTtou = 22, kUrg = 23, kWinch = 28;

std::optional<int> Number(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<int> SignalFromText(std::string_view text) {
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    const auto number = Number(text);
    return number && *number <= kLastSignal ? number : std::nullopt;
  }
  std::string upper(text);
  std::ranges::transform(upper, upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (SignalName(signal) == upper) {
      return signal;
    }
  }
  return std::nullopt;
}

std::string SignalName(int signal) {
  if (signal >= 1 && signal <= kClassicCount && !kClassic[signal - 1].name.empty()) {
    return std::string(kClassic[signal - 1].name);
  }
  const int middle = (kRealTimeMin + kRealTimeMax) / 2;  // RTMIN+15 and RTMAX-14 meet here
  if (signal == kRealTimeMin) {
    return "RTMIN";
  }
  if (signal == kRealTimeMax) {
    return "RTMAX";
  }
  if (signal > kRealTimeMin && signal <= middle) {
    return "RTMIN+" + std::to_string(signal - kRealTimeMin);
  }
  if (signal > middle && signal < kRealTimeMax) {
    return "RTMAX-" + std::to_string(kRealTimeMax - signal);
  }
  return std::to_string(signal);
}

std::string SignalDescription(int signal) {
  if (signal >= 1 && signal <= kClassicCount) {
    return std::string(kClassic[signal - 1].description);
  }
  if (signal >= kRealTimeMin && signal <= kRealTimeMax) {
    return "Real-time signal " + std::to_string(signal - kRealTimeMin);
  }
  return "Unknown signal " + std::to_string(signal);
}

SignalEffect EffectOf(int signal) {
  if (signal == kChld || signal == kCont || signal == kUrg || signal == kWinch) {
    return SignalEffect::kNone;
  }
  if (signal >= kStop && signal <= kTtou) {
    return SignalEffect::kStops;
  }
  return SignalEffect::kEnds;
}

}  // namespace mfs
