// The commands that change what the file tree holds: cp, mv, rm, mkdir, rmdir, and readlink,
// which resolves names. Imitated system names are never changed; temporary files are accepted
// and forgotten.
#include <algorithm>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "builtins/system_names.h"
#include "filetree/links.h"
#include "filetree/names.h"
#include "filetree/permissions.h"
#include "filetree/saves.h"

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

// The first folder of `name`, as mkdir -p makes them from the top down, that is not there: the
// one it failed to make.
std::string FirstMissingLevel(BuiltinContext& context, const std::string& name) {
  for (size_t slash = name.find('/', 1); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    const std::string level = name.substr(0, slash);
    if (!LookUp(context.tree, Resolve(context, level))) {
      return level;
    }
  }
  return name;
}

// The target of cp or mv: into the folder when the destination is one.
std::string Destination(FileTree& tree, const std::string& destination, const std::string& source,
                        bool& exists) {
  const Result<FileInfo> info = LookUpFollowing(tree, destination);
  exists = info.has_value();
  if (info && info->IsFolder()) {
    const std::string inside = NormalizePath(destination, BaseName(source));
    exists = LookUp(tree, inside).has_value();
    return inside;
  }
  return destination;
}

// Whether the tree's name rule refuses `path`; the rule answers before any call to the store.
bool NameRefused(FileTree& tree, const std::string& path) {
  const Result<Entry> entry = tree.Stat(path);
  return !entry && entry.error().Is(ErrInvalidName());
}

// readlink without -f: each link's target; status 1 when a name is not a link.
int PrintTargets(BuiltinContext& context, const std::vector<std::string>& names) {
  int status = 0;
  std::string out;
  for (const std::string& name : names) {
    const Result<FileInfo> info = LookUp(context.tree, Resolve(context, name));
    if (info && info->IsLink()) {
      out += info->target + "\n";
    } else {
      status = 1;
    }
  }
  PrintOut(context, out);
  return status;
}

// Whether `path` is `folder` or lies below it.
bool IsWithin(const std::string& path, const std::string& folder) {
  return folder == "/" || path == folder || path.starts_with(folder + "/");
}

// The target of a copy as the command line named it, as coreutils shows it: the destination,
// with the source's last name when the copy goes into it ("/x/" for a copy of "/").
std::string TargetAsGiven(const std::string& given, const std::string& destination,
                          const std::string& target, const std::string& source) {
  if (target == destination && source != "/") {
    return given;
  }
  return given + (given.ends_with('/') ? "" : "/") + std::string(BaseName(source));
}

// GNU cp makes no file where a link onto it names a missing one.
const Error& ErrDanglingLink() {
  static const Error kind("not writing through dangling symlink");
  return kind;
}

// cp onto an existing file opens it for writing, as open(2) does: through a link to its target,
// only with its w bit, and the file keeps its mode. The copy goes to a name beside it and is then
// moved over it, so that the file changes only once the copy is whole.
Status CopyOnto(FileTree& tree, const std::string& source, std::string target) {
  Result<Entry> old = tree.Stat(target);
  const bool linked = old && old->IsLink();
  if (linked) {
    Result<std::string> resolved = ResolveLinks(tree, target, /*followLast=*/true);
    if (!resolved) {
      return Fail(resolved.error());
    }
    target = std::move(*resolved);
    old = tree.Stat(target);
  }
  if (!old && old.error().Is(ErrNoSuchFile())) {
    return linked ? Status(Fail(ErrDanglingLink())) : tree.Copy(source, target);
  }
  if (!old) {
    return Fail(old.error());
  }
  if (!old->IsFolder()) {
    if (Status writable = tree::CheckAccess(target, old->Mode, tree::Access::kWrite); !writable) {
      return writable;
    }
  }
  const std::string temporary = tree::StagingName(target);
  Status copied = tree.Copy(source, temporary);
  if (copied && !old->IsFolder()) {
    if (Result<Entry> copy = tree.Stat(temporary); copy && copy->Mode != old->Mode) {
      copied = tree.Chmod(temporary, old->Mode);
    }
  }
  if (copied) {
    copied = tree.Move(temporary, target);
  }
  if (!copied) {
    (void)tree.Remove(temporary, true);
  }
  return copied;
}

}  // namespace

int Readlink(BuiltinContext& context, Args argv) {
  const Operands operands = SplitOperands(argv.subspan(1));
  const bool canonical = operands.flags.find_first_of("fem") != std::string::npos ||
                         std::ranges::any_of(argv, [](const std::string& w) {
                           return w.starts_with("--canonicalize");
                         });
  if (!canonical) {
    return PrintTargets(context, operands.names);
  }
  const bool mustExist = operands.flags.contains('e') ||
                         std::ranges::find(argv, "--canonicalize-existing") != argv.end();
  const bool mayMiss = operands.flags.contains('m') ||
                       std::ranges::find(argv, "--canonicalize-missing") != argv.end();
  int status = 0;
  std::string out;
  for (const std::string& name : operands.names) {
    const std::string given = Resolve(context, name);
    Result<std::string> path = ResolveLinks(context.tree, given, /*followLast=*/true);
    // As GNU readlink -m: a loop of links leaves the name as it was (TRAMP finds a cycle so).
    if (!path && mayMiss && path.error().Is(ErrLinkLoop())) {
      path = given;
    }
    if (!path || (mustExist && !LookUp(context.tree, *path))) {
      status = 1;
      continue;
    }
    out += *path + "\n";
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
    // (A target the name rule refuses is refused as such, by the copy itself.)
    if (info->IsFolder() && IsWithin(target, source) && !NameRefused(context.tree, target)) {
      status =
          Complain(context, "cp",
                   "cannot copy a directory, '" + name + "', into itself, '" +
                       TargetAsGiven(operands.names.back(), destination, target, source) + "'");
      continue;
    }
    if (IsSystemName(source) || IsSystemName(target)) {
      if (!DiscardsWrites(target)) {
        status = ReportFailure(context, "cp", "cannot create regular file", operands.names.back(),
                               ErrPermissionDenied());
      }
      continue;
    }
    if (!info->IsFolder() && !info->IsLink() && !tree::OwnerMay(info->mode, tree::Access::kRead)) {
      status = Complain(context, "cp", "cannot open '" + name + "' for reading: Permission denied");
      continue;
    }
    // (A link whose target is missing shows as nothing there.)
    const Status copied = exists || !info->IsFolder() ? CopyOnto(context.tree, source, target)
                                                      : context.tree.Copy(source, target);
    if (!copied && copied.error().Is(ErrDanglingLink())) {
      status =
          Complain(context, "cp",
                   std::string(ErrDanglingLink().Message()) + " '" +
                       TargetAsGiven(operands.names.back(), destination, target, source) + "'");
    } else if (!copied) {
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
    if (IsSystemName(source) || IsSystemName(target) || source == "/") {
      status = ReportFailure(context, "mv", "cannot move", name, ErrPermissionDenied());
      continue;
    }
    if (Status moved = context.tree.Move(source, target); !moved) {
      // As GNU mv names a rename that failed: both ends, the target as the command line has it.
      const std::string reason(ReasonFor(moved.error()));
      status =
          reason == "Input/output error"
              ? ReportFailure(context, "mv", "cannot move", name, moved.error())
              : Complain(context, "mv",
                         "cannot move '" + name + "' to '" +
                             TargetAsGiven(operands.names.back(), destination, target, source) +
                             "': " + reason);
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
    if (force && system == SystemName::kAbsent) {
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
    if (IsSystemName(path)) {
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
      const std::string failed = parents ? FirstMissingLevel(context, name) : name;
      status = ReportFailure(context, "mkdir", "cannot create directory", failed, made.error());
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
    } else if (removed && (IsSystemName(path) || path == "/")) {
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

}  // namespace mfs
