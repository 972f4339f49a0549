// The shell language's own built-ins that answer or look things up: getopts, umask, wait and
// jobs, type and command, alias and unalias, hash, ulimit.
#include <algorithm>
#include <charconv>

#include "builtins/system_names.h"
#include "script/eval.h"
#include "script/language.h"

namespace mfs::script {
namespace {

// The built-ins of the table that the shell itself provides as well (the rest are programs).
constexpr std::string_view kShellsOwn[] = {"[",      "cd",  "echo", "false", "kill",
                                           "printf", "pwd", "read", "test",  "true"};

}  // namespace

// getopts OPTSTRING NAME [WORD...]: the next option of the words (or of $1...), as OPTIND says.
int Evaluator::Getopts(const Argv& argv, const Streams& io) {
  if (argv.size() < 3) {
    return Complain(io, "getopts: usage: getopts optstring var [arg]", 2);
  }
  const std::string& optstring = argv[1];
  const std::string& name = argv[2];
  const Words words = argv.size() > 3 ? Words(argv.begin() + 3, argv.end()) : *positional_;
  const bool silent = optstring.starts_with(":");
  size_t index = 1;
  if (const auto found = state_.variables.find("OPTIND"); found != state_.variables.end()) {
    index = std::max<size_t>(1, std::strtoul(found->second.str().c_str(), nullptr, 10));
  }
  size_t& letter = language_.getoptsLetter;
  // A place inside a word holds only while OPTIND and the words are as getopts left them.
  if (letter != 0 && (index != language_.getoptsIndex || index > words.size() ||
                      letter >= words[index - 1].size())) {
    letter = 0;
  }
  const auto finish = [&](int status) {
    (void)Assign("OPTIND", std::to_string(index));
    language_.getoptsIndex = index;
    return status;
  };
  if (letter == 0) {
    if (index > words.size() || words[index - 1].size() < 2 || words[index - 1][0] != '-') {
      (void)Assign(name, "?");
      return finish(1);
    }
    if (words[index - 1] == "--") {
      ++index;
      (void)Assign(name, "?");
      return finish(1);
    }
    letter = 1;
  }
  const std::string& word = words[index - 1];
  const char option = word[letter++];
  if (letter >= word.size()) {
    letter = 0;
    ++index;
  }
  const size_t at = optstring.find(option);
  if (option == ':' || at == std::string::npos) {
    if (silent) {
      (void)Assign("OPTARG", std::string(1, option));
    } else {
      state_.variables.erase("OPTARG");
      (void)io.err->Write("Illegal option -" + std::string(1, option) + "\n");
    }
    (void)Assign(name, "?");
    return finish(0);
  }
  if (at + 1 < optstring.size() && optstring[at + 1] == ':') {
    if (letter != 0) {
      (void)Assign("OPTARG", word.substr(letter));
      letter = 0;
      ++index;
    } else if (index <= words.size()) {
      (void)Assign("OPTARG", words[index - 1]);
      ++index;
    } else {
      if (silent) {
        (void)Assign("OPTARG", std::string(1, option));
        (void)Assign(name, ":");
      } else {
        state_.variables.erase("OPTARG");
        (void)io.err->Write("No arg for -" + std::string(1, option) + " option\n");
        (void)Assign(name, "?");
      }
      return finish(0);
    }
  } else {
    state_.variables.erase("OPTARG");
  }
  (void)Assign(name, std::string(1, option));
  return finish(0);
}

int Evaluator::Umask(const Argv& argv, const Streams& io) {
  const bool symbolic = argv.size() > 1 && argv[1] == "-S";
  const size_t first = symbolic ? 2 : 1;
  if (first >= argv.size()) {
    const unsigned mask = language_.umask;
    if (!symbolic) {
      char text[8];
      std::snprintf(text, sizeof text, "%04o\n", mask);
      (void)io.out->Write(text);
      return 0;
    }
    std::string shown;
    const char* who[] = {"u", "g", "o"};
    for (int k = 0; k < 3; ++k) {
      const unsigned allowed = ~mask >> (6 - 3 * k) & 7;
      shown += std::string(k > 0 ? "," : "") + who[k] + "=" + ((allowed & 4) ? "r" : "") +
               ((allowed & 2) ? "w" : "") + ((allowed & 1) ? "x" : "");
    }
    (void)io.out->Write(shown + "\n");
    return 0;
  }
  unsigned mask = 0;
  const std::string& text = argv[first];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mask, 8);
  if (ec != std::errc() || end != text.data() + text.size() || mask > 0777) {
    return Complain(io, "umask: Illegal number: " + text, 2);
  }
  language_.umask = mask;
  return 0;
}

// wait [JOB...]: a job's status (127 for one this shell never started); without one, 0 once
// every job has ended. Jobs have ended by the time `&` returns (script/eval.cpp).
int Evaluator::Wait(const Argv& argv, const Streams& io) {
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    int pid = 0;
    const std::string& text = argv[i];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Complain(io, "wait: Illegal number: " + text, 2);
    }
    const auto job = std::ranges::find(jobs_, pid, &std::pair<int, int>::first);
    status = job == jobs_.end() ? 127 : job->second;
  }
  return status;
}

int Evaluator::Jobs(const Argv&, const Streams&) {
  // Every job has ended and been told of before the next command: none is left to list.
  return 0;
}

std::string Evaluator::Describe(const std::string& name, bool verbose) const {
  if (language_.aliases.contains(name)) {
    return verbose ? name + " is an alias for " + language_.aliases.at(name)
                   : "alias " + name + "=" + ShellQuoted(language_.aliases.at(name));
  }
  if (IsOwnCommand(name) && name != "command") {
    if (!verbose) {
      return name;
    }
    return name + (IsSpecialBuiltin(name) ? " is a special shell builtin" : " is a shell builtin");
  }
  if (functions_.contains(name)) {
    return verbose ? name + " is a shell function" : name;
  }
  if (std::ranges::find(kShellsOwn, name) != std::end(kShellsOwn)) {
    return verbose ? name + " is a shell builtin" : name;
  }
  if (const std::string program = ProgramName(name); !program.empty()) {
    const std::string path =
        name.contains('/') ? name : std::string(kProgramFolder) + "/" + program;
    return verbose ? name + " is " + path : path;
  }
  if (!name.contains('/') && FindBuiltin(name) != nullptr) {
    return verbose ? name + " is a shell builtin" : name;
  }
  return "";
}

int Evaluator::Type(const Argv& argv, const Streams& io) {
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string told = Describe(argv[i], true);
    if (told.empty()) {
      (void)io.out->Write(argv[i] + ": not found\n");
      status = 127;
    } else {
      (void)io.out->Write(told + "\n");
    }
  }
  return status;
}

// command [-v|-V] NAME [WORD...]: a name told about, or run without functions and without a
// special built-in's error ending the shell.
int Evaluator::Command(const Argv& argv, const Streams& io) {
  size_t i = 1;
  bool verbose = false;
  bool describe = false;
  for (; i < argv.size() && argv[i].starts_with("-") && argv[i] != "-"; ++i) {
    if (argv[i] == "--") {
      ++i;
      break;
    }
    describe = describe || argv[i].contains('v') || argv[i].contains('V');
    verbose = verbose || argv[i].contains('V');
  }
  if (i >= argv.size()) {
    return 0;
  }
  if (describe) {
    int status = 0;
    for (; i < argv.size(); ++i) {
      const std::string told = Describe(argv[i], verbose);
      if (told.empty()) {
        if (verbose) {
          (void)io.out->Write(argv[i] + ": not found\n");
        }
        status = 127;
      } else {
        (void)io.out->Write(told + "\n");
      }
    }
    return status;
  }
  const Argv rest(argv.begin() + i, argv.end());
  if (IsOwnCommand(rest[0])) {
    ++underCommand_;
    const int status = RunCommand(rest, io);
    --underCommand_;
    return status;
  }
  if (const Builtin builtin = findBuiltin_(rest[0])) {
    return RunBuiltin(builtin, rest, io);
  }
  return Complain(io, rest[0] + ": not found", 127);
}

int Evaluator::Alias(const Argv& argv, const Streams& io) {
  if (argv.size() == 1) {
    std::string listing;
    for (const auto& [name, value] : language_.aliases) {
      listing += name + "=" + ShellQuoted(value) + "\n";
    }
    (void)io.out->Write(listing);
    return 0;
  }
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (auto assignment = SplitAssignment(argv[i])) {
      language_.aliases[assignment->first] = assignment->second;
    } else if (const auto found = language_.aliases.find(argv[i]);
               found != language_.aliases.end()) {
      (void)io.out->Write(found->first + "=" + ShellQuoted(found->second) + "\n");
    } else {
      status = Complain(io, "alias: " + argv[i] + " not found", 1);
    }
  }
  return status;
}

int Evaluator::Unalias(const Argv& argv, const Streams& io) {
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-a") {
      language_.aliases.clear();
    } else if (language_.aliases.erase(argv[i]) == 0) {
      status = Complain(io, "unalias: " + argv[i] + " not found", 1);
    }
  }
  return status;
}

// hash: the built-ins are found without a search, so there is nothing to remember.
int Evaluator::Hash(const Argv& argv, const Streams& io) {
  int status = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] != "-r" && Describe(argv[i], false).empty()) {
      status = Complain(io, "hash: " + argv[i] + ": not found", 1);
    }
  }
  return status;
}

// ulimit [-a|-LETTER]: the session has no limits of the system's kind; its own budget is not one
// of them, so every limit reads as unlimited, and a new one is accepted.
int Evaluator::Ulimit(const Argv& argv, const Streams& io) {
  if (argv.size() > 1 && argv[1] == "-a") {
    (void)io.out->Write(
        "time(seconds)        unlimited\nfile(blocks)         unlimited\n"
        "data(kbytes)         unlimited\nstack(kbytes)        unlimited\n"
        "coredump(blocks)     unlimited\nmemory(kbytes)       unlimited\n"
        "nofiles(descriptors) unlimited\nprocesses            unlimited\n");
    return 0;
  }
  if (argv.size() <= 2) {
    (void)io.out->Write("unlimited\n");
  }
  return 0;
}

}  // namespace mfs::script
