// mkfifo [-m MODE] NAME... and mknod NAME p: named pipes, which only the memory folder (/tmp)
// keeps; everywhere else the tree refuses them as a file system without them does ("Operation
// not permitted"). mknod makes no devices: the file mode has none.
#include <optional>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/system_names.h"

namespace mfs {
namespace {

// The pipe at `name`, with `mode` when one is given; the failure as it is.
Status MakePipe(BuiltinContext& context, const std::string& name, std::optional<uint32_t> mode) {
  const std::string path = Resolve(context, name);
  if (IsSystemName(path)) {
    return Fail(ErrFileExists());
  }
  Status made = context.tree.MakePipe(path);
  if (made && mode) {
    made = context.tree.Chmod(path, *mode);
  }
  return made;
}

}  // namespace

int Mkfifo(BuiltinContext& context, Args argv) {
  std::optional<uint32_t> mode;
  std::vector<std::string> names;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if ((word == "-m" && i + 1 < argv.size()) || word.starts_with("--mode=")) {
      const std::string text = word == "-m" ? argv[++i] : word.substr(7);
      mode = OctalMode(text);
      if (!mode) {
        return Complain(context, "mkfifo", "invalid mode");
      }
    } else {
      names.push_back(word);
    }
  }
  if (names.empty()) {
    return Complain(context, "mkfifo", "missing operand");
  }
  int status = 0;
  for (const std::string& name : names) {
    if (Status made = MakePipe(context, name, mode); !made) {
      status = ReportFailure(context, "mkfifo", "cannot create fifo", name, made.error());
    }
  }
  return status;
}

int Mknod(BuiltinContext& context, Args argv) {
  if (argv.size() < 3) {
    return Complain(
        context, "mknod",
        argv.size() < 2 ? "missing operand" : "missing operand after '" + argv[1] + "'");
  }
  const std::string& type = argv[2];
  if (type != "p") {
    // Block and character devices (with their numbers) are never made.
    const bool device = type == "b" || type == "c" || type == "u";
    if (!device) {
      return Complain(context, "mknod", "invalid device type '" + type + "'");
    }
    return ReportFailure(context, "mknod", "", argv[1], ErrNotPermitted());
  }
  if (argv.size() > 3) {
    return Complain(context, "mknod", "Fifos do not have major and minor device numbers.");
  }
  if (Status made = MakePipe(context, argv[1], std::nullopt); !made) {
    return ReportFailure(context, "mknod", "", argv[1], made.error());
  }
  return 0;
}

}  // namespace mfs
