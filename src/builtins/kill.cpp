// kill: signals to the file mode's shells (builtins/processes.h), worded as dash words them.
// `kill -SIG PID...` (or -s SIG; TERM without one), `kill -l [STATUS]`. A shell that a signal
// reaches acts on it once the command is done (script/signals.cpp).
#include <charconv>
#include <optional>
#include <string>

#include "builtins/commands.h"
#include "builtins/processes.h"
#include "builtins/signals.h"

namespace mfs {
namespace {

constexpr std::string_view kName = "sh: 1: kill";
constexpr int kTerm = 15;
// An exit status above this is a signal's: 128 + the signal.
constexpr int kSignalStatusBase = 128;

std::optional<int> Integer(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

struct Request {
  int signal = kTerm;
  bool list = false;
  size_t operands = 1;  // where the operands start
};

// -SIG first; otherwise the options -l and -s SIG, up to "--" or the first operand.
std::optional<Request> ParseOptions(BuiltinContext& context, Args argv, int& status) {
  Request request;
  if (argv.size() > 1 && argv[1].size() > 1 && argv[1][0] == '-') {
    if (const auto signal = SignalFromText(std::string_view(argv[1]).substr(1))) {
      request.signal = *signal;
      request.operands = 2;
      return request;
    }
  }
  size_t& at = request.operands;
  for (; at < argv.size() && argv[at].size() > 1 && argv[at][0] == '-'; ++at) {
    const std::string& word = argv[at];
    if (word == "--") {
      ++at;
      break;
    }
    for (size_t i = 1; i < word.size(); ++i) {
      if (word[i] == 'l') {
        request.list = true;
      } else if (word[i] == 's') {
        std::string name = word.substr(i + 1);
        if (name.empty() && ++at < argv.size()) {
          name = argv[at];
        }
        if (at == argv.size()) {
          status = Complain(context, kName, "No arg for -s option", 2);
          return std::nullopt;
        }
        const auto signal = SignalFromText(name);
        if (!signal) {
          status = Complain(context, kName, "invalid signal number or name: " + name, 2);
          return std::nullopt;
        }
        request.signal = *signal;
        break;
      } else {
        status = Complain(context, kName, std::string("Illegal option -") + word[i], 2);
        return std::nullopt;
      }
    }
  }
  return request;
}

// kill -l: every name, or the name of the signal an exit status (or a number) stands for.
int List(BuiltinContext& context, Args operands) {
  if (operands.empty()) {
    std::string names = "0\n";
    for (int signal = 1; signal <= kLastSignal; ++signal) {
      names += SignalName(signal) + "\n";
    }
    PrintOut(context, names);
    return 0;
  }
  const auto number = Integer(operands[0]);
  if (!number) {
    return Complain(context, kName, "Illegal number: " + operands[0], 2);
  }
  const int signal = *number > kSignalStatusBase ? *number - kSignalStatusBase : *number;
  if (signal < 1 || signal > kLastSignal) {
    return Complain(context, kName, "invalid signal number or exit status: " + operands[0], 2);
  }
  PrintOut(context, SignalName(signal) + "\n");
  return 0;
}

}  // namespace

int Kill(BuiltinContext& context, Args argv) {
  int status = 0;
  const auto request = ParseOptions(context, argv, status);
  if (!request) {
    return status;
  }
  const Args operands = argv.subspan(request->operands);
  if (request->list) {
    return List(context, operands);
  }
  if (operands.empty()) {
    return Complain(context, kName,
                    "Usage: kill [-s sigspec | -signum | -sigspec] [pid | job]... or\n"
                    "kill -l [exitstatus]",
                    2);
  }
  for (const std::string& operand : operands) {
    if (operand.starts_with('%')) {
      return Complain(context, kName, "No such job: " + operand, 2);
    }
    const bool group = operand.starts_with('-');
    const auto pid = Integer(std::string_view(operand).substr(group ? 1 : 0));
    if (!pid) {
      return Complain(context, kName, "Illegal number: " + operand.substr(group ? 1 : 0), 2);
    }
    if (!SendSignal(*pid, request->signal)) {
      // dash ends this message with an empty line.
      status = Complain(context, kName, "No such process\n", 1);
    }
  }
  return status;
}

}  // namespace mfs
