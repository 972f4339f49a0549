#include "builtins/command_io.h"

#include "builtins/file_info.h"
#include "builtins/system_names.h"
#include "filetree/permissions.h"

namespace mfs {

// A command stopped with Ctrl-C, a signal or the session's end finds its outputs gone.
bool PrintOut(BuiltinContext& context, std::string_view text) {
  return text.empty() || (!context.state.CommandEnds() && context.io.out.Write(text).has_value());
}

bool PrintErr(BuiltinContext& context, std::string_view text) {
  return text.empty() || (!context.state.CommandEnds() && context.io.err.Write(text).has_value());
}

int Complain(BuiltinContext& context, std::string_view name, std::string_view message, int status) {
  PrintErr(context, std::string(name) + ": " + std::string(message) + "\n");
  return status;
}

char LetterEscape(char letter) {
  static constexpr std::pair<char, char> kEscapes[] = {
      {'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
      {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'\\', '\\'},
  };
  for (const auto& [name, character] : kEscapes) {
    if (name == letter) {
      return character;
    }
  }
  return 0;
}

std::pair<char, size_t> OctalEscape(std::string_view text) {
  unsigned value = 0;
  size_t digits = 0;
  for (; digits < 3 && digits < text.size() && text[digits] >= '0' && text[digits] <= '7';
       ++digits) {
    value = value * 8 + static_cast<unsigned>(text[digits] - '0');
  }
  return {static_cast<char>(value & 0xFFu), digits};
}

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

std::string Variable(const BuiltinContext& context, const std::string& name) {
  const auto found = context.state.variables.find(name);
  return found == context.state.variables.end() ? "" : found->second;
}

namespace {

// A stream that gives back a ReadCloser's bytes and closes it when it ends; it fails once the
// stopped the command.
class ClosingReader : public Reader {
 public:
  ClosingReader(std::unique_ptr<ReadCloser> stream, const ShellState& state)
      : stream_(std::move(stream)), state_(state) {}
  ~ClosingReader() override { (void)stream_->Close(); }
  Result<size_t> Read(std::span<char> buffer) override {
    if (state_.CommandEnds()) {
      return Fail(ErrInterrupted());
    }
    return stream_->Read(buffer);
  }

 private:
  std::unique_ptr<ReadCloser> stream_;
  const ShellState& state_;
};

// Hands out the command's input without owning it.
class BorrowedReader : public Reader {
 public:
  explicit BorrowedReader(Reader& in) : in_(in) {}
  Result<size_t> Read(std::span<char> buffer) override { return in_.Read(buffer); }

 private:
  Reader& in_;
};

}  // namespace

std::string Resolve(const BuiltinContext& context, std::string_view name) {
  return NormalizePath(context.state.cwd, name);
}

Status CheckReadable(BuiltinContext& context, const std::string& path) {
  // What is missing or a folder, the read itself reports.
  Result<FileInfo> info = LookUpFollowing(context.tree, path);
  if (!info || info->IsFolder()) {
    return {};
  }
  return tree::CheckAccess(path, info->mode, tree::Access::kRead);
}

Status CheckWritable(BuiltinContext& context, const std::string& path) {
  Result<FileInfo> info = LookUpFollowing(context.tree, path);
  if (!info || info->IsFolder()) {
    return {};
  }
  return tree::CheckAccess(path, info->mode, tree::Access::kWrite);
}

Result<std::unique_ptr<Reader>> OpenInput(BuiltinContext& context, const std::string& name) {
  const std::string path = name == "-" ? "/dev/stdin" : Resolve(context, name);
  switch (ClassifySystemName(path)) {
    case SystemName::kNone:
      break;
    case SystemName::kStandardStream:
      if (StandardStreamOf(path) == 0) {
        return std::make_unique<BorrowedReader>(context.io.in);
      }
      return std::make_unique<EmptyReader>();
    case SystemName::kNullDevice:
    case SystemName::kProgram:
      return std::make_unique<EmptyReader>();
    case SystemName::kProgramFolder:
    case SystemName::kSystemFolder:
    case SystemName::kTempFolder:
      return Fail(ErrIsAFolder());
    case SystemName::kAbsent:
      return Fail(ErrNoSuchFile());
  }
  if (Status readable = CheckReadable(context, path); !readable) {
    return Fail(readable.error());
  }
  Result<std::unique_ptr<ReadCloser>> stream = context.tree.Read(path, 0, std::nullopt);
  if (!stream) {
    return Fail(stream.error());
  }
  return std::make_unique<ClosingReader>(std::move(*stream), context.state);
}

bool ForEachChunk(Reader& in, const std::function<bool(std::string_view)>& consume,
                  std::optional<Error>* failure) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    Result<size_t> got = in.Read(buffer);
    if (!got) {
      if (got.error().Is(ErrEOF())) {
        return true;
      }
      if (failure != nullptr) {
        *failure = got.error();
      }
      return false;
    }
    if (!consume(std::string_view(buffer.data(), *got))) {
      return false;
    }
  }
}

std::vector<std::string> InputNames(Args operands) {
  if (operands.empty()) {
    return {"-"};
  }
  return {operands.begin(), operands.end()};
}

}  // namespace mfs
