// Redirections of the file mode's commands: files of the tree, here-documents, duplicated
// descriptors, and the system names that the imitation answers itself (builtins/system_names.h).
#include <algorithm>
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
#include "script/word_scanner.h"

namespace mfs::script {
namespace {

// Streams a command's output into an upload.
class UploadOutput : public Output {
 public:
  // Holds only a reference, so the upload must outlive it. Writing neither completes nor drops the
  // upload; Evaluator::Finish does that once the command's status is known.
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
  // Callers own and destroy the readers they get, so the terminal is wrapped: dropping the wrapper
  // leaves the terminal itself in place.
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

// A descriptor closed with >&-: writing to it fails, as a write to a closed descriptor does.
class ClosedOutput : public Output {
 public:
  Status Write(std::string_view) override { return Fail("Bad file descriptor"); }
};

// Descriptor `fd` of the streams as an output, and as an input; nullptr where it is none.
Output** OutputSlot(Streams& io, int fd) {
  if (fd >= kFirstHighFd && fd <= kLastFd) {
    return &io.outs[fd - kFirstHighFd];
  }
  return fd == 1 ? &io.out : fd == 2 ? &io.err : nullptr;
}
Reader** InputSlot(Streams& io, int fd) {
  if (fd >= kFirstHighFd && fd <= kLastFd) {
    return &io.ins[fd - kFirstHighFd];
  }
  return fd == 0 ? &io.in : nullptr;
}

// Makes descriptor `fd` the output `output`, or the input `input` (the other then not one).
void Place(Streams& io, int fd, Output* output, Reader* input) {
  if (Output** slot = OutputSlot(io, fd); slot != nullptr && (output != nullptr || fd > 2)) {
    *slot = output;
  }
  if (Reader** slot = InputSlot(io, fd); slot != nullptr && (input != nullptr || fd > 2)) {
    *slot = input;
  }
}

}  // namespace

Result<std::unique_ptr<Redirected>> Evaluator::Redirect(
    const std::vector<Redirection>& redirections, const Streams& io) {
  auto redirected = std::make_unique<Redirected>();
  redirected->io = io;
  Streams& streams = redirected->io;
  for (const Redirection& redirection : redirections) {
    if (redirection.fd > kLastFd) {
      continue;  // descriptors 0 to 9 exist here
    }
    if (redirection.op == RedirOp::kHeredoc) {
      auto reader = HeredocReader(*redirection.heredoc);
      if (!reader) {
        return Fail(reader.error());
      }
      if (!redirection.heredoc->body) {
        redirected->heredocs.push_back(redirection.heredoc->feedIndex);
      }
      Place(streams, redirection.fd, nullptr, reader->get());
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
        const int fd = redirection.fd;
        if (*target == "-") {
          if (fd == 0) {
            redirected->readers.push_back(std::make_unique<EmptyReader>());
            streams.in = redirected->readers.back().get();
          } else if (fd <= 2) {
            redirected->outputs.push_back(std::make_unique<ClosedOutput>());
            *OutputSlot(streams, fd) = redirected->outputs.back().get();
          } else {
            Place(streams, fd, nullptr, nullptr);
          }
          break;
        }
        if (target->size() != 1 || !IsDigit((*target)[0])) {
          return Fail("Syntax error: Bad fd number");
        }
        const int from = (*target)[0] - '0';
        Output* const* output = OutputSlot(streams, from);
        Reader* const* input = InputSlot(streams, from);
        Output* const sourceOut = output != nullptr ? *output : nullptr;
        Reader* const sourceIn = input != nullptr ? *input : nullptr;
        if (sourceOut == nullptr && sourceIn == nullptr) {
          return Fail(*target + ": Bad file descriptor");
        }
        if (from == fd) {
          break;
        }
        if ((fd == 0 && sourceIn == nullptr) || ((fd == 1 || fd == 2) && sourceOut == nullptr)) {
          return Fail(*target + ": Bad file descriptor");
        }
        Place(streams, fd, sourceOut, sourceIn);
        break;
      }
      case RedirOp::kIn:
      case RedirOp::kInOut: {
        auto reader = OpenInput(*target, streams, *redirected);
        if (!reader) {
          return Fail(reader.error());
        }
        Place(streams, redirection.fd, nullptr, reader->get());
        redirected->readers.push_back(std::move(*reader));
        break;
      }
      default: {
        // set -C: > does not replace a file that is there (>| does).
        if (redirection.op == RedirOp::kOut && language_.options.noclobber) {
          if (auto entry = tree_.Stat(NormalizePath(state_.cwd, *target));
              entry && !entry->IsFolder() && !entry->IsPipe() &&
              ClassifySystemName(NormalizePath(state_.cwd, *target)) == SystemName::kNone) {
            return Fail("cannot create " + *target + ": File exists");
          }
        }
        auto output = OpenOutput(*target, redirection.op == RedirOp::kAppend, streams, *redirected);
        if (!output) {
          return Fail(output.error());
        }
        Place(streams, redirection.fd, *output, nullptr);
      }
    }
  }
  return redirected;
}

void Evaluator::KeepForShell(std::unique_ptr<Redirected> redirected,
                             const std::vector<Redirection>& redirections, const Streams& io) {
  std::shared_ptr<Redirected> owner = std::move(redirected);
  for (const Redirection& redirection : redirections) {
    const int fd = redirection.fd;
    // A document that follows the command line on the terminal is read as the line runs, and
    // is gone with it: it is no descriptor to keep.
    if (fd > kLastFd || (redirection.op == RedirOp::kHeredoc && !redirection.heredoc->body)) {
      continue;
    }
    Streams& kept = owner->io;
    Output** out = OutputSlot(kept, fd);
    Reader** in = InputSlot(kept, fd);
    const bool closes = (out == nullptr || *out == nullptr || dynamic_cast<ClosedOutput*>(*out)) &&
                        (in == nullptr || *in == nullptr);
    // What the descriptor had before is complete once nothing else holds it.
    for (auto it = execFds_.rbegin(); it != execFds_.rend(); ++it) {
      if (it->fd != fd) {
        continue;
      }
      if (closes && it->owner != nullptr && it->owner.use_count() == 1) {
        (void)Finish(*it->owner, 0, io);
      }
      break;
    }
    execFds_.push_back({fd, out != nullptr ? *out : nullptr, in != nullptr ? *in : nullptr,
                        closes ? nullptr : owner});
  }
  ++execChanges_;
}

Streams Evaluator::WithExec(Streams io, size_t from) const {
  for (size_t i = from; i < execFds_.size(); ++i) {
    const ExecFd& kept = execFds_[i];
    if (kept.fd <= 2 && kept.out == nullptr && kept.in == nullptr) {
      // A standard descriptor closed for the shell: what is written to it goes nowhere.
      static ClosedOutput closed;
      static EmptyReader empty;
      Place(io, kept.fd, &closed, &empty);
      continue;
    }
    Place(io, kept.fd, kept.out, kept.in);
  }
  return io;
}

void Evaluator::ForgetExecFdsInto(const Redirected& redirected) {
  const auto owned = [&](const ExecFd& kept) {
    return std::ranges::any_of(redirected.outputs,
                               [&](const auto& output) { return output.get() == kept.out; }) ||
           std::ranges::any_of(redirected.readers,
                               [&](const auto& reader) { return reader.get() == kept.in; });
  };
  for (ExecFd& kept : execFds_) {
    if ((kept.out != nullptr || kept.in != nullptr) && owned(kept)) {
      kept.out = nullptr;
      kept.in = nullptr;
      ++execChanges_;
    }
  }
}

void Evaluator::CloseExecFds(size_t mark) {
  NullOutput quiet;
  EmptyReader none;
  const Streams io{&none, &quiet, &quiet};
  while (execFds_.size() > mark) {
    std::shared_ptr<Redirected> owner = std::move(execFds_.back().owner);
    execFds_.pop_back();
    if (owner != nullptr && owner.use_count() == 1) {
      (void)Finish(*owner, 0, io);
    }
  }
  ++execChanges_;
}

Result<std::unique_ptr<Reader>> Evaluator::OpenInput(const std::string& name, const Streams& io,
                                                     Redirected&) {
  if (name.empty()) {
    return Fail("cannot open : No such file");
  }
  if (terminalInput_ != nullptr && NormalizePath(state_.cwd, name) == kTerminalName) {
    if (!terminalInput_->HasTerminal()) {
      return Fail("cannot open " + name + ": No such device or address");
    }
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
  // A new file gets the mode that umask leaves of rw-rw-rw-. It appears once the command has
  // ended, as a replaced file changes then: a failed save leaves no empty file behind under its
  // name (filetree/saves.h keeps the new content elsewhere then).
  const bool isNew = !tree_.Stat(path);
  // A replaced file changes once the command has ended (Finish).
  auto upload = StartUpload(tree_, path, options, !append);
  if (!upload) {
    return refuse(Reason(upload.error(), true));
  }
  redirected.outputs.push_back(std::make_unique<UploadOutput>(**upload));
  const uint32_t mode = 0666 & ~language_.umask;
  redirected.uploads.push_back(
      {name, std::move(*upload), isNew && mode != kFileMode ? path : "", mode});
  return redirected.outputs.back().get();
}

// The text comes from memory or, by its index, from the feed. A quoted document is passed on as a
// stream, without the size limit that applies to an expanded one.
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
      // The end of the text arrives as an error value; only other errors are failures.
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
  bool inputEnded = false;
  for (const size_t heredoc : redirected.heredocs) {
    if (feed_ == nullptr) {
      break;  // the command line is over: its documents have been read past
    }
    if (auto closed = feed_->Close(heredoc); !closed) {
      inputEnded = true;
      status = status == 0 ? Complain(io, closed.error().Message(), 2) : status;
    }
  }
  // What a command wrote stays, whatever its status, as a file opened for it would keep it; only
  // a command cut short by the session's end (its input gone, the terminal closed) leaves the
  // old file whole.
  const bool cutShort = inputEnded || (stopped_ && stopped_());
  for (Redirected::FileUpload& file : redirected.uploads) {
    if (cutShort) {
      file.upload->Abort();
      continue;
    }
    if (auto finished = file.upload->Finish(std::nullopt); !finished) {
      LogParts({"redirection to", Quote(file.name), "failed:", finished.error().Message()});
      status = Complain(io, CannotCreate(file.name, finished.error()), 2);
    } else if (!file.newPath.empty()) {
      if (auto changed = tree_.Chmod(file.newPath, file.newMode); !changed) {
        LogParts({"mode of", Quote(file.name), "not set:", changed.error().Message()});
      }
    }
  }
  return status;
}

}  // namespace mfs::script
