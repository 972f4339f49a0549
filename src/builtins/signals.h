// The signals as the file mode's kill names them: numbers, names and descriptions as Linux and
// dash give them, and what each does to a shell that gets it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mfs {

// Signals are 1 to kLastSignal (Linux's 64); 0 only asks whether a process exists.
inline constexpr int kLastSignal = 64;

// What a signal does to a shell that neither catches nor ignores it.
enum class SignalEffect {
  kEnds,   // the shell ends, with status 128 + the signal
  kNone,   // ignored by default (CHLD, CONT, URG, WINCH)
  kStops,  // stops it (STOP, TSTP, TTIN, TTOU): the file mode's shells carry on instead
};

// The signal that `text` names: a number 0..kLastSignal or a name without "SIG", in any case
// ("INT", "int", "RTMIN+1"); nullopt for anything else.
std::optional<int> SignalFromText(std::string_view text);
// The name `kill -l` prints ("INT", "RTMIN+1", "32"); "0" for 0.
std::string SignalName(int signal);
// The words a shell prints for a command that this signal ended ("Terminated").
std::string SignalDescription(int signal);
SignalEffect EffectOf(int signal);

}  // namespace mfs
