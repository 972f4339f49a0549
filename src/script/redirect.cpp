// Redirections of the file mode's commands: files of the tree, here-documents, duplicated
// descriptors, and the system names that the imitation answers itself (builtins/system_names.h).
#include <utility>

#include "base/log.h"
#include "builtins/command_io.h"
#include "builtins/failure_messages.h"
#include "builtins/system_names.h"
#include "filetree/links.h"
#include "filetree/named_pipe.h"
#include "filetree/permissions.h"
#include "filetree/saves.h"
#include "script/eval.h"
#include "script/lexer.h"
#include "script/terminal_input.h"

namespace mfs::script {
namespace {

// Streams a command's output into an upload.
class UploadOutput : public Output {
 public:
  explicit UploadOutput(Upload& upload) : upload_(upload) {}
  Status Write(std::string_view bytes) override { return upload_.Write(bytes); }

 private:
  Upload& upload_;
};

// A command's output into the write end of a named pipe, closed with the redirection.
class PipeOutput : public Output {
 public:
  explicit PipeOutput(std::unique_ptr<PipeWriter> writer) : writer_(std::move(writer)) {}
  Status Write(std::string_view bytes) override { return writer_->Write(bytes); }

 private:
  std::unique_ptr<PipeWriter> writer_;
};

// The shell's word for a failed creation or opening: dash says "Directory nonexistent" when a
// folder on the way is missing and "No such file" for a missing input.
std::string Reason(const Error& error, bool creating) {
  if (error.Is(ErrNoSuchFile())) {
    return creating ? "Directory nonexistent" : "No such file";
  }
  return std::string(ReasonFor(error));
}

// The session's terminal as one command's input; the session owns it.
class TerminalReference : public Reader {
 public:
  explicit TerminalReference(Reader& terminal) : terminal_(terminal) {}
  Result<size_t> Read(std::span<char> buffer) override { return terminal_.Read(buffer); }

 private:
  Reader& terminal_;
};

constexpr std::string_view kTerminalName = "/dev/tty";

// A save that failed at its end: the shell's word, and when the store kept the new content
// under another name, that name and why.
std::string CannotCreate(const std::string& name, const Error& error) {
  std::string told = "cannot create " + name + ": " + Reason(error, true);
  if (auto kept = tree::KeptContentOf(error)) {
    told += "; the new content is kept as " + kept->name + " (" + kept->why + ")";
  }
  return told;
}

Output** OutputSlot(Streams& io, int fd) {
  return fd == 1 ? &io.out : fd == 2 ? &io.err : nullptr;
}

}  // namespace

Result<std::unique_ptr<Redirected>> Evaluator::Redirect(
    const std::vector<Redirection>& redirections, const Streams& io) {
  auto redirected = std::make_unique<Redirected>();
  redirected->io = io;
  Streams& streams = redirected->io;
  for (const Redirection& redirection : redirections) {
    if (redirection.fd > 2) {
      continue;  // only the three standard descriptors exist here
    }
    if (redirection.op == RedirOp::kHeredoc) {
      auto reader = HeredocReader(*redirection.heredoc);
      if (!reader) {
        return Fail(reader.error());
      }
      if (!redirection.heredoc->body) {
        redirected->heredocs.push_back(redirection.heredoc->feedIndex);
      }
      if (redirection.fd == 0) {
        streams.in = reader->get();
      }
      redirected->readers.push_back(std::move(*reader));
      continue;
    }
    auto target = ExpandText(redirection.target);
    if (!target) {
      return Fail(target.error());
    }
    switch (redirection.op) {
      case RedirOp::kDupIn:
      case RedirOp::kDupOut: {
        Output** slot = OutputSlot(streams, redirection.fd);
        if (*target == "-") {
          if (slot != nullptr) {
            redirected->outputs.push_back(std::make_unique<NullOutput>());
            *slot = redirected->outputs.back().get();
          }
        } else if (Output** source = OutputSlot(streams, std::atoi(target->c_str()));
                   slot != nullptr && source != nullptr && (*target == "1" || *target == "2")) {
          *slot = *source;
        } else if (*target != "0" || redirection.fd != 0) {
          return Fail("Syntax error: Bad fd number");
        }
        break;
      }
      case RedirOp::kIn:
      case RedirOp::kInOut: {
        auto reader = OpenInput(*target, streams, *redirected);
        if (!reader) {
          return Fail(reader.error());
        }
        if (redirection.fd == 0) {
          streams.in = reader->get();
        }
        redirected->readers.push_back(std::move(*reader));
        break;
      }
      default: {
        const size_t uploads = redirected->uploads.size();
        auto output = OpenOutput(*target, redirection.op == RedirOp::kAppend, streams, *redirected);
        if (!output) {
          return Fail(output.error());
        }
        if (redirection.fd == 2 && redirected->uploads.size() > uploads) {
          redirected->uploads.back().keptOnFailure = true;
        }
        if (Output** slot = OutputSlot(streams, redirection.fd)) {
          *slot = *output;
        }
      }
    }
  }
  return redirected;
}

Result<std::unique_ptr<Reader>> Evaluator::OpenInput(const std::string& name, const Streams& io,
                                                     Redirected&) {
  if (name.empty()) {
    return Fail("cannot open : No such file");
  }
  if (terminalInput_ != nullptr && NormalizePath(state_.cwd, name) == kTerminalName) {
    return std::make_unique<TerminalReference>(*terminalInput_);
  }
  BuiltinContext context{tree_, state_, CommandIo{*io.in, *io.out, *io.err}, terminal_, this};
  auto reader = mfs::OpenInput(context, name);
  if (!reader) {
    return Fail("cannot open " + name + ": " + Reason(reader.error(), false));
  }
  return std::move(*reader);
}

Result<Output*> Evaluator::OpenOutput(const std::string& name, bool append, const Streams& io,
                                      Redirected& redirected) {
  std::string path = NormalizePath(state_.cwd, name);
  const auto refuse = [&](std::string_view reason) -> Result<Output*> {
    return Fail("cannot create " + name + ": " + std::string(reason));
  };
  switch (ClassifySystemName(path)) {
    case SystemName::kNone:
      break;
    case SystemName::kStandardStream:
      return StandardStreamOf(path) == 2 ? io.err : io.out;
    case SystemName::kNullDevice:
      // Written and forgotten: nothing of it reaches the store.
      redirected.outputs.push_back(std::make_unique<NullOutput>());
      return redirected.outputs.back().get();
    case SystemName::kProgramFolder:
    case SystemName::kSystemFolder:
    case SystemName::kTempFolder:
      return refuse("Is a directory");
    case SystemName::kProgram:
      return refuse("Permission denied");
    case SystemName::kAbsent:
      return refuse("Directory nonexistent");
  }
  if (name.empty() || path == "/") {
    return refuse(path == "/" ? "Is a directory" : "Directory nonexistent");
  }
  // A link is written through: the file it names inside the tree is the one replaced.
  if (auto entry = tree_.Stat(path); entry && entry->IsLink()) {
    Result<std::string> target = ResolveLinks(tree_, path, /*followLast=*/true);
    if (!target) {
      return refuse(Reason(target.error(), true));
    }
    path = std::move(*target);
  }
  // A file without its write bit keeps its bytes, as open(2) refuses its owner.
  if (auto entry = tree_.Stat(path);
      entry && !entry->IsFolder() && !tree::OwnerMay(entry->Mode, tree::Access::kWrite)) {
    return refuse("Permission denied");
  }
  // A named pipe is opened, not replaced: the open waits for a reader.
  if (auto entry = tree_.Stat(path); entry && entry->IsPipe()) {
    Result<std::shared_ptr<NamedPipe>> pipe = tree_.PipeAt(path);
    auto writer =
        pipe ? (*pipe)->OpenWriter() : Result<std::unique_ptr<PipeWriter>>(Fail(pipe.error()));
    if (!writer) {
      return refuse(Reason(writer.error(), true));
    }
    redirected.outputs.push_back(std::make_unique<PipeOutput>(std::move(*writer)));
    return redirected.outputs.back().get();
  }
  // The store would make missing folders on the way; a shell's redirection does not.
  const std::string parent = NormalizePath(path, "..");
  if (parent != "/") {
    auto folder = tree_.Stat(parent);
    if (folder && folder->IsLink()) {  // followed, inside the tree only
      Result<std::string> target = ResolveLinks(tree_, parent, /*followLast=*/true);
      folder = target ? tree_.Stat(*target) : Result<Entry>(Fail(target.error()));
    }
    if (!folder || !folder->IsFolder()) {
      return refuse(folder ? "Not a directory" : Reason(folder.error(), true));
    }
    // A new name needs the folder's write bit, as open(2) with O_CREAT has it.
    if (!tree::OwnerMay(folder->Mode, tree::Access::kWrite) && !tree_.Stat(path)) {
      return refuse("Permission denied");
    }
  }
  WriteOptions options;
  if (append) {
    auto entry = tree_.Stat(path);
    if (!entry && !entry.error().Is(ErrNoSuchFile())) {
      return refuse(Reason(entry.error(), true));
    }
    options.truncate = false;
    options.offset = entry ? entry->Size : 0;
  }
  // A replaced file changes only once the command has succeeded (Finish).
  auto upload = StartUpload(tree_, path, options, !append);
  if (!upload) {
    return refuse(Reason(upload.error(), true));
  }
  redirected.outputs.push_back(std::make_unique<UploadOutput>(**upload));
  redirected.uploads.push_back({name, std::move(*upload)});
  return redirected.outputs.back().get();
}

Result<std::unique_ptr<Reader>> Evaluator::HeredocReader(const Heredoc& heredoc) {
  std::unique_ptr<Reader> body;
  if (heredoc.body) {
    body = std::make_unique<TextReader>(*heredoc.body);
  } else {
    auto opened = feed_->Open(heredoc.feedIndex);
    if (!opened) {
      return Fail(opened.error());
    }
    body = std::move(*opened);
  }
  if (heredoc.quoted) {
    return body;
  }
  // An unquoted document is expanded as a whole, so it is read into memory first (bounded).
  BoundedOutput text(kMaxSubstitutionBytes);
  char buffer[4096];
  for (;;) {
    auto n = body->Read(buffer);
    if (!n) {
      if (!n.error().Is(ErrEOF())) {
        return Fail(n.error());
      }
      break;
    }
    if (auto kept = text.Write(std::string_view(buffer, *n)); !kept) {
      return Fail("here-document " + kept.error().Message());
    }
  }
  auto parts = ScanHeredocText(text.Text(), depth_);
  if (!parts) {
    return Fail(parts.error());
  }
  auto expanded = ExpandParts(*parts);
  if (!expanded) {
    return Fail(expanded.error());
  }
  return std::make_unique<TextReader>(std::move(*expanded));
}

int Evaluator::Finish(Redirected& redirected, int status, const Streams& io) {
  // A command may leave its input unread; the document still has to end before a file changes.
  for (const size_t heredoc : redirected.heredocs) {
    if (auto closed = feed_->Close(heredoc); !closed && status == 0) {
      status = Complain(io, closed.error().Message(), 2);
    }
  }
  for (Redirected::FileUpload& file : redirected.uploads) {
    if (status != 0 && !file.keptOnFailure) {
      file.upload->Abort();
      continue;
    }
    if (auto finished = file.upload->Finish(std::nullopt); !finished) {
      LogParts({"redirection to", Quote(file.name), "failed:", finished.error().Message()});
      status = Complain(io, CannotCreate(file.name, finished.error()), 2);
    }
  }
  return status;
}

}  // namespace mfs::script
