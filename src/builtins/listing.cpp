// ls: the attributes of files in the long and --dired forms that clients parse, byte for byte as
// GNU coreutils prints them.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"
#include "builtins/listing_forms.h"
#include "builtins/walk.h"

namespace mfs {
namespace {

// Half of 31556952 seconds (365.2425 days) is 15778476 seconds, a little over 182 days.
constexpr int64_t kSixMonths = 31556952 / 2;  // GNU ls: older than this shows the year

// "Dec 21 12:00" for a recent time, "Dec 21  2025" for an older or future one, in UTC and the C
// locale's month names.
std::string ListingTime(int64_t seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm parts = UtcTime(seconds);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  char text[32];
  // Both forms are 12 characters wide for a four-digit year, which keeps the names after them
  // aligned. A time exactly kSixMonths old already shows the year.
  if (seconds > now - kSixMonths && seconds <= now) {
    std::snprintf(text, sizeof(text), "%s %2d %02d:%02d", kMonths[parts.tm_mon], parts.tm_mday,
                  parts.tm_hour, parts.tm_min);
  } else {
    std::snprintf(text, sizeof(text), "%s %2d  %d", kMonths[parts.tm_mon], parts.tm_mday,
                  parts.tm_year + 1900);
  }
  return text;
}

// How the names are laid out: GNU ls lays them in columns on a terminal, one a line elsewhere.
enum class Layout { kDefault, kLong, kOneLine, kColumns, kAcross };
// kNone keeps the order in which the entries came.
enum class SortBy { kName, kTime, kSize, kNone };

// ParseLsOptions fills this in and Ls then replaces Layout::kDefault, so the layout is final only
// once a Listing is built. Listing and RecursiveListing keep references to it, so it must outlive
// them.
struct LsOptions {
  Layout layout = Layout::kDefault;
  SortBy sortBy = SortBy::kName;
  bool recursive = false;
  // Unset and 0 differ: unset falls back to COLUMNS, while 0 lifts the limit (see LineWidth).
  std::optional<size_t> width;  // -w
  char indicators = 0;          // 'F' for -F, 'p' for -p
  // Derived from the layout at the end of ParseLsOptions; no option sets it directly.
  bool longFormat = false;
  bool numeric = false;
  bool directoryItself = false;
  bool all = false;
  bool almostAll = false;
  bool dired = false;
  bool reverse = false;
  bool inodes = false;
  bool blocks = false;
  bool help = false;
  // GNU ls writes names literally when its output is not a terminal; here the output is always
  // read by a program (a pipe, or TRAMP behind the terminal), so that is the default.
  std::string quoting = "literal";
  // Holds at least "." once ParseLsOptions has succeeded.
  std::vector<std::string> operands;
};

// A line width as -w and COLUMNS give it.
std::optional<uint64_t> WidthValue(std::string_view text) {
  // Nine digits at most keep the value below 1000000000, so stoull cannot throw and the later cast
  // to size_t loses nothing. Signs and spaces are refused too, though stoull would take them.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoull(std::string(text));
}

// Why ls refuses its words, and whether the hint to --help follows.
struct LsRefusal {
  std::string message;
  bool hint = true;
};

// One letter of a bundle such as -ltr.
std::optional<LsRefusal> ParseLsLetter(char letter, LsOptions& options) {
  // Each layout or sort letter overwrites the one before, so the last wins: -tS sorts by size. An
  // empty result means that the letter was accepted.
  switch (letter) {
    case 'l':
      options.layout = Layout::kLong;
      break;
    case 'n':
      options.layout = Layout::kLong;
      options.numeric = true;
      break;
    case '1':
      options.layout = Layout::kOneLine;
      break;
    case 'C':
      options.layout = Layout::kColumns;
      break;
    case 'x':
      options.layout = Layout::kAcross;
      break;
    case 't':
      options.sortBy = SortBy::kTime;
      break;
    case 'S':
      options.sortBy = SortBy::kSize;
      break;
    case 'U':
    case 'f':
      options.sortBy = SortBy::kNone;
      // Of the two letters only -f also shows hidden names; -U leaves an earlier -a as it was.
      options.all = options.all || letter == 'f';
      break;
    case 'R':
      options.recursive = true;
      break;
    case 'F':
    case 'p':
      // The letter itself is stored, so of -F and -p the later one decides which marks Indicator
      // adds.
      options.indicators = letter;
      break;
    case 'd':
      options.directoryItself = true;
      break;
    case 'a':
      options.all = true;
      break;
    case 'A':
      options.almostAll = true;
      break;
    case 'D':
      options.dired = true;
      break;
    case 'r':
      options.reverse = true;
      break;
    case 'i':
      options.inodes = true;
      break;
    case 's':
      options.blocks = true;
      break;
    // Accepted without any effect, so that clients passing these letters still get a listing.
    case 'N':
    case 'g':
    case 'G':
    case 'c':
    case 'u':
    case 'h':
    case 'T':
      break;
    default:
      return LsRefusal{std::string("invalid option -- '") + letter + "'"};
  }
  return std::nullopt;
}

// Handles the words in order, and later options override earlier ones. It stops at the first bad
// word and returns the refusal, leaving `options` half filled; Ls then gives up without using
// them.
std::optional<LsRefusal> ParseLsOptions(Args words, LsOptions& options) {
  bool operandsOnly = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Long options are kept out of the search, or the w in --show-control-chars would be taken for
    // -w. An operand may contain a w too, which is why the dash is tested next.
    const size_t w = word.starts_with("--") ? std::string::npos : word.find('w');
    if (!operandsOnly && word.starts_with('-') && w != std::string::npos) {
      // -w takes the rest of the word, or the next word; the letters before it are options.
      for (const char letter : std::string_view(word).substr(1, w - 1)) {
        if (auto bad = ParseLsLetter(letter, options)) {
          return bad;
        }
      }
      // For -lw40, w is 2, the letters are "l" and the value is "40". For -w 40 nothing follows
      // the w, so the next word is taken and `i` moves past it, or 40 would be listed as an
      // operand. With no next word the value is empty.
      const std::string value = word.size() > w + 1    ? word.substr(w + 1)
                                : i + 1 < words.size() ? words[++i]
                                                       : "";
      const std::optional<uint64_t> width = WidthValue(value);
      if (!width) {
        return value.empty() ? LsRefusal{"option requires an argument -- 'w'"}
                             : LsRefusal{"invalid line width: '" + value + "'", false};
      }
      options.width = static_cast<size_t>(*width);
      continue;
    }
    // A lone "-" is a name, not an option, and after "--" every word is one, even if it starts
    // with a dash.
    if (operandsOnly || !word.starts_with('-') || word == "-") {
      options.operands.push_back(word);
    } else if (word == "--") {
      operandsOnly = true;
    } else if (word.starts_with("--")) {
      if (word == "--dired" || word == "-D") {
        options.dired = true;
      } else if (word.starts_with("--quoting-style=")) {
        // 16 is the length of "--quoting-style=". The style is not checked here: Shown looks only
        // at whether it starts with "shell", and Finish repeats it in the //DIRED-OPTIONS// line.
        options.quoting = word.substr(16);
      } else if (word == "--help") {
        options.help = true;
      } else if (word == "--recursive") {
        options.recursive = true;
      } else if (word == "--reverse") {
        options.reverse = true;
      } else if (word.starts_with("--width=")) {
        const std::optional<uint64_t> width = WidthValue(word.substr(8));
        if (!width) {
          return LsRefusal{"invalid line width: '" + word.substr(8) + "'", false};
        }
        options.width = static_cast<size_t>(*width);
      } else if (word.starts_with("--sort=")) {
        static constexpr std::pair<std::string_view, SortBy> kSorts[] = {{"name", SortBy::kName},
                                                                         {"time", SortBy::kTime},
                                                                         {"size", SortBy::kSize},
                                                                         {"none", SortBy::kNone}};
        // The projection compares only the names of the pairs; 7 is the length of "--sort=". No
        // match gives the end of the table.
        const auto* found = std::ranges::find(kSorts, std::string_view(word).substr(7),
                                              &std::pair<std::string_view, SortBy>::first);
        if (found == std::end(kSorts)) {
          return LsRefusal{"invalid argument '" + word.substr(7) + "' for '--sort'"};
        }
        options.sortBy = found->second;
      } else if (word == "--classify" || word == "--indicator-style=classify") {
        options.indicators = 'F';
      } else if (!(word.starts_with("--color") || word == "--show-control-chars" ||
                   word == "--literal" || word.starts_with("--time-style"))) {
        // Colour, control character, literal and time style options are accepted without effect,
        // so only words unknown to ls get here.
        return LsRefusal{"unrecognized option '" + word + "'"};
      }
    } else {
      for (const char letter : std::string_view(word).substr(1)) {
        if (auto bad = ParseLsLetter(letter, options)) {
          return bad;
        }
      }
    }
  }
  if (options.operands.empty()) {
    options.operands.emplace_back(".");
  }
  // Must come after the loop, since a later letter can still change the layout.
  options.longFormat = options.layout == Layout::kLong;
  return std::nullopt;
}

// Spaces, and tabs at every eighth column, from column `from` to column `to`, as GNU ls pads.
void Indent(std::string& text, size_t from, size_t to) {
  constexpr size_t kTabSize = 8;
  while (from < to) {
    // A tab is used only if a tab stop lies beyond the next column. From 5 to 10 that gives a tab
    // to 8 and two spaces; from 7 to 8 it gives one space, though a tab would reach as far.
    if (to / kTabSize > (from + 1) / kTabSize) {
      text += '\t';
      from += kTabSize - from % kTabSize;
    } else {
      text += ' ';
      ++from;
    }
  }
}

// The cells in as many columns as fit in `width`, filled downwards (or across), as GNU ls lays
// them out: each column as wide as its widest cell and two more, the last one without.
std::string Columns(const std::vector<std::string>& cells, size_t width, bool across) {
  if (cells.empty()) {
    return "";
  }
  constexpr size_t kMinColumnWidth = 3;
  // The largest number of columns worth trying: a column needs one character and a gap of two, so
  // a width of 80 allows 26. There is no use in more columns than cells, and one column is the
  // least.
  const size_t most = std::max<size_t>(1, std::min(cells.size(), width / kMinColumnWidth));
  // Index i in these three stands for the layout with i + 1 columns. All layouts are measured side
  // by side in a single pass over the cells.
  std::vector<std::vector<size_t>> widths(most);
  std::vector<size_t> lineLengths(most, 0);
  std::vector<bool> fits(most, true);
  for (size_t i = 0; i < most; ++i) {
    widths[i].assign(i + 1, 0);
  }
  for (size_t cell = 0; cell < cells.size(); ++cell) {
    for (size_t i = 0; i < most; ++i) {
      // Widths only grow, so a layout that has become too wide stays out.
      if (!fits[i]) {
        continue;
      }
      // Rounds up: 7 cells in 3 columns (i = 2) make (7 + 2) / 3 = 3 rows. Cell 4 then falls in
      // column 4 / 3 = 1 when filling downwards, and in 4 % 3 = 1 when filling across.
      const size_t rows = (cells.size() + i) / (i + 1);
      const size_t column = across ? cell % (i + 1) : cell / rows;
      const size_t length = cells[cell].size() + (column == i ? 0 : 2);
      if (widths[i][column] < length) {
        // Adding just the growth keeps the line length equal to the sum of the column widths.
        lineLengths[i] += length - widths[i][column];
        widths[i][column] = length;
        // The line must stay shorter than the width: at 80, a line of 79 fits and one of 80 does
        // not.
        fits[i] = lineLengths[i] < width;
      }
    }
  }
  size_t columns = most;
  // Takes the most columns that fit. One column is the fallback even when it is too wide, so a
  // very long name still gets printed.
  while (columns > 1 && !fits[columns - 1]) {
    --columns;
  }
  const std::vector<size_t>& columnWidths = widths[columns - 1];
  // The same rounding up as in the measuring loop; the widths hold only if the cells land in the
  // same columns here.
  const size_t rows = cells.size() / columns + (cells.size() % columns != 0 ? 1 : 0);
  std::string text;
  if (across) {
    size_t position = 0;
    for (size_t cell = 0; cell < cells.size(); ++cell) {
      const size_t column = cell % columns;
      text += cells[cell];
      // The last cell of a line gets no padding, so lines do not end in blanks.
      if (column + 1 == columns || cell + 1 == cells.size()) {
        text += '\n';
        position = 0;
      } else {
        Indent(text, position + cells[cell].size(), position + columnWidths[column]);
        position += columnWidths[column];
      }
    }
    return text;
  }
  for (size_t row = 0; row < rows; ++row) {
    size_t position = 0;
    // Neighbours in a row lie `rows` cells apart: 7 cells in 3 rows print 0, 3, 6, then 1, 4, then
    // 2, 5. The row ends when the next index runs past the cells.
    for (size_t cell = row, column = 0;; ++column) {
      text += cells[cell];
      const size_t next = cell + rows;
      if (next >= cells.size()) {
        break;
      }
      Indent(text, position + cells[cell].size(), position + columnWidths[column]);
      position += columnWidths[column];
      cell = next;
    }
    text += '\n';
  }
  return text;
}

// Builds ls's output, remembering where each name lies in it for --dired.
class Listing {
 public:
  // Usage is any number of AddEntries and Heading calls in output order, then one Finish.
  // `options` is kept by reference, and its layout must be settled by now.
  Listing(const LsOptions& options, size_t width) : options_(options), width_(width) {}

  // The lines for the entries, columns aligned across them as ls aligns them.
  void AddEntries(const std::vector<NamedInfo>& entries, bool withTotal) {
    // Widths are measured over all the entries before the first line is built. They hold for this
    // call only, so each folder is aligned by itself.
    size_t inode = 0;
    for (const NamedInfo& entry : entries) {
      inode = std::max(inode, std::to_string(entry.info.inode).size());
    }
    size_t blocks = 0;
    for (const NamedInfo& entry : entries) {
      blocks = std::max(blocks, std::to_string(KibBlocks(entry.info)).size());
    }
    const auto inodeField = [&](const NamedInfo& entry) {
      std::string fields;
      if (options_.inodes) {
        const std::string number = std::to_string(entry.info.inode);
        // Pads on the left. The subtraction cannot wrap below zero, because the width is the
        // maximum over these same entries.
        fields += std::string(inode - number.size(), ' ') + number + " ";
      }
      if (options_.blocks) {
        const std::string number = std::to_string(KibBlocks(entry.info));
        fields += std::string(blocks - number.size(), ' ') + number + " ";
      }
      return fields;
    };
    // The short forms print no total and do not go through Name, so they record no offsets for
    // --dired.
    if (!options_.longFormat) {
      std::vector<std::string> cells;
      for (const NamedInfo& entry : entries) {
        cells.push_back(inodeField(entry) + Shown(entry.name) + Indicator(entry.info));
      }
      if (options_.layout == Layout::kColumns || options_.layout == Layout::kAcross) {
        text_ += Columns(cells, width_, options_.layout == Layout::kAcross);
      } else {
        for (const std::string& cell : cells) {
          text_ += cell + "\n";
        }
      }
      return;
    }
    // Ls asks for the total for folders, but not for files named as operands.
    if (withTotal) {
      uint64_t total = 0;
      for (const NamedInfo& entry : entries) {
        total += KibBlocks(entry.info);
      }
      Line("total " + std::to_string(total) + "\n");
    }
    size_t links = 0;
    size_t owner = 0;
    size_t group = 0;
    size_t size = 0;
    for (const NamedInfo& entry : entries) {
      links = std::max(links, std::to_string(entry.info.links).size());
      owner = std::max(owner, Owner().size());
      group = std::max(group, Group().size());
      size = std::max(size, SizeField(entry.info).size());
    }
    for (const NamedInfo& entry : entries) {
      const std::string linkCount = std::to_string(entry.info.links);
      const std::string sizeText = SizeField(entry.info);
      // Everything before the name goes out first, because Name takes the current length of the
      // text as the name's offset.
      Line(inodeField(entry) + ModeString(entry.info) + " " +
           std::string(links - linkCount.size(), ' ') + linkCount + " " + Padded(Owner(), owner) +
           " " + Padded(Group(), group) + " " + std::string(size - sizeText.size(), ' ') +
           sizeText + " " + ListingTime(entry.info.mtime) + " ");
      Name(entry.name);
      // A link shows its target in place of a mark. Both are added after Name has returned, so the
      // --dired offsets cover the name alone.
      if (!entry.info.IsLink()) {
        text_ += Indicator(entry.info);
      } else {
        text_ += " -> " + entry.info.target;
      }
      text_ += '\n';
    }
  }

  // The offsets count bytes from the start of the output, so the trailer has to come after
  // everything else. The text is moved out, which leaves this object spent.
  std::string Finish() {
    if (options_.dired && options_.longFormat) {
      // As GNU ls: no //DIRED// line when no name was listed.
      if (!offsets_.empty()) {
        text_ += "//DIRED//";
        for (const size_t offset : offsets_) {
          text_ += ' ';
          text_ += std::to_string(offset);
        }
        text_ += '\n';
      }
      text_ += "//DIRED-OPTIONS// --quoting-style=";
      text_ += options_.quoting;
      text_ += '\n';
    }
    return std::move(text_);
  }

  void Heading(const std::string& text) { Line(text); }

 private:
  static std::string Padded(const std::string& text, size_t width) {
    return text + std::string(width - text.size(), ' ');
  }

  std::string Owner() const {
    return options_.numeric ? std::to_string(kOwnerId) : std::string(kOwnerName);
  }
  std::string Group() const {
    return options_.numeric ? std::to_string(kOwnerGroupId) : std::string(kOwnerGroupName);
  }

  // A character device has its major and minor numbers in place of a size; AddEntries measures
  // this same text, so the column stays aligned.
  static std::string SizeField(const FileInfo& info) {
    if (info.type == FileType::kCharDevice) {
      return std::to_string(kNullMajor) + ", " + std::to_string(kNullMinor);
    }
    return std::to_string(info.size);
  }

  // Long --dired output is indented by two spaces. They are part of the text before Name runs, so
  // the offsets already include them.
  void Line(const std::string& start) {
    if (options_.dired && options_.longFormat) {
      text_ += "  ";
    }
    text_ += start;
  }

  std::string Shown(const std::string& name) const {
    return options_.quoting.starts_with("shell") ? ShellEscaped(name, false) : name;
  }

  // Records where the name starts and where it ends, one past its last byte: a.txt printed at byte
  // 52 gives 52 and 57. Quotes added by Shown are counted.
  void Name(const std::string& name) {
    offsets_.push_back(text_.size());
    text_ += Shown(name);
    offsets_.push_back(text_.size());
  }

  // -F's and -p's mark after a name.
  std::string Indicator(const FileInfo& info) const {
    if (options_.indicators == 0) {
      return "";
    }
    if (info.IsFolder()) {
      return "/";
    }
    // -p marks folders only; the marks below belong to -F.
    if (options_.indicators == 'p') {
      return "";
    }
    switch (info.type) {
      case FileType::kLink:
        return "@";
      case FileType::kPipe:
        return "|";
      case FileType::kRegular:
        // An execute bit for owner, group or others is enough for the star.
        return (info.mode & 0111) != 0 ? "*" : "";
      default:
        return "";
    }
  }

  const LsOptions& options_;
  size_t width_;
  std::string text_;
  // Start and end of each name in turn, so the count is even.
  std::vector<size_t> offsets_;
};

}  // namespace

namespace {

// Orders entries as ls is told: by name in byte order, newest or largest first with names
// breaking ties, or as they came; -r reverses the whole order.
void SortEntries(std::vector<NamedInfo>& entries, const LsOptions& options) {
  // Names are sorted first and the stable sort by time or size keeps that order among equals: if a
  // and b share a time, -t gives a, b. Reversing comes last and turns ties round too, so -tr gives
  // b, a.
  if (options.sortBy != SortBy::kNone) {
    std::ranges::stable_sort(entries, {}, &NamedInfo::name);
  }
  if (options.sortBy == SortBy::kTime) {
    std::ranges::stable_sort(entries, std::greater<>(),
                             [](const NamedInfo& entry) { return entry.info.mtime; });
  } else if (options.sortBy == SortBy::kSize) {
    std::ranges::stable_sort(entries, std::greater<>(),
                             [](const NamedInfo& entry) { return entry.info.size; });
  }
  if (options.reverse) {
    std::ranges::reverse(entries);
  }
}

bool Shows(const LsOptions& options, const std::string& name) {
  // -a and -A are alike here. They differ in "." and "..", which Ls and Print add for -a alone.
  return options.all || options.almostAll || !name.starts_with('.');
}

// One folder's part of the output: its name as shown and its entries.
struct Section {
  std::string shown;
  // Kept for the "." and ".." entries that Print adds under -a.
  FileInfo info;
  std::vector<NamedInfo> entries;
};

// The folders below a folder operand, each with its entries, for ls -R; the walk's failures go
// to the standard error.
class RecursiveListing {
 public:
  // Collect must run before Print: it fills sections_, keyed by the path as the walk shows it, and
  // Print looks the folders up again by that path. Ls makes a new one for each operand.
  RecursiveListing(BuiltinContext& context, const LsOptions& options)
      : context_(context), options_(options) {}

  // Walks below the operand; false when the walk was stopped or bounded.
  bool Collect(const std::string& operand, int& status) {
    TreeWalk walk(context_, "ls", LinkRule::kStartPoints);
    const WalkVisitor visitor{
        .visit =
            [&](const WalkEntry& entry) {
              // The operand itself has no parent to be listed in, so it only opens its section.
              if (entry.depth == 0) {
                sections_[entry.shown] = Section{entry.shown, entry.info, {}};
                return WalkStep::kEnter;
              }
              // src/lib/a.c becomes the entry a.c in the section src/lib.
              const size_t slash = entry.shown.rfind('/');
              const std::string parent = entry.shown.substr(0, slash);
              const std::string name = entry.shown.substr(slash + 1);
              // A hidden folder gets neither an entry nor a section of its own.
              if (!Shows(options_, name)) {
                return WalkStep::kSkip;
              }
              sections_[parent].entries.push_back({name, entry.info});
              // The section is made when the folder is met, so an empty folder still gets its
              // heading and total. This replaces whatever the key held, so it has to happen before
              // the folder's own entries are added.
              if (entry.info.IsFolder() && !entry.followed) {
                sections_[entry.shown] = Section{entry.shown, entry.info, {}};
              }
              return WalkStep::kEnter;
            },
        .loop = [](const WalkEntry&, const WalkEntry&) {},
        .failed =
            [&](const WalkEntry& entry, const Error& error) {
              status = ReportFailure(context_, "ls",
                                     entry.depth == 0 ? "cannot access" : "cannot open directory",
                                     entry.shown, error, entry.depth == 0 ? 2 : 1);
              // Without its section, Print passes over the folder that failed, so no heading
              // appears for it. Its line in the parent's section stays.
              sections_.erase(entry.shown);
            },
    };
    return walk.Walk(operand, operand, visitor) == WalkEnd::kDone;
  }

  // The sections below `shown` and itself, in the order ls prints them.
  void Print(const std::string& shown, Listing& listing, bool& first) {
    const auto found = sections_.find(shown);
    // No section means that the folder failed or was reached through a followed link; nothing is
    // printed for it.
    if (found == sections_.end()) {
      return;
    }
    Section& section = found->second;
    if (options_.all) {
      // These are added to the stored section, so Print should run just once for each folder. They
      // go in before sorting and take their place among the other names.
      section.entries.push_back({".", section.info});
      section.entries.push_back({"..", section.info});
    }
    SortEntries(section.entries, options_);
    listing.Heading((first ? "" : "\n") + section.shown + ":\n");
    first = false;
    listing.AddEntries(section.entries, true);
    // Goes down in the sorted order, so the headings follow the order of the names just listed.
    // The two dot entries stand for no folder below this one.
    for (const NamedInfo& entry : section.entries) {
      if (entry.info.IsFolder() && entry.name != "." && entry.name != "..") {
        // Has to spell the path as the walk did, or the lookup finds nothing. A slash at the end
        // is not doubled: "/" and "etc" give "/etc".
        Print(shown.ends_with('/') ? shown + entry.name : shown + "/" + entry.name, listing, first);
      }
    }
  }

 private:
  BuiltinContext& context_;
  const LsOptions& options_;
  std::map<std::string, Section> sections_;
};

// The width that columns fill: -w, else COLUMNS, else 80.
size_t LineWidth(const BuiltinContext& context, const LsOptions& options) {
  if (options.width) {
    // -w 0 means no limit. The huge width lets Columns put all the cells on one line, as its
    // column count is capped by the number of cells anyway.
    return *options.width == 0 ? SIZE_MAX / 4 : *options.width;
  }
  const std::optional<uint64_t> columns = WidthValue(Variable(context, "COLUMNS"));
  // A COLUMNS that is unset, 0 or not a plain number gives 80.
  return columns && *columns > 0 ? static_cast<size_t>(*columns) : 80;
}

}  // namespace

// Parses the words, looks up each operand, then lists the files and after them the folders into
// one Listing. An operand that fails is reported and sets the status, and the rest are still
// listed.
int Ls(BuiltinContext& context, Args argv) {
  LsOptions options;
  if (const std::optional<LsRefusal> bad = ParseLsOptions(argv.subspan(1), options)) {
    Complain(context, "ls", bad->message);
    if (bad->hint) {
      PrintErr(context, "Try 'ls --help' for more information.\n");
    }
    return 2;
  }
  if (options.help) {
    return PrintOut(context,
                    "Usage: ls [OPTION]... [FILE]...\n"
                    "List information about the FILEs (the current directory by default).\n")
               ? 0
               : 2;
  }
  if (options.layout == Layout::kDefault) {
    // Settled before the Listing is made, which has no case of its own for kDefault.
    options.layout = context.io.out.IsTerminal() ? Layout::kColumns : Layout::kOneLine;
  }
  int status = 0;
  std::vector<NamedInfo> files;
  std::vector<NamedInfo> folderOperands;
  for (const std::string& operand : options.operands) {
    const std::string path = Resolve(context, operand);
    Result<FileInfo> info = LookUp(context.tree, path);
    // Only the plain short form follows the link; -l, -d, -F and -p show the link itself. If the
    // target is missing or is no folder, the link's own attributes stay, so a dangling link is
    // listed and not reported.
    if (info && info->IsLink() && !options.longFormat && !options.directoryItself &&
        options.indicators == 0) {
      // A link on the command line is followed to a folder, as GNU ls does.
      if (Result<FileInfo> target = LookUpFollowing(context.tree, path);
          target && target->IsFolder()) {
        info = target;
      }
    }
    if (!info) {
      status = ReportFailure(context, "ls", "cannot access", operand, info.error(), 2);
      continue;
    }
    (!info->IsFolder() || options.directoryItself ? files : folderOperands)
        .push_back({operand, *info});
  }
  SortEntries(files, options);
  SortEntries(folderOperands, options);
  Listing listing(options, LineWidth(context, options));
  listing.AddEntries(files, false);
  const bool headings = options.recursive || folderOperands.size() + files.size() > 1;
  // The first heading has no empty line above it unless files were listed before it.
  bool first = files.empty();
  for (const NamedInfo& operand : folderOperands) {
    if (options.recursive) {
      RecursiveListing recursive(context, options);
      const bool whole = recursive.Collect(operand.name, status);
      // Prints what was collected even when the walk ended early.
      recursive.Print(operand.name, listing, first);
      if (!whole) {
        // Keeps a 2 that is already set and otherwise makes the status at least 1. The remaining
        // folders are not listed.
        status = std::max(status, 1);
        break;
      }
      continue;
    }
    Result<std::vector<NamedInfo>> entries =
        ListFolder(context.tree, Resolve(context, operand.name));
    if (!entries) {
      status =
          ReportFailure(context, "ls", "cannot open directory", operand.name, entries.error(), 2);
      continue;
    }
    std::vector<NamedInfo> shown;
    if (options.all) {
      // ".." shows the folder's own attributes: one call to the store less for every listing.
      shown.push_back({".", operand.info});
      shown.push_back({"..", operand.info});
    }
    for (NamedInfo& entry : *entries) {
      // ListFolder's names are filtered here, ahead of the sort and the column widths, so hidden
      // entries neither widen a column nor count in the total.
      if (Shows(options, entry.name)) {
        shown.push_back(std::move(entry));
      }
    }
    SortEntries(shown, options);
    if (headings) {
      listing.Heading((first ? "" : "\n") + operand.name + ":\n");
    }
    first = false;
    listing.AddEntries(shown, true);
  }
  // The listing goes out in one piece at the end, after the failures above have been reported.
  PrintOut(context, listing.Finish());
  return status;
}

}  // namespace mfs
