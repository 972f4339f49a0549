// The commands that change the file tree: cp, mv, rm, mkdir, rmdir, chmod, touch, and readlink,
// which resolves names. Imitated system names are never changed; temporary files are accepted
// and forgotten.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "builtin_commands.h"
#include "file_info.h"
#include "system_names.h"

namespace mfs {
namespace {

struct Operands {
  std::string flags;  // the letters of all short options
  std::vector<std::string> names;
};

// Short options (combined as in -rf) before `--` and the other words; options with a value are
// not among them.
Operands SplitOperands(Args words) {
  Operands operands;
  bool only = false;
  for (const std::string& word : words) {
    if (!only && word == "--") {
      only = true;
    } else if (!only && word.size() > 1 && word.starts_with('-') && !word.starts_with("--")) {
      operands.flags += word.substr(1);
    } else if (!only && word.starts_with("--")) {
      operands.flags += word == "--recursive" ? "r"
                        : word == "--force"   ? "f"
                        : word == "--parents" ? "p"
                                              : "";
    } else {
      operands.names.push_back(word);
    }
  }
  return operands;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
  return NormalizePath(path, "..");
}

bool IsImitated(const std::string& path) {
  return ClassifySystemName(path) != SystemName::kNone;
}

// A name in the same folder for a file on its way to `path`.
std::string TemporaryNameBeside(const std::string& path) {
  std::random_device random;
  const std::string folder = Parent(path);
  return (folder == "/" ? "" : folder) + "/." + std::string(BaseName(path)) + ".tmp" +
         std::to_string(random() % 1000000);
}

// The target of cp or mv: into the folder when the destination is one.
std::string Destination(FileTree& tree, const std::string& destination, const std::string& source,
                        bool& exists) {
  const Result<FileInfo> info = LookUp(tree, destination);
  exists = info.has_value();
  if (info && info->IsFolder()) {
    const std::string inside = NormalizePath(destination, BaseName(source));
    exists = LookUp(tree, inside).has_value();
    return inside;
  }
  return destination;
}

}  // namespace

int Readlink(BuiltinContext& context, Args argv) {
  const Operands operands = SplitOperands(argv.subspan(1));
  const bool canonical = operands.flags.find_first_of("fem") != std::string::npos ||
                         std::ranges::any_of(argv, [](const std::string& w) {
                           return w.starts_with("--canonicalize");
                         });
  if (!canonical) {
    return 1;  // nothing in the tree is a symbolic link
  }
  const bool mustExist = operands.flags.contains('e') ||
                         std::ranges::find(argv, "--canonicalize-existing") != argv.end();
  int status = 0;
  std::string out;
  for (const std::string& name : operands.names) {
    const std::string path = Resolve(context, name);
    if (mustExist && !LookUp(context.tree, path)) {
      status = 1;
      continue;
    }
    out += path + "\n";
  }
  PrintOut(context, out);
  return status;
}

// cp [-f] [-r] SOURCE... DESTINATION. An existing file is replaced only once the copy is whole:
// the copy goes to a name beside it and is then moved over it.
int Cp(BuiltinContext& context, Args argv) {
  const Operands operands = SplitOperands(argv.subspan(1));
  if (operands.names.size() < 2) {
    return Complain(context, "cp", "missing destination file operand");
  }
  const bool recursive = operands.flags.find_first_of("rRa") != std::string::npos;
  const std::string destination = Resolve(context, operands.names.back());
  int status = 0;
  for (size_t i = 0; i + 1 < operands.names.size(); ++i) {
    const std::string& name = operands.names[i];
    const std::string source = Resolve(context, name);
    const Result<FileInfo> info = LookUp(context.tree, source);
    if (!info) {
      status = ReportFailure(context, "cp", "cannot stat", name, info.error());
      continue;
    }
    if (info->IsFolder() && !recursive) {
      status = Complain(context, "cp", "-r not specified; omitting directory '" + name + "'");
      continue;
    }
    bool exists = false;
    const std::string target = Destination(context.tree, destination, source, exists);
    if (IsImitated(source) || IsImitated(target)) {
      if (!DiscardsWrites(target)) {
        status = ReportFailure(context, "cp", "cannot create regular file", operands.names.back(),
                               ErrPermissionDenied());
      }
      continue;
    }
    Status copied;
    if (exists) {
      const std::string temporary = TemporaryNameBeside(target);
      copied = context.tree.Copy(source, temporary);
      if (copied) {
        copied = context.tree.Move(temporary, target);
        if (!copied) {
          (void)context.tree.Remove(temporary, true);
        }
      }
    } else {
      copied = context.tree.Copy(source, target);
    }
    if (!copied) {
      status = ReportFailure(context, "cp", "cannot create regular file", operands.names.back(),
                             copied.error());
    }
  }
  return status;
}

int Mv(BuiltinContext& context, Args argv) {
  const Operands operands = SplitOperands(argv.subspan(1));
  if (operands.names.size() < 2) {
    return Complain(context, "mv", "missing destination file operand");
  }
  const std::string destination = Resolve(context, operands.names.back());
  int status = 0;
  for (size_t i = 0; i + 1 < operands.names.size(); ++i) {
    const std::string& name = operands.names[i];
    const std::string source = Resolve(context, name);
    if (const Result<FileInfo> info = LookUp(context.tree, source); !info) {
      status = ReportFailure(context, "mv", "cannot stat", name, info.error());
      continue;
    }
    bool exists = false;
    const std::string target = Destination(context.tree, destination, source, exists);
    if (IsImitated(source) || IsImitated(target) || source == "/") {
      status = ReportFailure(context, "mv", "cannot move", name, ErrPermissionDenied());
      continue;
    }
    if (Status moved = context.tree.Move(source, target); !moved) {
      status = ReportFailure(context, "mv", "cannot move", name, moved.error());
    }
  }
  return status;
}

int Rm(BuiltinContext& context, Args argv) {
  const Operands operands = SplitOperands(argv.subspan(1));
  const bool force = operands.flags.contains('f');
  const bool recursive = operands.flags.find_first_of("rR") != std::string::npos;
  if (operands.names.empty() && !force) {
    return Complain(context, "rm", "missing operand");
  }
  int status = 0;
  for (const std::string& name : operands.names) {
    const std::string path = Resolve(context, name);
    const SystemName system = ClassifySystemName(path);
    if (system == SystemName::kTempFile || (force && system == SystemName::kAbsent)) {
      continue;
    }
    if (path == "/") {
      status = Complain(context, "rm", "it is dangerous to operate recursively on '/'");
      continue;
    }
    if (system != SystemName::kNone) {
      status = ReportFailure(context, "rm", "cannot remove", name, ErrPermissionDenied());
      continue;
    }
    const Result<FileInfo> info = LookUp(context.tree, path);
    if (!info) {
      if (!(force && info.error().Is(ErrNoSuchFile()))) {
        status = ReportFailure(context, "rm", "cannot remove", name, info.error());
      }
      continue;
    }
    if (info->IsFolder() && !recursive) {
      status = ReportFailure(context, "rm", "cannot remove", name, ErrIsAFolder());
      continue;
    }
    if (Status removed = context.tree.Remove(path, recursive); !removed) {
      status = ReportFailure(context, "rm", "cannot remove", name, removed.error());
    }
  }
  return status;
}

namespace {

// A mode given in octal ("644", "0755"); nullopt for any other text.
std::optional<uint32_t> OctalMode(std::string_view text) {
  if (text.empty() || text.size() > 4) {
    return std::nullopt;
  }
  uint32_t mode = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') {
      return std::nullopt;
    }
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  return mode;
}

// `current` changed by a symbolic mode such as "u+x,go-w" or "a=r"; nullopt when malformed.
std::optional<uint32_t> SymbolicMode(std::string_view text, uint32_t current, bool folder) {
  uint32_t mode = current;
  size_t at = 0;
  while (at <= text.size()) {
    uint32_t who = 0;
    for (; at < text.size() && std::string_view("ugoa").contains(text[at]); ++at) {
      static constexpr std::pair<char, uint32_t> kWho[] = {
          {'u', 04700}, {'g', 02070}, {'o', 01007}, {'a', 07777}};
      who |= std::ranges::find(kWho, text[at], &std::pair<char, uint32_t>::first)->second;
    }
    if (who == 0) {
      who = 07777;
    }
    if (at == text.size() || !std::string_view("+-=").contains(text[at])) {
      return std::nullopt;
    }
    const char op = text[at++];
    uint32_t bits = 0;
    for (; at < text.size() && text[at] != ','; ++at) {
      static constexpr std::pair<char, uint32_t> kBits[] = {
          {'r', 0444}, {'w', 0222}, {'x', 0111}, {'s', 06000}, {'t', 01000}};
      if (text[at] == 'X') {
        bits |= (folder || (current & 0111) != 0) ? 0111 : 0;
        continue;
      }
      const auto* bit = std::ranges::find(kBits, text[at], &std::pair<char, uint32_t>::first);
      if (bit == std::end(kBits)) {
        return std::nullopt;
      }
      bits |= bit->second;
    }
    bits &= who;
    mode = op == '+' ? mode | bits : op == '-' ? mode & ~bits : (mode & ~who) | bits;
    ++at;
  }
  return mode;
}

}  // namespace

int Chmod(BuiltinContext& context, Args argv) {
  std::vector<std::string> words;
  for (const std::string& word : argv.subspan(1)) {
    if (word != "-R" && word != "-h" && word != "-f" && word != "--") {
      words.push_back(word);
    }
  }
  if (words.size() < 2) {
    return Complain(context, "chmod", "missing operand");
  }
  int status = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string path = Resolve(context, words[i]);
    const Result<FileInfo> info = LookUp(context.tree, path);
    if (!info) {
      status = ReportFailure(context, "chmod", "cannot access", words[i], info.error());
      continue;
    }
    std::optional<uint32_t> mode = OctalMode(words[0]);
    if (!mode) {
      mode = SymbolicMode(words[0], info->mode, info->IsFolder());
    }
    if (!mode) {
      return Complain(context, "chmod", "invalid mode: '" + words[0] + "'");
    }
    if (IsImitated(path)) {
      status = ReportFailure(context, "chmod", "changing permissions of", words[i],
                             ErrPermissionDenied());
      continue;
    }
    if (Status changed = context.tree.Chmod(path, *mode); !changed) {
      status =
          ReportFailure(context, "chmod", "changing permissions of", words[i], changed.error());
    }
  }
  return status;
}

int Mkdir(BuiltinContext& context, Args argv) {
  bool parents = false;
  std::optional<uint32_t> mode;
  std::vector<std::string> names;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "-p" || word == "--parents") {
      parents = true;
    } else if ((word == "-m" && i + 1 < argv.size()) || word.starts_with("--mode=")) {
      const std::string text = word == "-m" ? argv[++i] : word.substr(7);
      mode = OctalMode(text);
      if (!mode) {
        return Complain(context, "mkdir", "invalid mode '" + text + "'");
      }
    } else if (word == "-pm" && i + 1 < argv.size()) {
      parents = true;
      mode = OctalMode(argv[++i]);
    } else {
      names.push_back(word);
    }
  }
  if (names.empty()) {
    return Complain(context, "mkdir", "missing operand");
  }
  int status = 0;
  for (const std::string& name : names) {
    const std::string path = Resolve(context, name);
    if (IsImitated(path)) {
      const Result<FileInfo> existing = LookUp(context.tree, path);
      if (parents && existing && existing->IsFolder()) {
        continue;
      }
      status = ReportFailure(context, "mkdir", "cannot create directory", name,
                             existing ? ErrFileExists() : ErrPermissionDenied());
      continue;
    }
    // The tree refuses an existing name and a missing parent itself.
    Status made = context.tree.MakeFolder(path, parents);
    if (made && mode) {
      made = context.tree.Chmod(path, *mode);
    }
    if (!made) {
      status = ReportFailure(context, "mkdir", "cannot create directory", name, made.error());
    }
  }
  return status;
}

int Rmdir(BuiltinContext& context, Args argv) {
  const Operands operands = SplitOperands(argv.subspan(1));
  int status = 0;
  for (const std::string& name : operands.names) {
    const std::string path = Resolve(context, name);
    const Result<FileInfo> info = LookUp(context.tree, path);
    Status removed = info ? Status{} : Status(Fail(info.error()));
    if (removed && !info->IsFolder()) {
      removed = Fail(ErrNotAFolder());
    } else if (removed && (IsImitated(path) || path == "/")) {
      removed = Fail(ErrPermissionDenied());
    }
    if (removed) {
      // Without recursion the tree removes only an empty folder.
      removed = context.tree.Remove(path, false);
    }
    if (!removed) {
      status = ReportFailure(context, "rmdir", "failed to remove", name, removed.error());
    }
  }
  return status;
}

namespace {

// The time of touch -t [[CC]YY]MMDDhhmm[.ss], read as UTC.
std::optional<int64_t> StampTime(std::string_view stamp) {
  std::string_view seconds = "00";
  if (const size_t dot = stamp.find('.'); dot != std::string_view::npos) {
    seconds = stamp.substr(dot + 1);
    stamp = stamp.substr(0, dot);
  }
  if (seconds.size() != 2 || (stamp.size() != 8 && stamp.size() != 10 && stamp.size() != 12) ||
      !std::ranges::all_of(stamp, [](char c) { return c >= '0' && c <= '9'; }) ||
      !std::ranges::all_of(seconds, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto number = [](std::string_view digits) { return std::stoi(std::string(digits)); };
  std::tm parts{};
  const size_t yearDigits = stamp.size() - 8;
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_r(&now, &today);
  int year = today.tm_year + 1900;
  if (yearDigits == 4) {
    year = number(stamp.substr(0, 4));
  } else if (yearDigits == 2) {
    const int yy = number(stamp.substr(0, 2));
    year = yy < 69 ? 2000 + yy : 1900 + yy;
  }
  const std::string_view rest = stamp.substr(yearDigits);
  parts.tm_year = year - 1900;
  parts.tm_mon = number(rest.substr(0, 2)) - 1;
  parts.tm_mday = number(rest.substr(2, 2));
  parts.tm_hour = number(rest.substr(4, 2));
  parts.tm_min = number(rest.substr(6, 2));
  parts.tm_sec = number(seconds);
  return static_cast<int64_t>(timegm(&parts));
}

// The time of touch -d: "@SECONDS" or "YYYY-MM-DD[ HH:MM[:SS]]" in UTC.
std::optional<int64_t> DateTime(std::string_view date) {
  if (date.starts_with('@')) {
    int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(date.data() + 1, date.data() + date.size(), seconds);
    return ec == std::errc() && (end == date.data() + date.size() || *end == '.')
               ? std::optional(seconds)
               : std::nullopt;
  }
  std::tm parts{};
  const std::string text(date);
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &consumed) != 3) {
    return std::nullopt;
  }
  std::sscanf(text.c_str() + consumed, " %2d:%2d:%2d", &parts.tm_hour, &parts.tm_min,
              &parts.tm_sec);
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&parts));
}

}  // namespace

// touch [-c] [-h] [-a|-m] [-t STAMP | -d DATE] FILE...: a missing file is made empty.
int Touch(BuiltinContext& context, Args argv) {
  std::optional<int64_t> time;
  bool create = true;
  std::vector<std::string> names;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if ((word == "-t" || word == "-d") && i + 1 < argv.size()) {
      const std::string& value = argv[++i];
      time = word == "-t" ? StampTime(value) : DateTime(value);
      if (!time) {
        return Complain(context, "touch", "invalid date format '" + value + "'");
      }
    } else if (word == "-c" || word == "--no-create") {
      create = false;
    } else if (word == "-h" || word == "-a" || word == "-m" || word == "--no-dereference") {
      continue;
    } else {
      names.push_back(word);
    }
  }
  if (names.empty()) {
    return Complain(context, "touch", "missing file operand");
  }
  const int64_t mtime = time.value_or(static_cast<int64_t>(std::time(nullptr)));
  int status = 0;
  for (const std::string& name : names) {
    const std::string path = Resolve(context, name);
    if (DiscardsWrites(path)) {
      continue;
    }
    if (IsImitated(path)) {
      status = ReportFailure(context, "touch", "cannot touch", name, ErrPermissionDenied());
      continue;
    }
    if (!create && !LookUp(context.tree, path)) {
      continue;
    }
    // The tree makes a missing file itself, as touch(1) does.
    const Status touched = context.tree.Touch(path, mtime);
    if (!touched) {
      status = ReportFailure(context, "touch", "cannot touch", name, touched.error());
    }
  }
  return status;
}

}  // namespace mfs
