// dd with the operands TRAMP's partial reads send (bs, ibs, obs, skip, count, seek, if, of,
// conv=notrunc, status): blocks copied from a file, or the input, to a file, or the output.
// A file of the tree is read from its offset on; a file written whole replaces the old one only
// once every byte arrived.
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "builtins/commands.h"
#include "builtins/system_names.h"

namespace mfs {
namespace {

// Copies a byte range from one place to another and reports how much passed. ParseDd fills these
// options, OpenDdInput returns a reader already past the skipped blocks, and a CountingReader
// around it enforces the count and keeps the total. Dd then sends that reader to the standard
// output, to nowhere, to a replaced file or to an offset in a file. The input is opened before the
// output is touched, so a source that cannot be opened leaves the destination as it was.
struct DdOptions {
  uint64_t inBlock = 512;
  // Used to scale `seek` and to work out the "records out" line; it does not set the size of the
  // chunks written.
  uint64_t outBlock = 512;
  uint64_t skip = 0;
  // Unset means copy to the end of the input, while 0 means copy nothing, so the two must stay
  // distinct.
  std::optional<uint64_t> count;
  uint64_t seek = 0;
  std::string input;   // "" for the command's input
  std::string output;  // "" for the command's output
  bool noTruncate = false;
  bool quiet = false;
};

// "512", "1K", "2M", "4b" ... as dd reads a number of bytes or blocks; nullopt for other text.
std::optional<uint64_t> DdNumber(std::string_view text) {
  // The suffix must match an entry whole, so "1Kx" is refused. "4b" gives 4 * 512 = 2048, and
  // "1kB" is 1000 where "1K" is 1024.
  static constexpr std::pair<std::string_view, uint64_t> kSuffixes[] = {
      {"", 1},          {"c", 1},         {"w", 2},           {"b", 512},
      {"kB", 1000},     {"K", 1024},      {"KiB", 1024},      {"MB", 1000 * 1000},
      {"M", 1 << 20},   {"MiB", 1 << 20}, {"GB", 1000000000}, {"G", 1 << 30},
      {"GiB", 1 << 30},
  };
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no blanks or sign for an unsigned value and reports a number too large for 64
  // bits through `ec`, so all of these end here.
  if (ec != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  const std::string_view suffix(end, text.data() + text.size());
  for (const auto& [name, factor] : kSuffixes) {
    if (suffix == name) {
      return value * factor;
    }
  }
  return std::nullopt;
}

// The operands as options; the message of the first one dd refuses.
std::optional<std::string> ParseDd(Args operands, DdOptions& options) {
  for (const std::string& operand : operands) {
    // Only the first equals sign separates key from value, so "if=a=b" names the file "a=b".
    const size_t equals = operand.find('=');
    if (equals == std::string::npos) {
      return "unrecognized operand '" + operand + "'";
    }
    const std::string_view key = std::string_view(operand).substr(0, equals);
    const std::string value = operand.substr(equals + 1);
    if (key == "if" || key == "of") {
      (key == "if" ? options.input : options.output) = value;
      continue;
    }
    if (key == "status") {
      options.quiet = value == "none";
      continue;
    }
    if (key == "conv" || key == "iflag" || key == "oflag") {
      // Once seen, notrunc stays on whatever later operands say. Other words in these three
      // operands are accepted without effect.
      options.noTruncate = options.noTruncate || value.contains("notrunc");
      continue;
    }
    const std::optional<uint64_t> number = DdNumber(value);
    // Block sizes must not be zero because Records divides by them; zero is fine for skip, seek
    // and count. The value is read before the key is recognised, so an unknown key with a
    // non-numeric value gets this message.
    if (!number || ((key == "bs" || key == "ibs" || key == "obs") && *number == 0)) {
      return "invalid number: '" + value + "'";
    }
    if (key == "bs") {
      // Operands apply in order, so a later ibs or obs overrides its half: "bs=4K obs=1K" reads in
      // 4096 and writes in 1024.
      options.inBlock = options.outBlock = *number;
    } else if (key == "ibs") {
      options.inBlock = *number;
    } else if (key == "obs") {
      options.outBlock = *number;
    } else if (key == "skip") {
      options.skip = *number;
    } else if (key == "count") {
      options.count = *number;
    } else if (key == "seek") {
      options.seek = *number;
    } else {
      return "unrecognized operand '" + operand + "'";
    }
  }
  return std::nullopt;
}

// Passes on at most `limit` bytes of `source` (all without a limit), counting them.
class CountingReader : public Reader {
 public:
  // Keeps only a reference, so the source must outlive this reader.
  CountingReader(Reader& source, std::optional<uint64_t> limit) : source_(source), limit_(limit) {}
  Result<size_t> Read(std::span<char> buffer) override {
    // Ends without asking the source, so a limit of 0 reads nothing and bytes beyond the limit
    // stay in the source for whoever reads next.
    if (limit_ && passed_ == *limit_) {
      return Fail(ErrEOF());
    }
    if (limit_) {
      // Shortens the request so the source cannot hand over too much: with a limit of 10 and 8
      // passed, a 4096-byte buffer shrinks to 2. passed_ thus stays within the limit and the
      // subtraction cannot wrap.
      buffer = buffer.first(std::min<uint64_t>(buffer.size(), *limit_ - passed_));
    }
    Result<size_t> got = source_.Read(buffer);
    if (got) {
      passed_ += *got;
    }
    return got;
  }
  uint64_t Passed() const { return passed_; }

 private:
  Reader& source_;
  std::optional<uint64_t> limit_;
  uint64_t passed_ = 0;
};

// The input from `skip` blocks on: a file of the tree is read from there, anything else read
// past them.
Result<std::unique_ptr<Reader>> OpenDdInput(BuiltinContext& context, const DdOptions& options,
                                            std::optional<Error>& failure) {
  const uint64_t offset = options.skip * options.inBlock;
  const std::string name = options.input.empty() ? "-" : options.input;
  const std::string path = Resolve(context, name);
  // Only plain files of the tree can start at an offset. The command's input and the system names
  // go through OpenInput and are read forward instead.
  if (name != "-" && ClassifySystemName(path) == SystemName::kNone) {
    // This branch bypasses OpenInput, which does the same check for its callers, so it has to be
    // made here.
    if (Status readable = CheckReadable(context, path); !readable) {
      return Fail(readable.error());
    }
    Result<std::unique_ptr<ReadCloser>> stream = context.tree.Read(path, offset, std::nullopt);
    if (!stream) {
      return Fail(stream.error());
    }
    // The stream closes with its owner.
    struct Owned : Reader {
      explicit Owned(std::unique_ptr<ReadCloser> s) : stream(std::move(s)) {}
      // A destructor has no way to return an error, so the result of closing is dropped.
      ~Owned() override { (void)stream->Close(); }
      Result<size_t> Read(std::span<char> buffer) override { return stream->Read(buffer); }
      std::unique_ptr<ReadCloser> stream;
    };
    return std::unique_ptr<Reader>(std::make_unique<Owned>(std::move(*stream)));
  }
  Result<std::unique_ptr<Reader>> in = OpenInput(context, name);
  if (!in) {
    return in;
  }
  // Reads `offset` bytes and throws them away, which leaves the underlying reader at the right
  // place after this wrapper is gone. An input shorter than that is no error: the copy then finds
  // nothing left. A read error goes to `failure`, not to the returned result, so the caller must
  // check both.
  CountingReader skipped(**in, offset);
  (void)ForEachChunk(
      skipped, [](std::string_view) { return true; }, &failure);
  return in;
}

// Whole blocks, then 1 if a partial one remains: 1000 bytes in blocks of 512 give "1+1". It is
// worked out from the total, not from the sizes of the single reads.
std::string Records(uint64_t bytes, uint64_t block) {
  return std::to_string(bytes / block) + "+" + std::to_string(bytes % block != 0 ? 1 : 0);
}

}  // namespace

int Dd(BuiltinContext& context, Args argv) {
  DdOptions options;
  if (const std::optional<std::string> bad = ParseDd(argv.subspan(1), options)) {
    return Complain(context, "dd", *bad);
  }
  std::optional<Error> failure;
  Result<std::unique_ptr<Reader>> in = OpenDdInput(context, options, failure);
  if (!in || failure) {
    const std::string name = options.input.empty() ? "standard input" : options.input;
    // Reaching this with a valid reader means the skipping failed, so the error is in `failure`;
    // otherwise it is in the result itself.
    return ReportFailure(context, "dd", "failed to open", name, in ? *failure : in.error());
  }
  std::optional<uint64_t> limit;
  if (options.count) {
    // The count is in input blocks: count=3 with bs=4K stops after 12288 bytes.
    limit = *options.count * options.inBlock;
  }
  CountingReader blocks(**in, limit);
  const std::string outPath = Resolve(context, options.output);
  if (options.output.empty() || DiscardsWrites(outPath) ||
      ClassifySystemName(outPath) == SystemName::kStandardStream) {
    // Discarded output is still read to its end, so the record counts come out the same as for a
    // real copy.
    const bool discard = !options.output.empty() && DiscardsWrites(outPath);
    (void)ForEachChunk(
        blocks, [&](std::string_view chunk) { return discard || PrintOut(context, chunk); },
        &failure);
  } else if (IsSystemName(outPath)) {
    // Must come before the branches that write, so that no system name is ever written to as a
    // file of the tree.
    return ReportFailure(context, "dd", "failed to open", options.output, ErrPermissionDenied());
  } else if (Status writable = CheckWritable(context, outPath); !writable) {
    return ReportFailure(context, "dd", "failed to open", options.output, writable.error());
  } else if (options.seek == 0 && !options.noTruncate) {
    // Used only when no old content has to survive, since seek and notrunc both go to the write in
    // place below.
    if (Status replaced = ReplaceFile(context.tree, outPath, blocks); !replaced) {
      failure = replaced.error();
    }
  } else {
    // seek counts output blocks where skip counts input blocks: seek=2 with obs=1K starts at byte
    // 2048.
    const WriteOptions at{
        .create = true, .truncate = !options.noTruncate, .offset = options.seek * options.outBlock};
    if (Status written = context.tree.Write(outPath, blocks, at); !written) {
      failure = written.error();
    }
  }
  if (failure) {
    return ReportFailure(context, "dd", "error writing",
                         options.output.empty() ? "standard output" : options.output, *failure);
  }
  if (!options.quiet) {
    // Reached only when no failure was recorded, so an error message is not followed by record
    // counts. Both lines derive from this one total, and the time and speed are fixed text because
    // nothing is timed.
    const uint64_t bytes = blocks.Passed();
    PrintErr(context, Records(bytes, options.inBlock) + " records in\n" +
                          Records(bytes, options.outBlock) + " records out\n" +
                          std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
                          " copied, 0 s, 0 B/s\n");
  }
  return 0;
}

}  // namespace mfs
