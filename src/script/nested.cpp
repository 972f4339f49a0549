// Shell text run by the interpreter itself: `sh -c TEXT` (and sh reading a script) in a shell of
// its own (its process in script/signals.cpp), and `.` reading a file into the running shell. Both
// count as calls, so text that runs itself again ends at kMaxCallDepth.
#include <utility>

#include "builtins/command_io.h"
#include "builtins/failure_messages.h"
#include "script/eval.h"

namespace mfs::script {
namespace {

// The most a sourced file may hold.
constexpr size_t kMaxSourcedBytes = 1024 * 1024;

}  // namespace

int Evaluator::RunText(std::string_view text, const std::string& name, const Streams& io) {
  if (calls_ >= kMaxCallDepth) {
    return Complain(io, name + ": nested more than " + std::to_string(kMaxCallDepth) + " deep", 2);
  }
  auto parsed = Parse(text);
  if (!parsed) {
    return Complain(io, parsed.error().Message(), 2);
  }
  if (!parsed->deferred.empty()) {
    return Complain(io,
                    "Syntax error: here-document without its end line \"" +
                        parsed->deferred.front()->delimiter + "\"",
                    2);
  }
  if (!parsed->tree) {
    return 0;
  }
  ++calls_;
  const int status = Eval(*parsed->tree, io);
  --calls_;
  return status;
}

// . FILE: the file's commands in this shell, its variables and functions kept.
int Evaluator::Source(const Argv& argv, const Streams& io) {
  if (argv.size() < 2) {
    return SpecialError(io, ".: usage: . FILE");
  }
  BuiltinContext context{tree_, state_, CommandIo{*io.in, *io.out, *io.err}, terminal_, this};
  auto input = mfs::OpenInput(context, argv[1]);
  std::string text;
  std::optional<Error> failure;
  const bool read = input && ForEachChunk(
                                 **input,
                                 [&](std::string_view chunk) {
                                   text.append(chunk);
                                   return text.size() <= kMaxSourcedBytes;
                                 },
                                 &failure);
  if (!input || failure) {
    return SpecialError(io, ".: cannot open " + argv[1] + ": " +
                                std::string(ReasonFor(input ? *failure : input.error())));
  }
  if (!read) {
    return Complain(
        io, ".: " + argv[1] + ": longer than " + std::to_string(kMaxSourcedBytes) + " bytes", 2);
  }
  if (language_.options.verbose) {
    (void)io.err->Write(text);  // set -v: the lines as the shell reads them
  }
  return RunText(text, ".", io);
}

}  // namespace mfs::script
