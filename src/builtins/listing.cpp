// ls and stat: the attributes of files in the forms that clients parse, byte for byte as GNU
// coreutils prints them.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"

namespace mfs {
namespace {

// 31556952 / 2 is 15778476 seconds, a little over 182 days. ListingTime compares against it with a
// strict bound, so a file of exactly that age already shows its year.
constexpr int64_t kSixMonths = 31556952 / 2;  // GNU ls: older than this shows the year

// The null device's numbers.
constexpr int kNullMajor = 1;
// Directive prints the pair in hex for %t and %T, while SizeField prints it in decimal as "1, 3"
// where ls shows a size.
constexpr int kNullMinor = 3;

// gmtime_r fills the caller's own struct, whereas gmtime would return a buffer shared by the whole
// process. The fields keep C's conventions, which the callers correct for: tm_mon counts from 0
// and tm_year from 1900.
std::tm UtcTime(int64_t seconds) {
  std::tm parts{};
  const auto t = static_cast<std::time_t>(seconds);
  gmtime_r(&t, &parts);
  return parts;
}

// "Dec 21 12:00" for a recent time, "Dec 21  2025" for an older or future one, in UTC and the C
// locale's month names.
std::string ListingTime(int64_t seconds) {
  // Indexed directly by tm_mon, 0 to 11, so the order is fixed. A table also keeps the names
  // independent of the process's locale, which strftime would not.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm parts = UtcTime(seconds);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  char text[32];
  // Both bounds matter: a time even one second ahead of the clock fails the second test and gets
  // the year form, just as an old one does.
  if (seconds > now - kSixMonths && seconds <= now) {
    std::snprintf(text, sizeof(text), "%s %2d %02d:%02d", kMonths[parts.tm_mon], parts.tm_mday,
                  parts.tm_hour, parts.tm_min);
  } else {
    // The two spaces before the year make this form as wide as the other, 12 characters for a
    // four-digit year. AddEntries does not pad the time, so the names after it line up because of
    // this.
    std::snprintf(text, sizeof(text), "%s %2d  %d", kMonths[parts.tm_mon], parts.tm_mday,
                  parts.tm_year + 1900);
  }
  return text;
}

// "2026-12-21 12:00:57.000000000 +0000" as stat's %y shows a time.
std::string FullTime(int64_t seconds) {
  // FileInfo's times are used as whole seconds, so the fraction is a constant run of nine zeros,
  // and the offset is +0000 because UtcTime does no zone conversion.
  const std::tm parts = UtcTime(seconds);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.000000000 +0000",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec);
  return text;
}

// Plain ASCII ranges are used in place of isalnum, so the answer does not depend on the locale.
// Bytes of UTF-8 sequences fall outside the set, which means a name with an accented letter gets
// quoted.
bool IsShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/+,:@%^-=").contains(c);
}

// The name in single quotes as the shell-escape styles write it; `always` quotes a plain name
// too.
std::string ShellEscaped(std::string_view name, bool always) {
  // An empty name has to be tested separately: all_of is true for an empty range, and the name
  // would vanish from the output instead of showing as ''.
  if (!always && !name.empty() && std::ranges::all_of(name, IsShellSafe)) {
    return std::string(name);
  }
  std::string quoted = "'";
  for (const char c : name) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // written, and the quoting opened again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// ‘name’ as the locale style writes it in a UTF-8 locale: backslashes and control characters
// escaped in C's manner.
std::string LocaleQuoted(std::string_view name) {
  std::string quoted = "\u2018";
  for (const char c : name) {
    static constexpr std::pair<char, const char*> kEscapes[] = {
        {'\\', "\\\\"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"},
        {'\a', "\\a"},  {'\b', "\\b"}, {'\f', "\\f"}, {'\v', "\\v"}};
    // The named escapes are looked up first, since apart from the backslash they are control
    // characters too and would otherwise come out in octal, a tab as \011 instead of \t.
    const auto* escape = std::ranges::find(kEscapes, c, &std::pair<char, const char*>::first);
    if (escape != std::end(kEscapes)) {
      // The cast in the next test matters where char is signed: the bytes of a UTF-8 sequence
      // would be negative there, pass as below 0x20 and be broken up into octal.
      quoted += escape->second;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char octal[8];
      // Three digits at all times, so that a digit following in the name cannot be read as part of
      // the escape: byte 27 gives \033.
      std::snprintf(octal, sizeof(octal), "\\%03o", static_cast<unsigned char>(c));
      quoted += octal;
    } else {
      quoted += c;
    }
  }
  return quoted + "\u2019";
}

// The blocks of 1 KiB that ls's "total" counts for a file.
uint64_t KibBlocks(const FileInfo& info) {
  if (info.type == FileType::kCharDevice) {
    return 0;
  }
  // Sizes round up to whole 4 KiB units and are then counted in KiB: 0 bytes give 0, 1 byte gives
  // 4, 4096 give 4 and 4097 give 8. Stat doubles this for its 512-byte blocks.
  return (info.size + 4095) / 4096 * 4;
}

// ParseLsOptions fills this once. Ls then reads it to choose the entries, and Listing to lay them
// out.
struct LsOptions {
  bool longFormat = false;
  // -n sets longFormat as well, so numeric ids need no -l beside it.
  bool numeric = false;
  bool directoryItself = false;
  // Lets names with a leading dot through and adds "." and ".."; almostAll does the first without
  // the second.
  bool all = false;
  bool almostAll = false;
  // Takes effect together with longFormat; in the short form neither the indentation nor the
  // trailer lines are written.
  bool dired = false;
  bool reverse = false;
  bool inodes = false;
  bool blocks = false;
  bool help = false;
  // GNU ls writes names literally when its output is not a terminal; here the output is always
  // read by a program (a pipe, or TRAMP behind the terminal), so that is the default.
  std::string quoting = "literal";
  std::vector<std::string> operands;
};

// Returns the message for a refused option, or nullopt when all went well. On a refusal, options
// may be partly filled and should not be used.
std::optional<std::string> ParseLsOptions(Args words, LsOptions& options) {
  bool operandsOnly = false;
  for (const std::string& word : words) {
    // A lone "-" is an operand, and after "--" so is everything else, which is how a file named
    // "-l" can be listed.
    if (operandsOnly || !word.starts_with('-') || word == "-") {
      options.operands.push_back(word);
    } else if (word == "--") {
      operandsOnly = true;
    } else if (word.starts_with("--")) {
      if (word == "--dired" || word == "-D") {
        options.dired = true;
      } else if (word.starts_with("--quoting-style=")) {
        // 16 is the length of "--quoting-style=". The value is kept as given: Name looks at its
        // beginning and Finish repeats it in the trailer.
        options.quoting = word.substr(16);
      } else if (word == "--help") {
        options.help = true;
      } else if (!(word.starts_with("--color") || word == "--show-control-chars" ||
                   word == "--literal" || word.starts_with("--time-style"))) {
        // The options accepted just above change nothing in the output; whatever matches no branch
        // stops the parsing here.
        return "unrecognized option '" + word + "'";
      }
    } else {
      // Letters may be bundled, so "-la" acts as "-l -a". The first unknown letter ends the
      // parsing.
      for (const char letter : std::string_view(word).substr(1)) {
        switch (letter) {
          case 'l':
            options.longFormat = true;
            break;
          case 'n':
            options.longFormat = options.numeric = true;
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
          case '1':
          case 'N':
          case 'g':
          case 'G':
            break;
          default:
            return std::string("invalid option -- '") + letter + "'";
        }
      }
    }
  }
  // Filled in after the loop, so Ls has at least one operand to work on and needs no special case
  // for the current folder.
  if (options.operands.empty()) {
    options.operands.emplace_back(".");
  }
  return std::nullopt;
}

// Builds ls's output, remembering where each name lies in it for --dired.
class Listing {
 public:
  // Keeps a reference, so the options must outlive the Listing. Ls declares them first in the same
  // function.
  explicit Listing(const LsOptions& options) : options_(options) {}

  // The lines for the entries, columns aligned across them as ls aligns them.
  void AddEntries(const std::vector<NamedInfo>& entries, bool withTotal) {
    // Widths are measured over all entries before a line is written, and anew on each call, so
    // every folder of a listing is aligned by itself.
    size_t inode = 0;
    for (const NamedInfo& entry : entries) {
      inode = std::max(inode, std::to_string(entry.info.inode).size());
    }
    size_t blocks = 0;
    for (const NamedInfo& entry : entries) {
      blocks = std::max(blocks, std::to_string(KibBlocks(entry.info)).size());
    }
    // The subtraction relies on the widths measured above being maxima; a smaller width would wrap
    // around as size_t. With inodes 7 and 123 the width is 3, and the first is written with two
    // spaces in front.
    const auto inodeField = [&](const NamedInfo& entry) {
      std::string fields;
      if (options_.inodes) {
        const std::string number = std::to_string(entry.info.inode);
        fields += std::string(inode - number.size(), ' ') + number + " ";
      }
      if (options_.blocks) {
        const std::string number = std::to_string(KibBlocks(entry.info));
        fields += std::string(blocks - number.size(), ' ') + number + " ";
      }
      return fields;
    };
    if (!options_.longFormat) {
      for (const NamedInfo& entry : entries) {
        // The fields have to go into text_ before Name is called, because Name records the offset
        // at which the text then ends.
        Line(inodeField(entry));
        Name(entry.name);
        text_ += '\n';
      }
      return;
    }
    if (withTotal) {
      uint64_t total = 0;
      for (const NamedInfo& entry : entries) {
        total += KibBlocks(entry.info);
      }
      // Written through Line so that it gets the --dired indentation like the entries. An empty
      // folder still shows "total 0".
      Line("total " + std::to_string(total) + "\n");
    }
    // Numbers are padded on the left and owner and group on the right, so these need measuring
    // too. The size column uses SizeField, as a device's "1, 3" can be wider than the sizes around
    // it.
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
      // ListingTime and ModeString are put in without padding; the alignment of the names relies
      // on each giving texts of equal width.
      Line(inodeField(entry) + ModeString(entry.info) + " " +
           std::string(links - linkCount.size(), ' ') + linkCount + " " + Padded(Owner(), owner) +
           " " + Padded(Group(), group) + " " + std::string(size - sizeText.size(), ' ') +
           sizeText + " " + ListingTime(entry.info.mtime) + " ");
      Name(entry.name);
      text_ += '\n';
    }
  }

  // Moves the text out, so it is to be called once, after the last entry. The offsets are written
  // at the very end, where they cannot shift the names they point to.
  std::string Finish() {
    if (options_.dired && options_.longFormat) {
      // As GNU ls: no //DIRED// line when no name was listed.
      if (!offsets_.empty()) {
        text_ += "//DIRED//";
        // Offsets come in pairs, the start and the end of each name, in the order in which the
        // names were listed.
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
  // width must be at least the text's length, or the subtraction wraps around. AddEntries ensures
  // this by passing the maximum over the same texts.
  static std::string Padded(const std::string& text, size_t width) {
    return text + std::string(width - text.size(), ' ');
  }

  // The same for every file, as the owner comes from constants and not from FileInfo.
  std::string Owner() const {
    return options_.numeric ? std::to_string(kOwnerId) : std::string(kOwnerName);
  }
  std::string Group() const {
    return options_.numeric ? std::to_string(kOwnerGroupId) : std::string(kOwnerGroupName);
  }

  static std::string SizeField(const FileInfo& info) {
    if (info.type == FileType::kCharDevice) {
      return std::to_string(kNullMajor) + ", " + std::to_string(kNullMinor);
    }
    return std::to_string(info.size);
  }

  void Line(const std::string& start) {
    if (options_.dired && options_.longFormat) {
      // The indentation goes in before any name on the line is measured, so the recorded offsets
      // include it.
      text_ += "  ";
    }
    text_ += start;
  }

  // The offsets count bytes in the whole output, with the end just past the name. When text_ holds
  // 50 bytes, "a.txt" records 50 and 55; quotes added by a shell style lie inside the range.
  void Name(const std::string& name) {
    offsets_.push_back(text_.size());
    text_ += options_.quoting.starts_with("shell") ? ShellEscaped(name, false) : name;
    offsets_.push_back(text_.size());
  }

  const LsOptions& options_;
  std::string text_;
  std::vector<size_t> offsets_;
};

}  // namespace

// Operands are looked up first and sorted into files and folders, then laid out by one Listing and
// printed in one go, since the --dired offsets count from the start of the whole output.
int Ls(BuiltinContext& context, Args argv) {
  LsOptions options;
  // argv[0] is the command's own name, so argv must not be empty.
  if (const std::optional<std::string> bad = ParseLsOptions(argv.subspan(1), options)) {
    Complain(context, "ls", *bad);
    return Complain(context, "ls", "Try 'ls --help' for more information.", 2);
  }
  if (options.help) {
    return PrintOut(context,
                    "Usage: ls [OPTION]... [FILE]...\n"
                    "List information about the FILEs (the current directory by default).\n")
               ? 0
               : 2;
  }
  int status = 0;
  std::vector<NamedInfo> files;
  std::vector<std::pair<std::string, std::vector<NamedInfo>>> folders;
  for (const std::string& operand : options.operands) {
    const std::string path = Resolve(context, operand);
    Result<FileInfo> info = LookUp(context.tree, path);
    if (!info) {
      // A failed operand leaves its status behind while the rest are still listed; later successes
      // do not reset it.
      status = ReportFailure(context, "ls", "cannot access", operand, info.error(), 2);
      continue;
    }
    // With -d a folder is treated like a file: its own attributes are shown and its content is not
    // read.
    if (!info->IsFolder() || options.directoryItself) {
      files.push_back({operand, *info});
      continue;
    }
    Result<std::vector<NamedInfo>> entries = ListFolder(context.tree, path);
    if (!entries) {
      status = ReportFailure(context, "ls", "cannot open directory", operand, entries.error(), 2);
      continue;
    }
    std::vector<NamedInfo> shown;
    if (options.all) {
      // ".." shows the folder's own attributes: one call to the store less for every listing.
      shown.push_back({".", *info});
      shown.push_back({"..", *info});
    }
    // Taken by non-const reference so that the names can be moved instead of copied.
    for (NamedInfo& entry : *entries) {
      if (options.all || options.almostAll || !entry.name.starts_with('.')) {
        shown.push_back(std::move(entry));
      }
    }
    // Nothing here sorts, so the order is that of ListFolder. The reversal includes "." and "..",
    // which end up last with -a -r.
    if (options.reverse) {
      std::ranges::reverse(shown);
    }
    folders.emplace_back(operand, std::move(shown));
  }
  Listing listing(options);
  // Files come before all folders, whatever the order of the operands. Without a total line, an
  // empty vector adds nothing.
  listing.AddEntries(files, false);
  const bool headings = folders.size() + files.size() > 1;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (headings) {
      // A blank line sets a heading off from what precedes it, so the very first heading has none:
      // for a file f and a folder d the output is "f", an empty line, then "d:".
      listing.Heading((i > 0 || !files.empty() ? "\n" : "") + folders[i].first + ":\n");
    }
    listing.AddEntries(folders[i].second, true);
  }
  PrintOut(context, listing.Finish());
  return status;
}

namespace {

// Regular files leave the switch and are told apart by size, since stat has a name of its own for
// an empty one.
std::string FileTypeName(const FileInfo& info) {
  switch (info.type) {
    case FileType::kFolder:
      return "directory";
    case FileType::kCharDevice:
      return "character special file";
    case FileType::kRegular:
      break;
  }
  return info.size == 0 ? "regular empty file" : "regular file";
}

uint32_t RawMode(const FileInfo& info) {
  // Indexed by the numeric value of FileType, so the entries must follow its order: regular file,
  // folder, character device. A new type needs an entry here. A regular file with mode 0644 gives
  // 0100644, which %f shows as 81a4.
  static constexpr uint32_t kTypeBits[] = {0100000, 0040000, 0020000};
  return kTypeBits[static_cast<int>(info.type)] | info.mode;
}

std::string Octal(uint32_t value) {
  char text[16];
  // No leading zero, as stat's %a prints it: 644 and not 0644.
  std::snprintf(text, sizeof(text), "%o", value);
  return text;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

// The text of one directive of stat's format for the file named `name`.
std::string Directive(char letter, const std::string& name, const FileInfo& info,
                      bool localeQuoting) {
  const bool device = info.type == FileType::kCharDevice;
  switch (letter) {
    case 'n':
      return name;
    case 'N':
      return localeQuoting ? LocaleQuoted(name) : ShellEscaped(name, true);
    case 'h':
      return std::to_string(info.links);
    case 'u':
      return std::to_string(kOwnerId);
    case 'g':
      return std::to_string(kOwnerGroupId);
    case 'U':
      return std::string(kOwnerName);
    case 'G':
      return std::string(kOwnerGroupName);
    // One stored time serves for access, modification and status change alike, in seconds here and
    // in the dated form for the lower-case letters.
    case 'X':
    case 'Y':
    case 'Z':
      return std::to_string(info.mtime);
    case 'x':
    case 'y':
    case 'z':
      return FullTime(info.mtime);
    case 'W':
      return "0";
    case 'w':
      return "-";
    case 's':
      return std::to_string(info.size);
    case 'A':
      return ModeString(info);
    case 'a':
      return Octal(info.mode);
    case 'f':
      return Hex(RawMode(info));
    case 'F':
      return FileTypeName(info);
    case 'i':
      return std::to_string(info.inode);
    // KibBlocks counts KiB and %B announces units of 512 bytes, hence the doubling: 5000 bytes
    // take 8 KiB, shown as 16. The two directives have to change together.
    case 'b':
      return std::to_string(KibBlocks(info) * 2);
    case 'B':
      return "512";
    case 'o':
      return "4096";
    case 'd':
      return "0";
    case 'D':
      return "0";
    case 't':
      return device ? Hex(kNullMajor) : "0";
    case 'T':
      return device ? Hex(kNullMinor) : "0";
    case 'm':
      return "/";
    case '%':
      return "%";
    default:
      return "?";
  }
}

}  // namespace

// stat -c FORMAT (or --format=, --printf=) FILE...; without a format, the name and size.
int Stat(BuiltinContext& context, Args argv) {
  // A later format replaces an earlier one, as each option simply assigns it.
  std::string format = "%n %s";
  bool newline = true;
  std::vector<std::string> files;
  bool operandsOnly = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (operandsOnly || !word.starts_with('-')) {
      files.push_back(word);
    } else if (word == "--") {
      operandsOnly = true;
    } else if ((word == "-c" || word == "--format") && i + 1 < argv.size()) {
      format = argv[++i];
    } else if (word.starts_with("--format=")) {
      format = word.substr(9);
    } else if (word.starts_with("--printf=")) {
      format = word.substr(9);
      // --printf adds no line feed after each file, unlike -c and --format.
      newline = false;
    } else if (word != "-L" && word != "--dereference") {
      return Complain(context, "stat", "invalid option -- '" + word.substr(1) + "'");
    }
  }
  if (files.empty()) {
    return Complain(context, "stat", "missing operand");
  }
  // Read once for all files; it affects the %N directive alone.
  const bool localeQuoting = Variable(context, "QUOTING_STYLE") == "locale";
  int status = 0;
  std::string out;
  for (const std::string& file : files) {
    const Result<FileInfo> info = LookUp(context.tree, Resolve(context, file));
    if (!info) {
      // The files that can be read are still printed, and the status of the last failure is
      // returned.
      status = ReportFailure(context, "stat", "cannot statx", file, info.error());
      continue;
    }
    for (size_t i = 0; i < format.size(); ++i) {
      // A "%" at the very end has no letter to go with it and is copied as it stands.
      if (format[i] != '%' || i + 1 == format.size()) {
        out += format[i];
        continue;
      }
      // The increment consumes the directive's letter. With "%n %s" and a 12-byte a.txt, the two
      // directives and the space between them give "a.txt 12".
      out += Directive(format[++i], file, *info, localeQuoting);
    }
    if (newline) {
      out += '\n';
    }
  }
  PrintOut(context, out);
  return status;
}

}  // namespace mfs
