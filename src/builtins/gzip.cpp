// gzip and gzip -d between the standard input and output, streamed through zlib in bounded
// memory: what TRAMP's inline transfer compresses a big file with (`env GZIP= gzip <FILE |
// base64`, `(base64 -d -i | env GZIP= gzip -d >FILE) <<'EOF'`), so that it sends a fraction of
// the bytes. Files as operands (compressed in place by a real gzip) are not offered.
#include <zlib.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "builtins/commands.h"

namespace mfs {
namespace {

constexpr size_t kOutChunk = 64 * 1024;

struct GzipOptions {
  bool decompress = false;
  int level = Z_DEFAULT_COMPRESSION;
};

// Options as gzip takes them, bundled or not (-dc, -9n); nullopt after a complaint.
std::optional<GzipOptions> ParseOptions(BuiltinContext& context, Args words) {
  GzipOptions options;
  for (const std::string& word : words) {
    if (word == "-" || word == "--stdout" || word == "--to-stdout" || word == "--no-name" ||
        word == "--force" || word == "--quiet") {
      continue;
    }
    if (word == "--decompress" || word == "--uncompress") {
      options.decompress = true;
      continue;
    }
    if (!word.starts_with('-')) {
      Complain(context, "gzip", word + ": only the standard input is compressed here");
      return std::nullopt;
    }
    for (const char letter : word.substr(1)) {
      if (letter == 'd') {
        options.decompress = true;
      } else if (letter >= '1' && letter <= '9') {
        options.level = letter - '0';
      } else if (letter != 'c' && letter != 'f' && letter != 'n' && letter != 'q') {
        Complain(context, "gzip", std::string("invalid option -- '") + letter + "'");
        return std::nullopt;
      }
    }
  }
  return options;
}

// One zlib stream, deflating into gzip's format or inflating gzip members one after another.
class Codec {
 public:
  explicit Codec(const GzipOptions& options) : decompress_(options.decompress) {
    ready_ = (decompress_ ? inflateInit2(&stream_, 15 + 16)
                          : deflateInit2(&stream_, options.level, Z_DEFLATED, 15 + 16, 8,
                                         Z_DEFAULT_STRATEGY)) == Z_OK;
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
        return magic_ == "\x1f\x8b" ? "stdin: invalid compressed data--format violated"
                                    : "stdin: not in gzip format";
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
  bool ready_ = false;
  bool ended_ = false;
  std::string magic_;  // the first two bytes of the input
};

}  // namespace

int Gzip(BuiltinContext& context, Args argv) {
  const std::optional<GzipOptions> options = ParseOptions(context, argv.subspan(1));
  if (!options) {
    return 1;
  }
  Codec codec(*options);
  if (!codec.Ready()) {
    return Complain(context, "gzip", "out of memory");
  }
  bool written = true;
  const auto emit = [&](std::string_view bytes) { return written = PrintOut(context, bytes); };
  std::string problem;
  bool any = false;
  std::optional<Error> failure;
  ForEachChunk(
      context.io.in,
      [&](std::string_view chunk) {
        any = true;
        problem = codec.Feed(chunk, false, emit);
        return problem.empty();
      },
      &failure);
  if (failure) {
    return Complain(context, "gzip", "stdin: " + failure->Message());
  }
  if (!written) {
    return 1;
  }
  if (problem.empty() && !options->decompress) {
    problem = codec.Feed({}, true, emit);
  } else if (problem.empty() && any && !codec.Ended()) {
    problem = "stdin: unexpected end of file";
  }
  if (!written) {
    return 1;
  }
  return problem.empty() ? 0 : Complain(context, "gzip", problem);
}

}  // namespace mfs
