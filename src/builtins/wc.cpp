// wc: lines, words, characters, bytes and the longest line of each input, and their total when
// there are several, in GNU wc's columns.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"
#include "builtins/options.h"

namespace mfs {
namespace {

enum Column { kLines, kWords, kChars, kBytes, kLongest, kColumns };

using Counts = std::array<uint64_t, kColumns>;

// Counts a stream chunk by chunk; `inWord` and `lineWidth` carry over between chunks.
class Counter {
 public:
  void Add(std::string_view chunk) {
    counts_[kBytes] += chunk.size();
    counts_[kChars] += chunk.size();  // the C locale: a byte is a character
    for (const char c : chunk) {
      const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
      if (!blank && !inWord_) {
        ++counts_[kWords];
      }
      inWord_ = !blank;
      if (c == '\n' || c == '\r' || c == '\f') {
        counts_[kLines] += c == '\n' ? 1 : 0;
        EndLine();
      } else if (c == '\t') {
        lineWidth_ += 8 - lineWidth_ % 8;
      } else if (std::isprint(static_cast<unsigned char>(c)) != 0) {
        ++lineWidth_;
      }
    }
  }

  Counts Finish() {
    EndLine();
    return counts_;
  }

 private:
  void EndLine() {
    counts_[kLongest] = std::max(counts_[kLongest], lineWidth_);
    lineWidth_ = 0;
  }

  Counts counts_{};
  bool inWord_ = false;
  uint64_t lineWidth_ = 0;
};

constexpr OptionRow kWcOptions[] = {
    {'l', "lines", Value::kNone, kLines},
    {'w', "words", Value::kNone, kWords},
    {'m', "chars", Value::kNone, kChars},
    {'c', "bytes", Value::kNone, kBytes},
    {'L', "max-line-length", Value::kNone, kLongest},
};

// GNU wc's column width: the digits of the regular files' total size, at least 7 when an input
// is a stream whose size nobody knows, and 1 when a single column of a single input is shown.
size_t ColumnWidth(BuiltinContext& context, const std::vector<std::string>& files, size_t shown) {
  if (shown == 1 && files.size() == 1) {
    return 1;
  }
  uint64_t total = 0;
  size_t minimum = 1;
  for (const std::string& file : files) {
    Result<FileInfo> info = file == "-" ? Result<FileInfo>(Fail(ErrNotSupported()))
                                        : LookUpFollowing(context.tree, Resolve(context, file));
    if (!info) {
      if (file == "-") {
        minimum = 7;
      }
      continue;
    }
    if (info->type == FileType::kRegular) {
      total += info->size;
    } else {
      minimum = 7;
    }
  }
  size_t width = 1;
  for (; total >= 10; total /= 10) {
    ++width;
  }
  return std::max(width, minimum);
}

}  // namespace

int Wc(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kWcOptions);
  if (!parsed) {
    return UsageError(context, "wc", parsed.error().Message());
  }
  std::array<bool, kColumns> wanted{};
  for (const GivenOption& given : parsed->options) {
    wanted[static_cast<size_t>(given.id)] = true;
  }
  if (std::ranges::none_of(wanted, [](bool b) { return b; })) {
    wanted[kLines] = wanted[kWords] = wanted[kBytes] = true;
  }
  const std::vector<std::string> files = InputNames(parsed->operands);
  const size_t width =
      ColumnWidth(context, files, static_cast<size_t>(std::ranges::count(wanted, true)));
  const auto line = [&](const Counts& counts, const std::string& name) {
    std::string text;
    for (size_t column = 0; column < kColumns; ++column) {
      if (!wanted[column]) {
        continue;
      }
      const std::string figure = std::to_string(counts[column]);
      text += (text.empty() ? "" : " ") + std::string(width - std::min(width, figure.size()), ' ') +
              figure;
    }
    return text + (name.empty() ? "" : " " + name) + "\n";
  };
  int status = 0;
  Counts total{};
  for (const std::string& file : files) {
    Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
    // A folder counts as empty, after the complaint.
    if (!input && !input.error().Is(ErrIsAFolder())) {
      status = ReportFailure(context, "wc", "", file, input.error());
      continue;
    }
    Counter counter;
    std::optional<Error> failure = input ? std::nullopt : std::optional(input.error());
    if (input) {
      ForEachChunk(
          **input,
          [&](std::string_view chunk) {
            counter.Add(chunk);
            return true;
          },
          &failure);
    }
    if (failure) {
      status = ReportFailure(context, "wc", "", file, *failure);
    }
    const Counts counts = counter.Finish();
    for (size_t column = 0; column < kColumns; ++column) {
      total[column] = column == kLongest ? std::max(total[column], counts[column])
                                         : total[column] + counts[column];
    }
    if (!PrintOut(context, line(counts, parsed->operands.empty() ? "" : file))) {
      return 1;
    }
  }
  if (files.size() > 1) {
    PrintOut(context, line(total, "total"));
  }
  return status;
}

}  // namespace mfs
