#include "handler/handler.h"

#include <string>

#include "base/log.h"

namespace mfs {
namespace {

using Args = std::span<const std::string>;

constexpr char kExitSuccess[] = "tramp_exit_status 0\n";
constexpr char kExitFailure[] = "tramp_exit_status 1\n";

std::string Join(Args words) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      joined += ' ';
    }
    joined += words[i];
  }
  return joined;
}

Status Write(Shell& shell, std::string_view text) {
  const Result<size_t> written = shell.WriteOutput(text);
  if (!written) {
    return Fail(written.error());
  }
  return {};
}

// ---- Prompt assignment ----

void ApplyPromptAssignment(Shell& shell, Args words) {
  const std::map<std::string, std::string> assignments = AssignmentsToMap(words);
  if (const auto ps1 = assignments.find("PS1"); ps1 != assignments.end()) {
    shell.SetPrompt(ps1->second);
  }
}

// ---- The fixed answers of the shell set-up probes ----

// "(cd DIR) ..." : TRAMP's check that a directory can be entered.
struct CdCommand {
  Status Execute(Shell& shell, Args) {
    (void)shell.WriteOutput(kExitSuccess);
    return {};
  }
};

struct SetCommand {
  Status Execute(Shell&, Args) {
    Log("Ignoring \"set\" command");
    return {};
  }
};

struct ExecCommand {
  Status Execute(Shell& shell, Args args) {
    ApplyEnvIfPresent(shell, Command{"exec", std::vector<std::string>(args.begin(), args.end())});
    return {};
  }
};

// "(echo foo ; echo bar)": TRAMP's check that the shell runs command lists.
struct SubshellEchoCommand {
  Status Execute(Shell& shell, Args args) {
    if (Join(args) == "foo ; echo bar)") {
      Log("Handling tramp's foobar test");
      (void)shell.WriteOutput("foo\nbar\n");
    }
    return {};
  }
};

struct LocaleCommand {
  Status Execute(Shell& shell, Args args) {
    static const std::vector<std::string> kLocales = {"C", "C.UTF-8", "POSIX", "en_US.utf8"};
    if (args.empty() || args[0] != "-a") {
      LogParts({"Ignoring \"locale\" command with unsupported parameters: ", FormatList(args)});
      return {};
    }
    LogParts({"Tramp requested locale, returning fake values: ", FormatList(kLocales)});
    std::string answer;
    for (const std::string& name : kLocales) {
      answer += name + "\n";
    }
    (void)shell.WriteOutput(answer);
    return {};
  }
};

// ---- Dispatch on the first word ----

using RowAction = Status (*)(Shell&, Filestore&, Args);

struct Row {
  std::string_view name;
  RowAction run;
};

template <class C>
Status Run(Shell& shell, Filestore&, Args args) {
  return C{}.Execute(shell, args);
}

template <class C>
Status RunIgnoringResult(Shell& shell, Filestore&, Args args) {
  (void)C{}.Execute(shell, args);
  return {};
}

Status RunTest(Shell& shell, Filestore& filestore, Args args) {
  return TestCommand{filestore}.Execute(shell, args);
}

constexpr Row kRows[] = {
    {"(cd", Run<CdCommand>},
    {"set", Run<SetCommand>},
    {"exec", Run<ExecCommand>},
    {"(echo", Run<SubshellEchoCommand>},
    {"locale", Run<LocaleCommand>},
    {"echo", RunIgnoringResult<EchoCommand>},
    {"test", RunTest},
    {"getconf", Run<GetConfCommand>},
    {"stty", Run<SttyCommand>},
};

const Row* FindRow(std::string_view name) {
  for (const Row& row : kRows) {
    if (row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

// ---- echo, test ----

constexpr char kUnameProbe[] = "\"`uname -sr`\"";
constexpr char kTtyProbe[] = "\"`tty`\"";
constexpr char kFakeRelease[] = "Linux 5.16.19-76051619-generic";

Status AnswerDirectoryExists(Shell& shell, Filestore& filestore, const std::string& name) {
  Log("Checking for existance of directory " + name);
  const Result<bool> exists = filestore.Exists(name);
  if (!exists) {
    return Fail(exists.error());
  }
  return Write(shell, *exists ? kExitSuccess : kExitFailure);
}

// ---- stty ----

constexpr unsigned long kTcgets = 0x5401;
constexpr unsigned long kTcsets = 0x5402;

constexpr uint32_t kIcanon = 2;
constexpr uint32_t kEcho = 8;
constexpr uint32_t kInlcr = 0x40;
constexpr uint32_t kIutf8 = 0x4000;
constexpr uint32_t kOnlcr = 4;
constexpr uint32_t kTabdly = 0x1800;
constexpr size_t kVerase = 2;
constexpr size_t kVkill = 3;
constexpr unsigned char kDel = 127;

struct FlagOption {
  std::string_view word;
  uint32_t Termios::*field;
  uint32_t flag;
};

constexpr FlagOption kFlagOptions[] = {
    {"echo", &Termios::Lflag, kEcho},   {"icanon", &Termios::Lflag, kIcanon},
    {"inlcr", &Termios::Iflag, kInlcr}, {"iutf8", &Termios::Iflag, kIutf8},
    {"onlcr", &Termios::Oflag, kOnlcr},
};

struct CharOption {
  std::string_view word;
  size_t index;
};

constexpr CharOption kCharOptions[] = {{"kill", kVkill}, {"erase", kVerase}};

void ApplyFlag(Termios& state, const FlagOption& option, bool disable) {
  uint32_t& flags = state.*option.field;
  flags = disable ? (flags & ~option.flag) : (flags | option.flag);
}

void ApplyChar(Termios& state, const CharOption& option, std::string_view desc) {
  const Result<unsigned char> c = sttyCharFromDesc(desc);
  if (!c) {
    Log("Warning: Not applying unsupported character description for stty " +
        std::string(option.word) + ": " + std::string(desc));
    return;
  }
  state.Cc[option.index] = *c;
}

// Applies one option word (its "-" already removed) to `state`; `next` is the word after it,
// empty when there is none. Returns whether `next` was taken as the option's description.
bool ApplyOption(Termios& state, std::string_view word, bool disable, std::string_view next) {
  for (const FlagOption& option : kFlagOptions) {
    if (option.word == word) {
      ApplyFlag(state, option, disable);
      return false;
    }
  }
  if (word == "tab0") {
    state.Oflag &= ~kTabdly;
    return false;
  }
  for (const CharOption& option : kCharOptions) {
    if (option.word == word) {
      ApplyChar(state, option, next);
      return true;
    }
  }
  Log("Warning, tramp requested unexpected stty option " + std::string(word));
  return false;
}

}  // namespace

// ---- CommandHandler ----

CommandHandler::CommandHandler(Shell& shell, Filestore& filestore)
    : shell_(shell), filestore_(filestore) {}

Status CommandHandler::Handle(const Command& comm) {
  if (comm.Name.find('=') != std::string::npos) {
    ApplyEnvIfPresent(shell_, comm);
    return {};
  }
  const Row* row = FindRow(comm.Name);
  if (row == nullptr) {
    Log("Error: Received unexpected command " + comm.Name);
    return {};
  }
  return row->run(shell_, filestore_, comm.Arguments);
}

void ApplyEnvIfPresent(Shell& shell, const Command& comm) {
  std::vector<std::string> words;
  words.reserve(comm.Arguments.size() + 1);
  words.push_back(comm.Name);
  words.insert(words.end(), comm.Arguments.begin(), comm.Arguments.end());
  ApplyPromptAssignment(shell, words);
}

std::map<std::string, std::string> AssignmentsToMap(std::span<const std::string> args) {
  std::map<std::string, std::string> assignments;
  for (const std::string& word : args) {
    const size_t first = word.find('=');
    if (first == std::string::npos) {
      continue;
    }
    // The value ends at the next "=", if any: "PS1=a=b" assigns "a".
    const size_t second = word.find('=', first + 1);
    const size_t valueLength = second == std::string::npos ? std::string::npos : second - first - 1;
    assignments[word.substr(0, first)] = word.substr(first + 1, valueLength);
  }
  return assignments;
}

// ---- Commands ----

Status EchoCommand::Execute(Shell& shell, std::span<const std::string> args) {
  if (args.size() >= 2 && args[0] + " " + args[1] == kUnameProbe) {
    Log(std::string("Tramp requested uname, returning a fake one: ") + kFakeRelease);
    return Write(shell, std::string("\"") + kFakeRelease + "\"\n" + kExitSuccess);
  }
  if (args.size() >= 2 && args[0] == kTtyProbe) {
    Log("Telling tramp that it's dealing with a tty");
    return Write(shell, std::string("\"/dev/pts/0\"\n") + kExitSuccess);
  }
  if (!args.empty() && args[0] == "~root") {
    Log("Telling tramp root's home directory");
    return Write(shell, "/root");
  }
  return Write(shell, Join(args) + "\n");
}

Status TestCommand::Execute(Shell& shell, std::span<const std::string> args) {
  if (!args.empty() && args[0] == "0") {
    return Write(shell, kExitSuccess);
  }
  if (args.size() < 2) {
    return {};
  }
  if (args[0] == "-d") {
    return AnswerDirectoryExists(shell, filestore, args[1]);
  }
  if (args[0] == "-r") {
    return Write(shell, kExitSuccess);
  }
  return {};
}

Status GetConfCommand::Execute(Shell& shell, std::span<const std::string> args) {
  if (args.empty()) {
    return {};
  }
  if (args[0] == "PATH") {
    (void)shell.WriteOutput(std::string("/bin:/usr/bin\n") + kExitSuccess);
  } else if (args[0] == "PIPE_BUF") {
    (void)shell.WriteOutput(std::string("4096\n") + kExitSuccess);
  }
  return {};
}

Status SttyCommand::Execute(Shell& shell, std::span<const std::string> args) {
  Termios current;
  if (Status got = shell.PtyRequest(kTcgets, &current); !got) {
    return got;
  }
  Termios newState = current;
  ApplySttyOptions(newState, args);
  return shell.PtyRequest(kTcsets, &newState);
}

void ApplySttyOptions(Termios& state, std::span<const std::string> args) {
  bool skipNext = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (skipNext) {
      skipNext = false;
      continue;
    }
    std::string_view word = args[i];
    const bool disable = word.starts_with('-');
    if (disable) {
      word.remove_prefix(1);
    }
    // A "kill" or "erase" without a word after it gets the empty description, which is
    // reported as unusable like any other.
    const std::string_view next = i + 1 < args.size() ? std::string_view(args[i + 1]) : "";
    skipNext = ApplyOption(state, word, disable, next);
  }
}

Result<unsigned char> sttyCharFromDesc(std::string_view desc) {
  if (desc.empty() || desc.size() > 2) {
    return Fail("stty char description has unsupported length: " + std::to_string(desc.size()));
  }
  if (desc[0] == '^' && desc.size() == 2) {
    return desc[1] == '?' ? kDel : Control(desc[1]);
  }
  return static_cast<unsigned char>(desc[0]);
}

unsigned char Control(char c) {
  return static_cast<unsigned char>(static_cast<unsigned char>(c) & 0x1Fu);
}

}  // namespace mfs
