// sh (and bash and dash, which name the same shell here): shell text run by the session's own
// interpreter. `sh -c TEXT [NAME [ARG...]]` runs TEXT,
// `sh FILE [ARG...]` the file's commands, and sh without either the commands of its input; an
// interactive shell (-i on the terminal) has nothing to read and ends at once.
#include <string>
#include <string_view>

#include "builtins/commands.h"

namespace mfs {
namespace {

// What sh reads at most as a script from a file or its input.
constexpr size_t kMaxScriptBytes = 1024 * 1024;

// The whole of a stream of shell text, at most kMaxScriptBytes; an error message otherwise.
std::optional<std::string> ReadScript(Reader& in, std::string& text) {
  std::optional<Error> failure;
  const bool read = ForEachChunk(
      in,
      [&](std::string_view chunk) {
        text.append(chunk);
        return text.size() <= kMaxScriptBytes;
      },
      &failure);
  if (failure) {
    return std::string(ReasonFor(*failure));
  }
  if (!read) {
    return "longer than " + std::to_string(kMaxScriptBytes) + " bytes";
  }
  return std::nullopt;
}

}  // namespace

int Sh(BuiltinContext& context, Args argv) {
  size_t at = 1;
  std::optional<std::string> command;
  for (; at < argv.size() && argv[at].size() > 1 && (argv[at][0] == '-' || argv[at][0] == '+');
       ++at) {
    if (argv[at] == "--") {
      ++at;
      break;
    }
    // Long options (bash's --norc, --login) change nothing here.
    if (argv[at][0] == '-' && argv[at][1] != '-' && argv[at].contains('c')) {
      command = "";
    }
  }
  if (command) {
    if (at == argv.size()) {
      return Complain(context, "sh", "-c requires an argument", 2);
    }
    command = argv[at++];
    // The word after the text is $0; the rest are $1...
    at = std::min(at + 1, argv.size());
  }
  if (context.scripts == nullptr) {
    return 0;
  }
  std::string text;
  if (command) {
    text = std::move(*command);
  } else if (at < argv.size()) {
    auto file = OpenInput(context, argv[at]);
    if (!file) {
      return Complain(context, "sh", "0: cannot open " + argv[at] + ": No such file", 2);
    }
    if (auto failed = ReadScript(**file, text)) {
      return Complain(context, "sh", argv[at] + ": " + *failed, 2);
    }
    ++at;
  } else if (auto failed = ReadScript(context.io.in, text)) {
    return Complain(context, "sh", *failed, 2);
  }
  return context.scripts->RunChildShell(text, argv.subspan(at), context.io);
}

}  // namespace mfs
