// head, tail and tac: the first or last lines or bytes of each input, with GNU's headers between
// several inputs, and tail -f following a file as it grows until Ctrl-C.
#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"
#include "builtins/lines.h"
#include "builtins/options.h"

namespace mfs {
namespace {

// How often tail -f looks at the files it follows.
constexpr auto kFollowInterval = std::chrono::milliseconds(500);

// What part of each input head or tail prints: the first N lines or bytes (head N), all but the
// last N (head -N), the last N (tail N), or from the Nth on (tail +N).
enum class Part { kFirst, kAllButLast, kLast, kFrom };

struct Span {
  bool bytes = false;  // -c; else lines
  uint64_t count = 10;
  Part part = Part::kFirst;
};

struct PartOptions {
  Span span;
  std::optional<bool> headers;  // -v, -q; else headers for several inputs
  bool follow = false;
  std::vector<std::string> files;
};

enum PartOption { kQuiet = 256, kVerbose, kFollow };

constexpr OptionRow kHeadTailOptions[] = {
    {'n', "lines", Value::kRequired, 'n'},    {'c', "bytes", Value::kRequired, 'c'},
    {'q', "quiet", Value::kNone, kQuiet},     {0, "silent", Value::kNone, kQuiet},
    {'v', "verbose", Value::kNone, kVerbose}, {'f', "follow", Value::kOptional, kFollow},
    {'F', "", Value::kNone, kFollow},         {'s', "sleep-interval", Value::kRequired, 's'},
};

// "-5" as "-n 5" (and tail's "+5" as "-n +5"), when it is the first word.
std::vector<std::string> ExpandObsoleteCount(Args argv, bool tail) {
  std::vector<std::string> words(argv.begin() + 1, argv.end());
  if (!words.empty() && words[0].size() > 1 &&
      (words[0][0] == '-' || (tail && words[0][0] == '+')) &&
      std::isdigit(static_cast<unsigned char>(words[0][1])) != 0) {
    const std::string count = words[0][0] == '+' ? words[0] : words[0].substr(1);
    words[0] = "-n";
    words.insert(words.begin() + 1, count);
  }
  return words;
}

std::optional<int> ParseParts(BuiltinContext& context, std::string_view name, Args argv,
                              PartOptions& options) {
  const bool tail = name == "tail";
  const std::vector<std::string> words = ExpandObsoleteCount(argv, tail);
  Result<ParsedWords> parsed = ParseOptions(words, kHeadTailOptions);
  if (!parsed) {
    return UsageError(context, name, parsed.error().Message());
  }
  options.span.part = tail ? Part::kLast : Part::kFirst;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'n':
      case 'c': {
        std::string_view text = *given.value;
        Span span;
        span.bytes = given.id == 'c';
        span.part = tail ? Part::kLast : Part::kFirst;
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
          if (text[0] == '+') {
            span.part = tail ? Part::kFrom : Part::kFirst;
          } else if (!tail) {
            span.part = Part::kAllButLast;
          }
          text.remove_prefix(1);
        }
        const std::optional<uint64_t> count = CountWithSuffix(text);
        if (!count) {
          Complain(context, name,
                   std::string("invalid number of ") + (span.bytes ? "bytes" : "lines") + ": '" +
                       *given.value + "'");
          return 1;
        }
        span.count = *count;
        options.span = span;
        break;
      }
      case kQuiet:
      case kVerbose:
        options.headers = given.id == kVerbose;
        break;
      case kFollow:
        if (!tail) {
          return UsageError(context, name, "invalid option -- 'f'");
        }
        options.follow = true;
        break;
      default:
        break;
    }
  }
  options.files = InputNames(parsed->operands);
  return std::nullopt;
}

// Prints the part of one input that `span` names; the failure to read it otherwise.
class PartPrinter {
 public:
  PartPrinter(BuiltinContext& context, const Span& span) : context_(context), span_(span) {}

  std::optional<Error> Print(Reader& in) {
    std::optional<Error> failure;
    ForEachChunk(
        in, [&](std::string_view chunk) { return Take(chunk); }, &failure);
    if (failure) {
      return failure;
    }
    if (!span_.bytes && !line_.empty()) {
      TakeLine(std::exchange(line_, {}));  // the last line, without a line feed
    }
    if (span_.part == Part::kLast && span_.bytes) {
      Emit(kept_bytes_);
    } else if (span_.part == Part::kLast) {
      for (const std::string& piece : kept_) {
        if (!Emit(piece)) {
          break;
        }
      }
    }
    return std::nullopt;
  }

  bool Gone() const { return gone_; }

 private:
  bool Emit(std::string_view text) {
    gone_ = gone_ || !PrintOut(context_, text);
    return !gone_;
  }

  // Takes a chunk; false once nothing more of the input is wanted.
  bool Take(std::string_view chunk) {
    if (span_.bytes) {
      return TakeBytes(chunk);
    }
    while (!chunk.empty()) {
      const size_t feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line_.append(chunk);
        return true;
      }
      line_.append(chunk.substr(0, feed + 1));
      chunk.remove_prefix(feed + 1);
      if (!TakeLine(std::exchange(line_, {}))) {
        return false;
      }
    }
    return true;
  }

  bool TakeBytes(std::string_view chunk) {
    const uint64_t before = seen_;
    seen_ += chunk.size();
    switch (span_.part) {
      case Part::kFirst:
        return Emit(chunk.substr(
                   0, static_cast<size_t>(std::min<uint64_t>(
                          chunk.size(), span_.count - std::min(span_.count, before))))) &&
               seen_ < span_.count;
      case Part::kFrom: {
        const uint64_t skip = span_.count > 0 ? span_.count - 1 : 0;
        return Emit(chunk.substr(
            static_cast<size_t>(std::min<uint64_t>(chunk.size(), skip - std::min(skip, before)))));
      }
      case Part::kAllButLast:
      case Part::kLast:
        kept_bytes_.append(chunk);
        if (kept_bytes_.size() > span_.count) {
          const size_t surplus = kept_bytes_.size() - static_cast<size_t>(span_.count);
          if (span_.part == Part::kAllButLast &&
              !Emit(std::string_view(kept_bytes_).substr(0, surplus))) {
            return false;
          }
          kept_bytes_.erase(0, surplus);
        }
        return true;
    }
    return true;
  }

  bool TakeLine(std::string line) {
    ++seen_;
    switch (span_.part) {
      case Part::kFirst:
        return seen_ <= span_.count && Emit(line) && seen_ < span_.count;
      case Part::kFrom:
        return seen_ < span_.count || Emit(line);
      case Part::kAllButLast:
      case Part::kLast:
        kept_.push_back(std::move(line));
        if (kept_.size() > span_.count) {
          if (span_.part == Part::kAllButLast && !Emit(kept_.front())) {
            return false;
          }
          kept_.pop_front();
        }
        return true;
    }
    return true;
  }

  BuiltinContext& context_;
  Span span_;
  uint64_t seen_ = 0;
  std::string line_;
  std::string kept_bytes_;
  std::deque<std::string> kept_;
  bool gone_ = false;
};

// The size of a file where tail -f starts following it; nullopt when it is gone.
std::optional<uint64_t> SizeOf(BuiltinContext& context, const std::string& file) {
  Result<FileInfo> info = LookUpFollowing(context.tree, Resolve(context, file));
  return info && info->type == FileType::kRegular ? std::optional(info->size) : std::nullopt;
}

// Prints what is appended to the files from their sizes on, until Ctrl-C or a signal.
void Follow(BuiltinContext& context, const std::vector<std::string>& files, bool headers,
            std::vector<uint64_t> offsets) {
  std::optional<size_t> last = files.size() - 1;
  while (!context.state.StopRequested() && context.scripts != nullptr &&
         context.scripts->Sleep(kFollowInterval)) {
    for (size_t i = 0; i < files.size(); ++i) {
      // A read past what was printed: the command line's memo of the tree keeps sizes, not
      // contents.
      Result<std::unique_ptr<ReadCloser>> stream =
          context.tree.Read(Resolve(context, files[i]), offsets[i], std::nullopt);
      if (!stream) {
        continue;
      }
      ForEachChunk(**stream, [&](std::string_view chunk) {
        if (headers && last != i) {
          PrintOut(context, "\n==> " + files[i] + " <==\n");
          last = i;
        }
        offsets[i] += chunk.size();
        return PrintOut(context, chunk);
      });
      (void)(*stream)->Close();
    }
  }
}

int RunPart(BuiltinContext& context, Args argv, std::string_view name) {
  PartOptions options;
  if (const std::optional<int> refused = ParseParts(context, name, argv, options)) {
    return *refused;
  }
  const bool headers = options.headers.value_or(options.files.size() > 1);
  int status = 0;
  bool first = true;
  std::vector<uint64_t> offsets;
  for (const std::string& file : options.files) {
    const std::string shown = file == "-" ? "standard input" : file;
    Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
    if (!input && !input.error().Is(ErrIsAFolder())) {
      status = Complain(
          context, name,
          "cannot open '" + file + "' for reading: " + std::string(ReasonFor(input.error())));
      continue;
    }
    if (headers) {
      PrintOut(context, (first ? "" : "\n") + std::string("==> ") + shown + " <==\n");
    }
    first = false;
    if (!input) {
      status = ReportFailure(context, name, "error reading", file, input.error());
      continue;
    }
    PartPrinter printer(context, options.span);
    std::optional<Error> failure = printer.Print(**input);
    if (failure) {
      status = ReportFailure(context, name, "error reading", file, *failure);
    }
    if (printer.Gone()) {
      return 1;
    }
    offsets.push_back(SizeOf(context, file).value_or(0));
  }
  if (options.follow && status == 0 && !(options.files.size() == 1 && options.files[0] == "-")) {
    Follow(context, options.files, headers, std::move(offsets));
  }
  return status;
}

}  // namespace

int Head(BuiltinContext& context, Args argv) {
  return RunPart(context, argv, "head");
}

int Tail(BuiltinContext& context, Args argv) {
  return RunPart(context, argv, "tail");
}

}  // namespace mfs

namespace mfs {

// tac: the lines of each input in reverse order; a last line without its line feed is printed
// as it is, so that it runs into the line printed after it, as GNU tac does.
int Tac(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), {});
  if (!parsed) {
    return UsageError(context, "tac", parsed.error().Message());
  }
  int status = 0;
  for (const std::string& file : InputNames(parsed->operands)) {
    Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
    if (!input) {
      status = input.error().Is(ErrIsAFolder())
                   ? Complain(context, "tac", file + ": read error: Invalid argument")
                   : Complain(context, "tac",
                              "failed to open '" + file +
                                  "' for reading: " + std::string(ReasonFor(input.error())));
      continue;
    }
    std::string text;
    std::optional<Error> failure;
    const bool whole = ForEachChunk(
        **input,
        [&](std::string_view chunk) {
          text.append(chunk);
          return text.size() <= context.state.maxLineBytes;
        },
        &failure);
    if (!whole) {
      status = failure ? ReportFailure(context, "tac", "read error", file, *failure)
                       : Complain(context, "tac",
                                  file + ": more than " +
                                      std::to_string(context.state.maxLineBytes) + " bytes");
      continue;
    }
    std::string out;
    out.reserve(text.size());
    size_t end = text.size();
    while (end > 0) {
      const size_t feed = end >= 2 ? text.rfind('\n', end - 2) : std::string::npos;
      const size_t start = feed == std::string::npos ? 0 : feed + 1;
      out.append(text, start, end - start);
      end = start;
    }
    if (!PrintOut(context, out)) {
      return 1;
    }
  }
  return status;
}

}  // namespace mfs
