// gzip and gzip -d between the standard input and output, streamed through zlib in bounded
// memory: what TRAMP's inline transfer compresses a big file with (`env GZIP= gzip <FILE |
// base64`, `(base64 -d -i | env GZIP= gzip -d >FILE) <<'EOF'`), so that it sends a fraction of
// the bytes; and files compressed or decompressed in place (dired's Z), FILE to FILE.gz and back,
// each saved whole before the old one goes, keeping its time and mode. gunzip and zcat are
// gzip -d and gzip -dc.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"
#include "builtins/file_output.h"
#include "builtins/options.h"

namespace mfs {
namespace {

constexpr size_t kOutChunk = 64 * 1024;

struct GzipOptions {
  bool decompress = false;
  bool toStdout = false;
  bool keep = false;
  bool force = false;
  bool quiet = false;
  bool saveName = true;  // -N, the default when compressing; -n leaves name and time out
  int level = Z_DEFAULT_COMPRESSION;
  std::vector<std::string> files;
};

enum GzipOption { kHelp = 256 };

constexpr OptionRow kGzipOptions[] = {
    {'d', "decompress", Value::kNone, 'd'}, {0, "uncompress", Value::kNone, 'd'},
    {'c', "stdout", Value::kNone, 'c'},     {0, "to-stdout", Value::kNone, 'c'},
    {'k', "keep", Value::kNone, 'k'},       {'f', "force", Value::kNone, 'f'},
    {'q', "quiet", Value::kNone, 'q'},      {'n', "no-name", Value::kNone, 'n'},
    {'N', "name", Value::kNone, 'N'},       {'1', "fast", Value::kNone, '1'},
    {'2', "", Value::kNone, '2'},           {'3', "", Value::kNone, '3'},
    {'4', "", Value::kNone, '4'},           {'5', "", Value::kNone, '5'},
    {'6', "", Value::kNone, '6'},           {'7', "", Value::kNone, '7'},
    {'8', "", Value::kNone, '8'},           {'9', "best", Value::kNone, '9'},
    {0, "help", Value::kNone, kHelp},
};

// Options as gzip takes them, bundled or not (-dc, -9n); nullopt after a complaint.
// What the command's name asks for before its options.
enum class Mode { kCompress, kDecompress, kToOutput };

std::optional<GzipOptions> ParseGzip(BuiltinContext& context, Mode mode, Args words, int& status) {
  constexpr std::string_view name = "gzip";
  GzipOptions options;
  options.decompress = mode != Mode::kCompress;
  options.toStdout = mode == Mode::kToOutput;
  Result<ParsedWords> parsed = ParseOptions(words, kGzipOptions);
  if (!parsed) {
    Complain(context, name, parsed.error().Message());
    PrintErr(context, "Try `" + std::string(name) + " --help' for more information.\n");
    status = 1;
    return std::nullopt;
  }
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'd':
        options.decompress = true;
        break;
      case 'c':
        options.toStdout = true;
        break;
      case 'k':
        options.keep = true;
        break;
      case 'f':
        options.force = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'n':
      case 'N':
        options.saveName = given.id == 'N';
        break;
      case kHelp:
        status =
            PrintOut(context,
                     "Usage: " + std::string(name) +
                         " [OPTION]... [FILE]...\n"
                         "Compress or uncompress FILEs (by default, compress FILES in-place).\n")
                ? 0
                : 1;
        return std::nullopt;
      default:
        options.level = given.id - '0';
        break;
    }
  }
  options.files = std::move(parsed->operands);
  return options;
}

// One zlib stream, deflating into gzip's format or inflating gzip members one after another.
class Codec {
 public:
  // `name` and `mtime` go in the header of what it compresses, as gzip -N puts them there.
  explicit Codec(const GzipOptions& options, std::string name = "", int64_t mtime = 0)
      : decompress_(options.decompress), name_(std::move(name)) {
    ready_ = (decompress_ ? inflateInit2(&stream_, 15 + 16)
                          : deflateInit2(&stream_, options.level, Z_DEFLATED, 15 + 16, 8,
                                         Z_DEFAULT_STRATEGY)) == Z_OK;
    if (ready_ && !decompress_ && (!name_.empty() || mtime != 0)) {
      header_.name = name_.empty() ? Z_NULL : reinterpret_cast<Bytef*>(name_.data());
      header_.time = static_cast<uLong>(mtime);
      header_.os = 3;  // Unix
      ready_ = deflateSetHeader(&stream_, &header_) == Z_OK;
    }
  }
  ~Codec() {
    if (ready_) {
      decompress_ ? inflateEnd(&stream_) : deflateEnd(&stream_);
    }
  }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  bool Ready() const { return ready_; }
  bool Ended() const { return ended_; }

  // Runs `input` (empty with `finish` at the end) through the stream, each piece of output to
  // `emit`; an error message for corrupt input, "" when all is well.
  std::string Feed(std::string_view input, bool finish,
                   const std::function<bool(std::string_view)>& emit) {
    if (magic_.size() < 2) {
      magic_.append(input.substr(0, 2 - magic_.size()));
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::array<char, kOutChunk> out;
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      stream_.avail_out = static_cast<uInt>(out.size());
      const int rc = decompress_ ? inflate(&stream_, Z_NO_FLUSH)
                                 : deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      const size_t produced = out.size() - stream_.avail_out;
      if (produced > 0 && !emit(std::string_view(out.data(), produced))) {
        return "write error";
      }
      if (decompress_ && rc == Z_STREAM_END) {
        ended_ = true;
        if (stream_.avail_in == 0) {
          return "";
        }
        inflateReset(&stream_);  // another member follows
        ended_ = false;
        continue;
      }
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
        return magic_ == "\x1f\x8b" ? "invalid compressed data--format violated"
                                    : "not in gzip format";
      }
      if (rc == Z_STREAM_END || (stream_.avail_in == 0 && stream_.avail_out > 0)) {
        return "";
      }
      if (rc == Z_BUF_ERROR && stream_.avail_in == 0) {
        return "";
      }
    }
  }

 private:
  z_stream stream_{};
  bool decompress_;
  std::string name_;
  gz_header header_{};
  bool ready_ = false;
  bool ended_ = false;
  std::string magic_;  // the first two bytes of the input
};

// Runs one stream through the codec: `in` to `emit`; the problem in gzip's words ("" for none),
// or the failure to read.
std::string RunCodec(Codec& codec, bool decompress, Reader& in,
                     const std::function<bool(std::string_view)>& emit,
                     std::optional<Error>& failure) {
  std::string problem;
  bool any = false;
  bool written = true;
  const auto counted = [&](std::string_view bytes) { return written = emit(bytes); };
  ForEachChunk(
      in,
      [&](std::string_view chunk) {
        any = true;
        problem = codec.Feed(chunk, false, counted);
        return problem.empty();
      },
      &failure);
  if (failure || !written) {
    return written ? "" : "write error";
  }
  if (problem.empty() && !decompress) {
    problem = codec.Feed({}, true, counted);
  } else if (problem.empty() && any && !codec.Ended()) {
    problem = "unexpected end of file";
  }
  return written ? problem : "write error";
}

// gzip's message for input that is not what it should be; gzip starts a line of its own for
// input that is not its format at all.
int Problem(BuiltinContext& context, const std::string& file, const std::string& problem) {
  if (problem == "not in gzip format") {
    PrintErr(context, "\n");
  }
  return Complain(context, "gzip", file + ": " + problem);
}

// The suffixes gzip -d takes off, and what each leaves.
constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
    {".gz", ""}, {".z", ""},       {"-gz", ""},     {"-z", ""},
    {"_z", ""},  {".tgz", ".tar"}, {".taz", ".tar"}};

class FileCodec {
 public:
  FileCodec(BuiltinContext& context, std::string_view name, const GzipOptions& options)
      : context_(context), name_(name), options_(options) {}

  // Compresses or decompresses one file in place (or to the output with -c); the status.
  int Run(const std::string& file) {
    const std::string path = Resolve(context_, file);
    Result<FileInfo> info = LookUpFollowing(context_.tree, path);
    if (!info) {
      return Complain(context_, name_, file + ": " + std::string(ReasonFor(info.error())));
    }
    if (info->IsFolder()) {
      return Warn(file + " is a directory -- ignored");
    }
    std::string target;
    if (!options_.decompress) {
      if (file.ends_with(".gz") && !options_.toStdout) {
        return Warn(file + " already has .gz suffix -- unchanged", 0);
      }
      target = file + ".gz";
    } else {
      const auto* suffix = std::ranges::find_if(
          kSuffixes, [&](const auto& pair) { return file.ends_with(pair.first); });
      if (suffix == std::end(kSuffixes) && !options_.toStdout) {
        return Warn(file + ": unknown suffix -- ignored");
      }
      if (suffix != std::end(kSuffixes)) {
        target = file.substr(0, file.size() - suffix->first.size()) + std::string(suffix->second);
      }
    }
    Result<std::unique_ptr<Reader>> input = OpenInput(context_, file);
    if (!input) {
      return Complain(context_, name_, file + ": " + std::string(ReasonFor(input.error())));
    }
    const std::string last = file.substr(file.find_last_of('/') + 1);
    Codec codec(options_, options_.saveName && !options_.decompress ? last : "",
                options_.saveName && !options_.decompress ? info->mtime : 0);
    if (!codec.Ready()) {
      return Complain(context_, name_, "out of memory");
    }
    std::optional<Error> failure;
    if (options_.toStdout) {
      const std::string problem = RunCodec(
          codec, options_.decompress, **input,
          [&](std::string_view bytes) { return PrintOut(context_, bytes); }, failure);
      return Finished(file, problem, failure);
    }
    if (!options_.force && LookUp(context_.tree, Resolve(context_, target))) {
      return Warn(target + " already exists;\tnot overwritten");
    }
    Result<std::unique_ptr<Upload>> upload = OpenOutputFile(context_, target, false);
    if (!upload) {
      return Complain(context_, name_, target + ": " + std::string(ReasonFor(upload.error())));
    }
    std::optional<Error> writeFailure;
    const std::string problem = RunCodec(
        codec, options_.decompress, **input,
        [&](std::string_view bytes) {
          Status written = (*upload)->Write(bytes);
          if (!written) {
            writeFailure = written.error();
          }
          return written.has_value();
        },
        failure);
    if (!problem.empty() || failure || writeFailure) {
      (*upload)->Abort();
      if (writeFailure) {
        return Complain(context_, name_, target + ": " + std::string(ReasonFor(*writeFailure)));
      }
      return Finished(file, problem, failure);
    }
    // The new file keeps the old one's time and mode, as gzip's does.
    if (Status finished = (*upload)->Finish(info->mtime); !finished) {
      return Complain(context_, name_, target + ": " + std::string(ReasonFor(finished.error())));
    }
    (void)context_.tree.Chmod(Resolve(context_, target), info->mode);
    if (!options_.keep) {
      if (Status removed = context_.tree.Remove(path, false); !removed) {
        return Complain(context_, name_, file + ": " + std::string(ReasonFor(removed.error())));
      }
    }
    return 0;
  }

 private:
  // A warning: status 2, and quiet with -q.
  int Warn(const std::string& message, int status = 2) {
    if (!options_.quiet) {
      Complain(context_, name_, message);
    }
    return status;
  }

  int Finished(const std::string& file, const std::string& problem,
               const std::optional<Error>& failure) {
    if (failure) {
      return Complain(context_, name_, file + ": " + std::string(ReasonFor(*failure)));
    }
    return problem.empty() ? 0 : Problem(context_, file, problem);
  }

  BuiltinContext& context_;
  std::string_view name_;
  const GzipOptions& options_;
};

int RunGzip(BuiltinContext& context, Args argv, Mode mode) {
  constexpr std::string_view name = "gzip";
  int status = 0;
  const std::optional<GzipOptions> options = ParseGzip(context, mode, argv.subspan(1), status);
  if (!options) {
    return status;
  }
  if (!options->files.empty() && options->files != std::vector<std::string>{"-"}) {
    FileCodec files(context, name, *options);
    for (const std::string& file : options->files) {
      const int result = file == "-" ? 0 : files.Run(file);
      // An error outranks a warning.
      status = result == 1 || status == 1 ? 1 : std::max(status, result);
    }
    return status;
  }
  Codec codec(*options);
  if (!codec.Ready()) {
    return Complain(context, name, "out of memory");
  }
  std::optional<Error> failure;
  const std::string problem = RunCodec(
      codec, options->decompress, context.io.in,
      [&](std::string_view bytes) { return PrintOut(context, bytes); }, failure);
  if (failure) {
    return Complain(context, name, "stdin: " + failure->Message());
  }
  if (problem == "write error") {
    return 1;
  }
  return problem.empty() ? 0 : Problem(context, "stdin", problem);
}

}  // namespace

// gunzip and zcat run gzip itself, and speak as gzip.
int Gzip(BuiltinContext& context, Args argv) {
  return RunGzip(context, argv, Mode::kCompress);
}

int Gunzip(BuiltinContext& context, Args argv) {
  return RunGzip(context, argv, Mode::kDecompress);
}

int Zcat(BuiltinContext& context, Args argv) {
  return RunGzip(context, argv, Mode::kToOutput);
}

}  // namespace mfs
