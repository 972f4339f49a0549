// tee [-a] FILE...: the input to the output and to every file, each saved as a redirection saves
// it (replaced once whole, or appended to with -a).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_output.h"
#include "builtins/options.h"

namespace mfs {
namespace {

constexpr OptionRow kTeeOptions[] = {
    {'a', "append", Value::kNone, 'a'},
    {'i', "ignore-interrupts", Value::kNone, 'i'},
    {'p', "", Value::kNone, 'p'},
};

struct Target {
  std::string name;
  std::unique_ptr<Upload> upload;
};

}  // namespace

int Tee(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kTeeOptions);
  if (!parsed) {
    return UsageError(context, "tee", parsed.error().Message());
  }
  const bool append = std::ranges::any_of(parsed->options,
                                          [](const GivenOption& given) { return given.id == 'a'; });
  int status = 0;
  std::vector<Target> targets;
  for (const std::string& name : parsed->operands) {
    Result<std::unique_ptr<Upload>> upload = OpenOutputFile(context, name, append);
    if (!upload) {
      status = ReportFailure(context, "tee", "", name, upload.error());
      continue;
    }
    targets.push_back({name, std::move(*upload)});
  }
  bool outputGone = false;
  std::optional<Error> failure;
  ForEachChunk(
      context.io.in,
      [&](std::string_view chunk) {
        outputGone = outputGone || !PrintOut(context, chunk);
        for (Target& target : targets) {
          if (target.upload == nullptr) {
            continue;
          }
          if (Status written = target.upload->Write(chunk); !written) {
            status = ReportFailure(context, "tee", "", target.name, written.error());
            target.upload->Abort();
            target.upload.reset();
          }
        }
        return !context.state.StopRequested();
      },
      &failure);
  for (Target& target : targets) {
    if (target.upload == nullptr) {
      continue;
    }
    if (Status finished = target.upload->Finish(std::nullopt); !finished) {
      status = ReportFailure(context, "tee", "", target.name, finished.error());
    }
  }
  if (failure) {
    status = ReportFailure(context, "tee", "", "standard input", *failure);
  }
  return outputGone ? 1 : status;
}

}  // namespace mfs
