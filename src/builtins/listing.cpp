// ls: the attributes of files in the long and --dired forms that clients parse, byte for byte as
// GNU coreutils prints them.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "builtins/listing_forms.h"

namespace mfs {
namespace {

constexpr int64_t kSixMonths = 31556952 / 2;  // GNU ls: older than this shows the year

// "Dec 21 12:00" for a recent time, "Dec 21  2025" for an older or future one, in UTC and the C
// locale's month names.
std::string ListingTime(int64_t seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm parts = UtcTime(seconds);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  char text[32];
  if (seconds > now - kSixMonths && seconds <= now) {
    std::snprintf(text, sizeof(text), "%s %2d %02d:%02d", kMonths[parts.tm_mon], parts.tm_mday,
                  parts.tm_hour, parts.tm_min);
  } else {
    std::snprintf(text, sizeof(text), "%s %2d  %d", kMonths[parts.tm_mon], parts.tm_mday,
                  parts.tm_year + 1900);
  }
  return text;
}

struct LsOptions {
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
  std::vector<std::string> operands;
};

std::optional<std::string> ParseLsOptions(Args words, LsOptions& options) {
  bool operandsOnly = false;
  for (const std::string& word : words) {
    if (operandsOnly || !word.starts_with('-') || word == "-") {
      options.operands.push_back(word);
    } else if (word == "--") {
      operandsOnly = true;
    } else if (word.starts_with("--")) {
      if (word == "--dired" || word == "-D") {
        options.dired = true;
      } else if (word.starts_with("--quoting-style=")) {
        options.quoting = word.substr(16);
      } else if (word == "--help") {
        options.help = true;
      } else if (!(word.starts_with("--color") || word == "--show-control-chars" ||
                   word == "--literal" || word.starts_with("--time-style"))) {
        return "unrecognized option '" + word + "'";
      }
    } else {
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
  if (options.operands.empty()) {
    options.operands.emplace_back(".");
  }
  return std::nullopt;
}

// Builds ls's output, remembering where each name lies in it for --dired.
class Listing {
 public:
  explicit Listing(const LsOptions& options) : options_(options) {}

  // The lines for the entries, columns aligned across them as ls aligns them.
  void AddEntries(const std::vector<NamedInfo>& entries, bool withTotal) {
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
      Line(inodeField(entry) + ModeString(entry.info) + " " +
           std::string(links - linkCount.size(), ' ') + linkCount + " " + Padded(Owner(), owner) +
           " " + Padded(Group(), group) + " " + std::string(size - sizeText.size(), ' ') +
           sizeText + " " + ListingTime(entry.info.mtime) + " ");
      Name(entry.name);
      if (entry.info.IsLink()) {
        text_ += " -> " + entry.info.target;
      }
      text_ += '\n';
    }
  }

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

  static std::string SizeField(const FileInfo& info) {
    if (info.type == FileType::kCharDevice) {
      return std::to_string(kNullMajor) + ", " + std::to_string(kNullMinor);
    }
    return std::to_string(info.size);
  }

  void Line(const std::string& start) {
    if (options_.dired && options_.longFormat) {
      text_ += "  ";
    }
    text_ += start;
  }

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

int Ls(BuiltinContext& context, Args argv) {
  LsOptions options;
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
      status = ReportFailure(context, "ls", "cannot access", operand, info.error(), 2);
      continue;
    }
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
    for (NamedInfo& entry : *entries) {
      if (options.all || options.almostAll || !entry.name.starts_with('.')) {
        shown.push_back(std::move(entry));
      }
    }
    if (options.reverse) {
      std::ranges::reverse(shown);
    }
    folders.emplace_back(operand, std::move(shown));
  }
  Listing listing(options);
  listing.AddEntries(files, false);
  const bool headings = folders.size() + files.size() > 1;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (headings) {
      listing.Heading((i > 0 || !files.empty() ? "\n" : "") + folders[i].first + ":\n");
    }
    listing.AddEntries(folders[i].second, true);
  }
  PrintOut(context, listing.Finish());
  return status;
}

}  // namespace mfs
