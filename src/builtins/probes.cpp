// The commands that describe the system a client talks to: id, whoami, uname, getconf, locale, tty,
// stty, df, mktemp, and the ones that are accepted and do nothing here (mesg, biff, chown, chgrp).
#include <sys/utsname.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "handler/handler.h"
#include "shell/line_editor.h"
#include "shell/shell.h"

namespace mfs {

int Accept(BuiltinContext&, Args) {
  return 0;
}

// Every session is the one ordinary user's: the ids agree with what ls and stat show as owner
// and group.
int Id(BuiltinContext& context, Args argv) {
  const std::string user = std::to_string(kOwnerId) + "(" + std::string(kOwnerName) + ")";
  const std::string group =
      std::to_string(kOwnerGroupId) + "(" + std::string(kOwnerGroupName) + ")";
  bool names = false;
  char which = 0;
  for (const std::string& word : argv.subspan(1)) {
    if (word == std::string_view(kOwnerName)) {
      continue;  // the session's own user, named
    }
    if (!word.starts_with('-') || word.size() < 2) {
      return Complain(context, "id", "'" + word + "': no such user");
    }
    for (const char option : std::string_view(word).substr(1)) {
      if (option == 'n') {
        names = true;
      } else if (option == 'u' || option == 'g' || option == 'G') {
        which = option;
      } else {
        return Complain(context, "id", std::string("invalid option -- '") + option + "'");
      }
    }
  }
  if (which == 0) {
    if (names) {
      return Complain(context, "id", "cannot print only names or real IDs in default format");
    }
    return PrintOut(context, "uid=" + user + " gid=" + group + " groups=" + group + "\n") ? 0 : 1;
  }
  const std::string answer =
      which == 'u' ? (names ? std::string(kOwnerName) : std::to_string(kOwnerId))
                   : (names ? std::string(kOwnerGroupName) : std::to_string(kOwnerGroupId));
  return PrintOut(context, answer + "\n") ? 0 : 1;
}

int Whoami(BuiltinContext& context, Args argv) {
  if (argv.size() > 1) {
    return Complain(context, "whoami", "extra operand '" + argv[1] + "'");
  }
  return PrintOut(context, std::string(kOwnerName) + "\n") ? 0 : 1;
}

int Uname(BuiltinContext& context, Args argv) {
  utsname system{};
  uname(&system);
  using Field = std::pair<char, std::string>;
  const std::vector<Field> fields = {
      {'s', system.sysname}, {'n', system.nodename}, {'r', system.release},
      {'v', system.version}, {'m', system.machine},  {'o', "GNU/Linux"},
  };
  std::string wanted;
  for (const std::string& word : argv.subspan(1)) {
    if (!word.starts_with('-')) {
      return Complain(context, "uname", "extra operand '" + word + "'");
    }
    wanted += word == "--all" ? "a" : word.substr(1);
  }
  if (wanted.empty()) {
    wanted.push_back('s');
  }
  std::string line;
  for (const auto& [letter, value] : fields) {
    if (wanted.contains(letter) || wanted.contains('a')) {
      if (!line.empty()) {
        line += ' ';
      }
      line += value;
    }
  }
  return PrintOut(context, line + "\n") ? 0 : 1;
}

int Getconf(BuiltinContext& context, Args argv) {
  static const std::pair<std::string_view, std::string_view> kValues[] = {
      {"PATH", "/bin:/usr/bin"}, {"PIPE_BUF", "4096"}, {"ARG_MAX", "2097152"},
      {"PATH_MAX", "4096"},      {"NAME_MAX", "255"},
  };
  if (argv.size() < 2) {
    return Complain(context, "getconf", "missing operand");
  }
  for (const auto& [name, value] : kValues) {
    if (name == argv[1]) {
      return PrintOut(context, std::string(value) + "\n") ? 0 : 1;
    }
  }
  return Complain(context, "getconf", "Unrecognized variable '" + argv[1] + "'");
}

int Locale(BuiltinContext& context, Args argv) {
  if (argv.size() > 1 && argv[1] == "-a") {
    return PrintOut(context, "C\nC.utf8\nPOSIX\n") ? 0 : 1;
  }
  std::string listing = "LANG=" + Variable(context, "LANG") + "\n";
  const std::string all = Variable(context, "LC_ALL");
  for (const char* category : {"LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MESSAGES"}) {
    listing += std::string(category) + "=\"" + (all.empty() ? "POSIX" : all) + "\"\n";
  }
  listing += "LC_ALL=" + all + "\n";
  return PrintOut(context, listing) ? 0 : 1;
}

// Clears the screen, as `clear` does on an xterm.
int Clear(BuiltinContext& context, Args) {
  return PrintOut(context, std::string(kClearScreen)) ? 0 : 1;
}

int Tty(BuiltinContext& context, Args) {
  if (context.terminal == nullptr) {
    PrintOut(context, "not a tty\n");
    return 1;
  }
  return PrintOut(context, "/dev/pts/0\n") ? 0 : 1;
}

// The options change the session's terminal as the default mode's stty does; printing the
// settings (-a, -g) prints nothing, and without a terminal nothing happens.
int Stty(BuiltinContext& context, Args argv) {
  if (context.terminal == nullptr) {
    return 0;
  }
  std::vector<std::string> options;
  for (const std::string& word : argv.subspan(1)) {
    if (word != "-a" && word != "-g" && word != "--all") {
      options.push_back(word);
    }
  }
  if (options.empty()) {
    return 0;
  }
  if (Status applied = SttyCommand{}.Execute(*context.terminal, options); !applied) {
    return Complain(context, "stty", "standard input: " + applied.error().Message());
  }
  return 0;
}

// A name below the imitated /tmp, which is never stored: what TRAMP writes there is discarded.
int Mktemp(BuiltinContext& context, Args) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = "/tmp/tmp.";
  for (int i = 0; i < 10; ++i) {
    name += kLetters[random() % (sizeof(kLetters) - 1)];
  }
  // Made, empty, as mktemp makes it: it lives with the session's other temporary files.
  if (Status made = context.tree.Touch(name, static_cast<int64_t>(std::time(nullptr))); !made) {
    return ReportFailure(context, "mktemp", "failed to create file via template", name,
                         made.error());
  }
  return PrintOut(context, name + "\n") ? 0 : 1;
}

}  // namespace mfs
