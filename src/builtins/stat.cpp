// stat: the attributes of files in the formats that clients ask for, byte for byte as GNU
// coreutils prints them.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "builtins/listing_forms.h"

namespace mfs {
namespace {

// "2026-12-21 12:00:57.000000000 +0000" as stat's %y shows a time.
std::string FullTime(int64_t seconds) {
  const std::tm parts = UtcTime(seconds);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The time is held in whole
  // seconds, so the fraction is a fixed row of zeros.
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.000000000 +0000",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec);
  return text;
}

// ‘name’ as the locale style writes it in a UTF-8 locale: backslashes and control characters
// escaped in C's manner.
std::string LocaleQuoted(std::string_view name) {
  std::string quoted = "\u2018";
  for (const char c : name) {
    // These have short escapes and are looked up before the octal form, which would otherwise take
    // the control characters among them.
    static constexpr std::pair<char, const char*> kEscapes[] = {
        {'\\', "\\\\"}, {'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"},
        {'\a', "\\a"},  {'\b', "\\b"}, {'\f', "\\f"}, {'\v', "\\v"}};
    const auto* escape = std::ranges::find(kEscapes, c, &std::pair<char, const char*>::first);
    if (escape != std::end(kEscapes)) {
      quoted += escape->second;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char octal[8];
      // Always three digits, so that a digit following in the name cannot be read as part of the
      // escape: byte 0x1b becomes \033.
      std::snprintf(octal, sizeof(octal), "\\%03o", static_cast<unsigned char>(c));
      quoted += octal;
    } else {
      // Bytes from 0x80 up also come here unchanged, which keeps UTF-8 names readable.
      quoted += c;
    }
  }
  return quoted + "\u2019";
}

std::string FileTypeName(const FileInfo& info) {
  switch (info.type) {
    case FileType::kFolder:
      return "directory";
    case FileType::kCharDevice:
      return "character special file";
    case FileType::kLink:
      return "symbolic link";
    case FileType::kPipe:
      return "fifo";
    // Leaves the switch because the name of a regular file also depends on whether it is empty.
    case FileType::kRegular:
      break;
  }
  return info.size == 0 ? "regular empty file" : "regular file";
}

uint32_t RawMode(const FileInfo& info) {
  static constexpr uint32_t kTypeBits[] = {0100000, 0040000, 0020000, 0120000};
  return kTypeBits[static_cast<int>(info.type)] | info.mode;
}

// Writes no leading zero, so a mode of 0644 reads "644", as %a shows it.
std::string Octal(uint32_t value) {
  char text[16];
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
    // For a link both the name and its target are quoted, each on its own, with the arrow between
    // them outside the quotes.
    case 'N': {
      const auto quoted = [&](const std::string& text) {
        return localeQuoting ? LocaleQuoted(text) : ShellEscaped(text, true);
      };
      return info.IsLink() ? quoted(name) + " -> " + quoted(info.target) : quoted(name);
    }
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
    // Only one time is held for a file, so access, modification and change all give mtime, here in
    // seconds and below as a date.
    case 'X':
    case 'Y':
    case 'Z':
      return std::to_string(info.mtime);
    case 'x':
    case 'y':
    case 'z':
      return FullTime(info.mtime);
    // Zero and, for the readable form, a dash are how stat shows that the time of birth is
    // unknown.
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
      // Type bits and mode together: 0100000 with 0644 is 0100644, shown as 81a4.
      return Hex(RawMode(info));
    case 'F':
      return FileTypeName(info);
    case 'i':
      return std::to_string(info.inode);
    case 'b':
      // Counted in the 512-byte units that %B names, two to each KiB: 8 KiB give 16.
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
      // Device numbers have a meaning only for a device; every other type shows 0.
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
  std::string format = "%n %s";
  bool newline = true;
  bool dereference = false;
  std::vector<std::string> files;
  bool operandsOnly = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    // Options and files may be mixed in any order; after "--" even words that begin with a dash
    // are files.
    if (operandsOnly || !word.starts_with('-')) {
      files.push_back(word);
    } else if (word == "--") {
      operandsOnly = true;
    } else if ((word == "-c" || word == "--format") && i + 1 < argv.size()) {
      format = argv[++i];
    } else if (word.starts_with("--format=")) {
      // Nine is the length of "--format=", and of "--printf=" below as well.
      format = word.substr(9);
    } else if (word.starts_with("--printf=")) {
      format = word.substr(9);
      // Unlike the other forms, --printf puts no line feed after each file.
      newline = false;
    } else if (word == "-L" || word == "--dereference") {
      dereference = true;
    } else {
      return Complain(context, "stat", "invalid option -- '" + word.substr(1) + "'");
    }
  }
  if (files.empty()) {
    return Complain(context, "stat", "missing operand");
  }
  const bool localeQuoting = Variable(context, "QUOTING_STYLE") == "locale";
  int status = 0;
  std::string out;
  for (const std::string& file : files) {
    const std::string path = Resolve(context, file);
    const Result<FileInfo> info =
        dereference ? LookUpFollowing(context.tree, path) : LookUp(context.tree, path);
    // A file that fails is reported and skipped, the others are still shown, and the failure
    // remains in the exit status.
    if (!info) {
      status = ReportFailure(context, "stat", "cannot statx", file, info.error());
      continue;
    }
    for (size_t i = 0; i < format.size(); ++i) {
      // A '%' as the format's last byte has no letter after it and is copied as it stands. The
      // check also keeps format[++i] below in range.
      if (format[i] != '%' || i + 1 == format.size()) {
        out += format[i];
        continue;
      }
      // The increment takes up the directive's letter, so in "%%n" the pair gives one '%' and the
      // n is plain text.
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
