// printenv [NAME...]: the exported variables as NAME=VALUE lines, or the values of the named ones
// (status 1 when one of them is not in the environment).
#include <string>

#include "builtins/command_io.h"
#include "builtins/commands.h"

namespace mfs {

int Printenv(BuiltinContext& context, Args argv) {
  std::string out;
  int status = 0;
  if (argv.size() < 2) {
    for (const std::string& name : context.state.exported) {
      out += name + "=" + Variable(context, name) + "\n";
    }
  }
  for (const std::string& name : argv.subspan(1)) {
    if (context.state.exported.contains(name) && context.state.variables.contains(name)) {
      out += Variable(context, name) + "\n";
    } else {
      status = 1;
    }
  }
  PrintOut(context, out);
  return status;
}

}  // namespace mfs
