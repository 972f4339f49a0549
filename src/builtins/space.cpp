// df and du: the store's capacity, as SFTP's statvfs gives it, in GNU df's columns (-h, -H, -k,
// -B, -P, --output, TRAMP's --block-size=1 --output=size,used,avail); and the space of files and
// the folders below them, summed over the shared walk, as GNU du prints it (-s, -a, -c, -h, -k,
// -m, -b, --apparent-size, -d/--max-depth).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/fixed.h"
#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"
#include "builtins/listing_forms.h"
#include "builtins/options.h"
#include "builtins/walk.h"

namespace mfs {
namespace {

// A number of bytes as -h (powers of 1024) or -H (of 1000) show it: rounded up, one decimal
// below 10, a unit letter after.
std::string Human(uint64_t bytes, uint64_t base) {
  static constexpr std::string_view kUnits = "KMGTPEZY";
  // Anything below one unit is shown as plain bytes, so the units can start at K and the first
  // division comes before the loop.
  if (bytes < base) {
    return std::to_string(bytes);
  }
  long double value = static_cast<long double>(bytes);
  size_t unit = 0;
  value /= static_cast<long double>(base);
  while (value >= static_cast<long double>(base) && unit + 1 < kUnits.size()) {
    value /= static_cast<long double>(base);
    ++unit;
  }
  char text[32];
  if (value < 10) {
    // Rounds up to the next tenth: 1536 bytes are exactly "1.5K", while 1537 give 15.01 tenths, so
    // 16, and show as "1.6K".
    long double tenths = std::ceil(value * 10);
    // Rounding can reach 10, which is shown without a decimal: 10189 bytes are 9.9502K, or 100
    // tenths after rounding, and become "10K", not "10.0K".
    if (tenths >= 100) {
      std::snprintf(text, sizeof(text), "%.0Lf%c", std::ceil(value), kUnits[unit]);
    } else {
      std::snprintf(text, sizeof(text), "%.1Lf%c", tenths / 10, kUnits[unit]);
    }
  } else {
    long double whole = std::ceil(value);
    // Rounding up can also reach the next unit: 1048575 bytes are just under 1024K, round to 1024
    // and are shown as "1.0M". At the last unit there is nothing to move up to, so the number
    // stays.
    if (whole >= static_cast<long double>(base) && unit + 1 < kUnits.size()) {
      std::snprintf(text, sizeof(text), "1.0%c", kUnits[unit + 1]);
    } else {
      std::snprintf(text, sizeof(text), "%.0Lf%c", whole, kUnits[unit]);
    }
  }
  return text;
}

// How sizes are shown: in blocks of `block` bytes rounded up, or human-readable.
struct Scale {
  // Must not be 0, since Show divides by it; BlockSize refuses a zero before it gets here.
  uint64_t block = 1024;
  uint64_t human = 0;  // 1024 for -h, 1000 for -H

  // A human base takes precedence over the block size. In blocks, a part of a block counts as a
  // whole one: with 1024, 0 bytes show 0, 1 byte shows 1 and 1025 bytes show 2.
  std::string Show(uint64_t bytes) const {
    return human != 0 ? Human(bytes, human) : std::to_string((bytes + block - 1) / block);
  }
  // df's header of the size column.
  std::string SizeHeader() const {
    if (human != 0) {
      return "Size";
    }
    // Megabytes are tried first because their multiples also divide by 1024. 1048576 gives
    // "1M-blocks", 1024 gives "1K-blocks", and 1000 falls through to "1000B-blocks".
    if (block % (1024 * 1024) == 0 && block != 0) {
      return std::to_string(block / (1024 * 1024)) + "M-blocks";
    }
    if (block % 1024 == 0) {
      return std::to_string(block / 1024) + "K-blocks";
    }
    return std::to_string(block) + "B-blocks";
  }
};

// -B's SIZE: a count with a suffix ("1", "1K", "1M"); nullopt for anything else.
std::optional<uint64_t> BlockSize(std::string_view text) {
  // A bare unit stands for one of it: "M" is read as "1M".
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) != 0) {
    const std::string withOne = "1" + std::string(text);
    return CountWithSuffix(withOne);
  }
  const std::optional<uint64_t> size = CountWithSuffix(text);
  // Zero is refused, as Scale::Show would divide by it.
  return size && *size > 0 ? size : std::nullopt;
}

// Ids for df and du alike. Those without a letter start at 256, above any char, so they cannot
// collide with the ids that are letters.
enum SpaceOption {
  kBlockSize = 'B',
  kOutput = 256,
  kApparent,
  kMaxDepth,
  kTotal,
  kSi,
};

// -a, -l and --total are accepted but have no case in Df, so they change nothing.
constexpr OptionRow kDfOptions[] = {
    {'h', "human-readable", Value::kNone, 'h'},
    {'H', "", Value::kNone, 'H'},
    {0, "si", Value::kNone, 'H'},
    {'k', "", Value::kNone, 'k'},
    {'B', "block-size", Value::kRequired, kBlockSize},
    {'P', "portability", Value::kNone, 'P'},
    {'a', "all", Value::kNone, 'a'},
    {'l', "local", Value::kNone, 'l'},
    {'T', "print-type", Value::kNone, 'T'},
    {0, "output", Value::kOptional, kOutput},
    {0, "total", Value::kNone, kTotal},
};

// One column of df: its header and its value for the store.
struct Column {
  std::string header;
  std::string value;
  // Text columns are filled up on the right, figures on the left so that their digits line up.
  bool left = false;
};

}  // namespace

int Df(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kDfOptions);
  if (!parsed) {
    return UsageError(context, "df", parsed.error().Message());
  }
  Scale scale;
  bool portable = false;
  bool types = false;
  std::optional<std::string> fields;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'h':
      // Only the human base is set, and Show prefers it over the block. -k and -B replace the
      // whole Scale and so clear it again: the last of these options wins.
      case 'H':
        scale.human = given.id == 'h' ? 1024 : 1000;
        break;
      case 'k':
        scale = Scale{1024, 0};
        break;
      case kBlockSize: {
        const std::optional<uint64_t> size = BlockSize(*given.value);
        if (!size) {
          return UsageError(context, "df", "invalid --block-size argument '" + *given.value + "'");
        }
        scale = Scale{*size, 0};
        break;
      }
      case 'P':
        portable = true;
        break;
      case 'T':
        types = true;
        break;
      case kOutput:
        // --output without a list shows every column in `known`, in this order.
        fields = given.value.value_or(
            "source,fstype,itotal,iused,iavail,ipcent,size,used,avail,pcent,file,target");
        break;
      default:
        break;
    }
  }
  // The figures come from constants and are the same for every path; the operands below are only
  // checked for existence.
  const uint64_t total = fixed::kStoreBlocks * fixed::kStoreBlockBytes;
  const uint64_t available = fixed::kStoreFreeBlocks * fixed::kStoreBlockBytes;
  const uint64_t used = total - available;
  // Rounded up, so any use at all shows at least 1%: 1 used of 1000 gives (100 + 999) / 1000 = 1.
  const uint64_t percent = (used * 100 + (used + available) - 1) / (used + available);
  int status = 0;
  std::vector<std::string> paths = parsed->operands;
  for (const std::string& path : paths) {
    if (Result<FileInfo> info = LookUp(context.tree, Resolve(context, path)); !info) {
      status = ReportFailure(context, "df", "", path, info.error());
    }
  }
  // With a single path that failed, the message stands alone and no table follows.
  if (!paths.empty() && status != 0 && paths.size() == 1) {
    return status;
  }
  // Every column is filled in, whether shown or not; `names` then picks from them and sets their
  // order, so a name given twice is shown twice.
  const std::map<std::string, Column> known = {
      {"source", {"Filesystem", "mfs", true}},
      {"fstype", {"Type", "mfs", true}},
      {"size", {scale.SizeHeader(), scale.Show(total)}},
      {"used", {"Used", scale.Show(used)}},
      {"avail", {portable || fields ? "Avail" : "Available", scale.Show(available)}},
      {"pcent", {portable ? "Capacity" : "Use%", std::to_string(percent) + "%"}},
      {"target", {"Mounted on", "/", true}},
      {"file", {"File", paths.empty() ? "-" : paths[0], true}},
      {"itotal", {"Inodes", "-"}},
      {"iused", {"IUsed", "-"}},
      {"iavail", {"IFree", "-"}},
      {"ipcent", {"IUse%", "-"}},
  };
  std::vector<std::string> names;
  if (fields) {
    // Splits the list at commas. For "size,avail" the first comma is at 4; the next search finds
    // none, so min gives the size, 10, and start 11 ends the loop. An empty piece becomes an empty
    // name, which the lookup below refuses.
    for (size_t start = 0; start <= fields->size();) {
      const size_t comma = std::min(fields->size(), fields->find(',', start));
      names.push_back(fields->substr(start, comma - start));
      start = comma + 1;
    }
  } else {
    names = {"source", "size", "used", "avail", "pcent", "target"};
    if (types) {
      names.insert(names.begin() + 1, "fstype");
    }
  }
  std::vector<Column> columns;
  for (const std::string& name : names) {
    const auto found = known.find(name);
    // Checked before anything is printed, so an unknown field leaves only the error and no partial
    // table.
    if (found == known.end()) {
      return UsageError(context, "df", "option --output: field '" + name + "' unknown");
    }
    columns.push_back(found->second);
  }
  // Human-readable sizes use the shorter header. It is changed before the widths are worked out,
  // so the column narrows with it.
  if (!fields && scale.human != 0) {
    for (Column& column : columns) {
      if (column.header == "Available") {
        column.header = "Avail";
      }
    }
  }
  // GNU df's least widths: 14 for the file system's name, 5 for the figures.
  std::string heading;
  std::string row;
  const size_t rows = std::max<size_t>(1, paths.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& column = columns[i];
    const size_t least = column.header == "Filesystem" ? 14 : column.left ? 0 : 5;
    // The width covers both header and value, so the subtractions in `cell` cannot wrap. For the
    // first column "mfs" is filled up to 14 with eleven spaces.
    const size_t width = std::max({least, column.header.size(), column.value.size()});
    const bool last = i + 1 == columns.size();
    const auto cell = [&](const std::string& text) {
      if (column.left) {
        // The last column is not filled up when it is text, so lines end without trailing blanks.
        return last ? text : text + std::string(width - text.size(), ' ');
      }
      return std::string(width - text.size(), ' ') + text;
    };
    heading += (i > 0 ? " " : "") + cell(column.header);
    row += (i > 0 ? " " : "") + cell(column.value);
  }
  std::string table = heading + "\n";
  // One row for each path, or a single one without paths. The rows are equal, since all paths lie
  // in the same store.
  for (size_t i = 0; i < rows; ++i) {
    table += row + "\n";
  }
  PrintOut(context, table);
  return status;
}

namespace {

// -x is accepted but has no case in Du, so it changes nothing.
constexpr OptionRow kDuOptions[] = {
    {'s', "summarize", Value::kNone, 's'},
    {'a', "all", Value::kNone, 'a'},
    {'c', "total", Value::kNone, 'c'},
    {'h', "human-readable", Value::kNone, 'h'},
    {0, "si", Value::kNone, kSi},
    {'k', "", Value::kNone, 'k'},
    {'m', "", Value::kNone, 'm'},
    {'b', "bytes", Value::kNone, 'b'},
    {'B', "block-size", Value::kRequired, kBlockSize},
    {0, "apparent-size", Value::kNone, kApparent},
    {'d', "max-depth", Value::kRequired, kMaxDepth},
    {'L', "dereference", Value::kNone, 'L'},
    {'x', "one-file-system", Value::kNone, 'x'},
};

}  // namespace

int Du(BuiltinContext& context, Args argv) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kDuOptions);
  if (!parsed) {
    return UsageError(context, "du", parsed.error().Message());
  }
  Scale scale;
  bool summarize = false;
  bool all = false;
  bool total = false;
  bool apparent = false;
  bool follow = false;
  std::optional<size_t> maxDepth;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 's':
        summarize = true;
        break;
      case 'a':
        all = true;
        break;
      case 'c':
        total = true;
        break;
      case 'h':
      case kSi:
        // Sets the human base only, which Show prefers over any block. A later -k, -m, -b or -B
        // replaces the whole Scale and switches it off again.
        scale.human = given.id == 'h' ? 1024 : 1000;
        break;
      case 'k':
        scale = Scale{1024, 0};
        break;
      case 'm':
        scale = Scale{1024 * 1024, 0};
        break;
      case 'b':
        // Two settings in one: blocks of one byte and apparent sizes. A later -k changes only the
        // blocks, and the sizes counted stay apparent.
        scale = Scale{1, 0};
        apparent = true;
        break;
      case kBlockSize: {
        const std::optional<uint64_t> size = BlockSize(*given.value);
        if (!size) {
          return UsageError(context, "du", "invalid --block-size argument '" + *given.value + "'");
        }
        scale = Scale{*size, 0};
        break;
      }
      case kApparent:
        apparent = true;
        break;
      case kMaxDepth: {
        const std::optional<uint64_t> depth = CountWithSuffix(*given.value);
        // Plain digits only; the second test keeps out suffixes such as "1K", which
        // CountWithSuffix takes.
        if (!depth || given.value->find_first_not_of("0123456789") != std::string::npos) {
          return UsageError(context, "du", "invalid maximum depth '" + *given.value + "'");
        }
        maxDepth = static_cast<size_t>(*depth);
        break;
      }
      case 'L':
        follow = true;
        break;
      default:
        break;
    }
  }
  // -s means depth 0, so --max-depth=0 agrees with it and any other depth ends the command with 1.
  if (summarize && maxDepth && *maxDepth != 0) {
    Complain(context, "du",
             "warning: summarizing conflicts with --max-depth=" + std::to_string(*maxDepth));
    PrintErr(context, "Try 'du --help' for more information.\n");
    return 1;
  }
  // Limits only what is printed. The walk still goes into deeper folders, so the sums shown are
  // complete. SIZE_MAX stands for no limit.
  const size_t shownDepth = summarize ? 0 : maxDepth.value_or(SIZE_MAX);
  // What a name takes: its bytes, or the store's blocks that hold them; a folder one block, as
  // a folder of a disk takes.
  const auto space = [&](const FileInfo& info) -> uint64_t {
    if (info.IsFolder()) {
      return fixed::kStoreBlockBytes;
    }
    // KibBlocks counts in units of 1024 bytes, so it is turned back into bytes here; Scale does
    // the conversion for display later.
    return apparent ? info.size : KibBlocks(info) * 1024;
  };
  int status = 0;
  // Adds up entries of depth 0 only. The sum of an operand's folder already holds all below it, so
  // adding deeper entries would count them twice.
  uint64_t grand = 0;
  std::vector<std::string> operands = parsed->operands;
  if (operands.empty()) {
    operands.emplace_back(".");
  }
  std::string out;
  bool gone = false;
  const auto emit = [&](uint64_t bytes, const std::string& name) {
    out += scale.Show(bytes) + "\t" + name + "\n";
    // Output is collected and written in pieces of about 64 KiB, so a large tree does not pile up
    // in memory. After a failed write, `gone` prevents further ones.
    if (out.size() >= 64 * 1024) {
      gone = gone || !PrintOut(context, out);
      out.clear();
    }
  };
  for (const std::string& operand : operands) {
    TreeWalk walk(context, "du", follow ? LinkRule::kAlways : LinkRule::kStartPoints);
    // The sums of the folders the walk is in, innermost last.
    std::vector<uint64_t> sums;
    const WalkVisitor visitor{
        .visit =
            [&](const WalkEntry& entry) {
              if (entry.info.IsFolder()) {
                // Opens a sum that starts with the folder's own space. The leave callback closes
                // it, so pushes and pops must stay paired for the files to be added to the right
                // folder.
                sums.push_back(space(entry.info));
                return WalkStep::kEnter;
              }
              const uint64_t bytes = space(entry.info);
              if (!sums.empty()) {
                // Goes to the innermost folder only; the leave callback carries it further up. A
                // file given as an operand has no folder here and counts only in `grand`.
                sums.back() += bytes;
              }
              // Files get a line of their own only with -a or when they are operands themselves.
              if ((all || entry.depth == 0) && entry.depth <= shownDepth) {
                emit(bytes, entry.shown);
              }
              if (entry.depth == 0) {
                grand += bytes;
              }
              return gone ? WalkStep::kStop : WalkStep::kEnter;
            },
        .loop = [](const WalkEntry&, const WalkEntry&) {},
        .failed =
            [&](const WalkEntry& entry, const Error& error) {
              status =
                  entry.depth == 0
                      ? ReportFailure(context, "du", "cannot access", entry.shown, error)
                      : ReportFailure(context, "du", "cannot read directory", entry.shown, error);
            },
        .leave =
            [&](const WalkEntry& entry) {
              // Guards back() and pop_back(), which are undefined on an empty vector.
              if (sums.empty()) {
                return;
              }
              const uint64_t sum = sums.back();
              sums.pop_back();
              // The sum is passed to the parent before the depth is checked, so folders too deep
              // to be shown still count. If b in a holds 8192 bytes in all, a gains 8192 when the
              // walk leaves b.
              if (!sums.empty()) {
                sums.back() += sum;
              }
              if (entry.depth <= shownDepth) {
                // A folder's sum is known only on leaving it, so its line comes after those of the
                // folders inside it.
                emit(sum, entry.shown);
              }
              if (entry.depth == 0) {
                grand += sum;
              }
            },
    };
    // A walk that did not run to its end also drops the remaining operands; the total, if asked
    // for, still covers what was added up so far.
    if (walk.Walk(operand, operand, visitor) != WalkEnd::kDone) {
      status = 1;
      break;
    }
  }
  if (total) {
    emit(grand, "total");
  }
  // Writes what is left below the 64 KiB mark, unless an earlier write has already failed.
  if (!gone) {
    PrintOut(context, out);
  }
  return status;
}

}  // namespace mfs
