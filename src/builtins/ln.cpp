// ln -s [-f] [-n] TARGET [LINK]: the tree keeps the link when it can (Emacs's lock files always,
// filetree/lock_links.h) and otherwise answers "Operation not supported", as a file system
// without links does. Hard links are never made: the store has none.
#include <string>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"

namespace mfs {
namespace {

struct LnOptions {
  bool symbolic = false;
  bool force = false;
  bool noFolder = false;  // -n, -T: a LINK that names a folder is not gone into
  std::vector<std::string> operands;
};

LnOptions ParseLn(Args words) {
  LnOptions options;
  bool operandsOnly = false;
  for (const std::string& word : words) {
    if (operandsOnly || !word.starts_with('-') || word == "-") {
      options.operands.push_back(word);
    } else if (word == "--") {
      operandsOnly = true;
    } else if (word.starts_with("--")) {
      options.symbolic |= word == "--symbolic";
      options.force |= word == "--force";
      options.noFolder |= word == "--no-dereference" || word == "--no-target-directory";
    } else {
      options.symbolic |= word.contains('s');
      options.force |= word.contains('f');
      options.noFolder |= word.contains('n') || word.contains('T');
    }
  }
  return options;
}

}  // namespace

int Ln(BuiltinContext& context, Args argv) {
  const LnOptions options = ParseLn(argv.subspan(1));
  if (options.operands.empty()) {
    Complain(context, "ln", "missing file operand");
    return Complain(context, "ln", "Try 'ln --help' for more information.");
  }
  const std::string& target = options.operands.front();
  std::string link = options.operands.size() > 1 ? options.operands.back() : "";
  const std::string base = target.substr(target.find_last_of('/') + 1);
  if (link.empty()) {
    link = base;
  } else if (const Result<FileInfo> info =
                 options.noFolder ? LookUp(context.tree, Resolve(context, link))
                                  : LookUpFollowing(context.tree, Resolve(context, link));
             info && info->IsFolder()) {
    link += (link.ends_with('/') ? "" : "/") + base;
  }
  if (!options.symbolic) {
    return Complain(
        context, "ln",
        "failed to create hard link '" + link + "' => '" + target + "': Operation not supported");
  }
  const std::string path = Resolve(context, link);
  Status made = context.tree.MakeLink(path, target);
  // -f replaces an old link or file, but only once the tree has shown that it keeps links.
  if (!made && made.error().Is(ErrFileExists()) && options.force) {
    if (const Result<FileInfo> old = LookUp(context.tree, path); old && !old->IsFolder()) {
      if (Status removed = context.tree.Remove(path, false); !removed) {
        return ReportFailure(context, "ln", "cannot remove", link, removed.error());
      }
      made = context.tree.MakeLink(path, target);
    }
  }
  if (!made) {
    return ReportFailure(context, "ln", "failed to create symbolic link", link, made.error());
  }
  return 0;
}

}  // namespace mfs
