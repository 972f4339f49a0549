// ln: the site's store has no links, so ln answers as a file system without links does: making a
// symbolic or hard link is "Operation not supported" (TRAMP then takes links as unsupported).
#include <string>

#include "builtins/commands.h"
#include "builtins/file_info.h"

namespace mfs {

int Ln(BuiltinContext& context, Args argv) {
  bool symbolic = false;
  std::vector<std::string> operands;
  bool operandsOnly = false;
  for (const std::string& word : argv.subspan(1)) {
    if (operandsOnly || !word.starts_with('-') || word == "-") {
      operands.push_back(word);
    } else if (word == "--") {
      operandsOnly = true;
    } else if (word == "--symbolic" || (!word.starts_with("--") && word.contains('s'))) {
      symbolic = true;
    }
  }
  if (operands.empty()) {
    Complain(context, "ln", "missing file operand");
    return Complain(context, "ln", "Try 'ln --help' for more information.");
  }
  const std::string& target = operands.front();
  std::string link = operands.size() > 1 ? operands.back() : "";
  const std::string base = target.substr(target.find_last_of('/') + 1);
  if (link.empty()) {
    link = base;
  } else if (const Result<FileInfo> info = LookUp(context.tree, Resolve(context, link));
             info && info->IsFolder()) {
    link += (link.ends_with('/') ? "" : "/") + base;
  }
  if (symbolic) {
    return Complain(context, "ln",
                    "failed to create symbolic link '" + link + "': Operation not supported");
  }
  return Complain(
      context, "ln",
      "failed to create hard link '" + link + "' => '" + target + "': Operation not supported");
}

}  // namespace mfs
