// od and xxd: the bytes of the inputs as numbers and characters. od with -A, -t (x o d u c and
// sizes, z), -c -b -d -o -x, -j, -N, -v and -w, lines that repeat shown as "*"; xxd in its
// default form, -p (plain hex) and -r -p back to bytes, with -c, -g, -l, -s and -u.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/options.h"

namespace mfs {
namespace {

// All the bytes of the named inputs, at most the session's bound; nullopt after a complaint.
std::optional<std::string> ReadInputs(BuiltinContext& context, std::string_view name,
                                      const std::vector<std::string>& files, int& status) {
  // An input that fails to open or breaks off while being read sets status and the loop goes on,
  // so a caller can get bytes and a non-zero status together and must look at both.
  std::string bytes;
  for (const std::string& file : files) {
    Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
    if (!input) {
      status = ReportFailure(context, name, "", file, input.error());
      continue;
    }
    std::optional<Error> failure;
    const bool whole = ForEachChunk(
        **input,
        [&](std::string_view chunk) {
          // The chunk is added before the test, so bytes can pass the bound by part of one chunk
          // before reading stops. Since bytes is shared by all the inputs, the bound holds for
          // their sum.
          bytes.append(chunk);
          return bytes.size() <= context.state.maxLineBytes;
        },
        &failure);
    // A read failure is looked at first and keeps the bytes that came before it; only a stop
    // without a failure means that the bound was passed.
    if (failure) {
      status = ReportFailure(context, name, "", file, *failure);
    } else if (!whole) {
      Complain(context, name,
               file + ": more than " + std::to_string(context.state.maxLineBytes) + " bytes");
      return std::nullopt;
    }
  }
  return bytes;
}

// One output type of od: a letter (x o d u c) and a size in bytes.
struct DumpType {
  char kind = 'o';
  size_t size = 2;
  bool withText = false;  // z: the bytes as text after the line

  // The characters of one field without its padding.
  size_t Width() const {
    switch (kind) {
      case 'x':
        return size * 2;
      case 'o':
        // Bits divided by three, rounded up: two bytes give (16 + 2) / 3 = 6 digits, four bytes
        // give 34 / 3 = 11.
        return (size * 8 + 2) / 3;
      case 'u':
        // The largest value is the longest: 255 for one byte, so 3 characters. Eight bytes are a
        // case of their own because shifting a 64-bit value by 64 is undefined.
        return std::to_string(size == 8 ? UINT64_MAX : (uint64_t{1} << (size * 8)) - 1).size();
      case 'd':
        // The lowest value is the longest because of its sign: -128 for one byte, so 4 characters.
        return std::to_string(size == 8 ? INT64_MIN : -(int64_t{1} << (size * 8 - 1))).size();
      default:
        return 3;
    }
  }

  // Reads size bytes from the pointer, so the caller must have that many there. Decimal and
  // character fields come back unpadded, and Od aligns them with Width.
  std::string Field(const unsigned char* bytes) const {
    if (kind == 'c') {
      const unsigned char c = bytes[0];
      static constexpr std::pair<unsigned char, const char*> kEscapes[] = {
          {'\0', "\\0"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
          {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
      for (const auto& [escaped, text] : kEscapes) {
        if (c == escaped) {
          return text;
        }
      }
      if (c >= 0x20 && c < 0x7f) {
        return std::string(1, static_cast<char>(c));
      }
      char octal[8];
      std::snprintf(octal, sizeof(octal), "%03o", c);
      return octal;
    }
    // A size below eight fills only part of the value, so the rest has to start as zero. On a
    // little-endian machine the bytes 01 02 read as x2 print 0201.
    uint64_t value = 0;
    std::memcpy(&value, bytes, size);  // the machine's byte order, as od reads words
    char text[32];
    switch (kind) {
      case 'x':
        std::snprintf(text, sizeof(text), "%0*llx", static_cast<int>(Width()),
                      static_cast<unsigned long long>(value));
        break;
      case 'o':
        std::snprintf(text, sizeof(text), "%0*llo", static_cast<int>(Width()),
                      static_cast<unsigned long long>(value));
        break;
      case 'u':
        std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
        break;
      default: {
        // Moves the field's own sign bit up to bit 63, so that the signed shift back copies it
        // through the upper bits. For size 1 the shift is 56 and 0xff comes out as -1.
        const int shift = static_cast<int>(64 - size * 8);
        const auto signedValue = static_cast<long long>(value << shift) >> shift;
        std::snprintf(text, sizeof(text), "%lld", signedValue);
      }
    }
    return text;
  }
};

// A -t argument such as "x1", "d4", "c", "u", "x1z"; nullopt for a bad one.
std::optional<std::vector<DumpType>> ParseTypes(std::string_view text) {
  std::vector<DumpType> types;
  // Each turn takes one whole type off the front, so "x1zd4" gives two. An empty text gives an
  // empty list, not a failure, and Od then uses its default type.
  while (!text.empty()) {
    DumpType type;
    type.kind = text[0];
    text.remove_prefix(1);
    if (!std::string_view("xoduc").contains(type.kind)) {
      return std::nullopt;
    }
    if (type.kind == 'c') {
      type.size = 1;
    } else {
      type.size = 4;
      static constexpr std::pair<char, size_t> kSizes[] = {{'C', 1}, {'S', 2}, {'I', 4}, {'L', 8}};
      // Just one digit is taken: "x16" is x1 followed by "6", which the next turn refuses as a
      // type letter.
      if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) != 0) {
        type.size = static_cast<size_t>(text[0] - '0');
        text.remove_prefix(1);
      } else if (!text.empty()) {
        // A letter that is no size stays in the text: it may be the z below or the start of the
        // next type, as in "xc".
        const auto* letter = std::ranges::find(kSizes, text[0], &std::pair<char, size_t>::first);
        if (letter != std::end(kSizes)) {
          type.size = letter->second;
          text.remove_prefix(1);
        }
      }
      // Od divides by the size and Field copies that many bytes into an eight-byte value, so
      // neither 0 nor 9 may get through.
      if (type.size != 1 && type.size != 2 && type.size != 4 && type.size != 8) {
        return std::nullopt;
      }
    }
    if (!text.empty() && text[0] == 'z') {
      type.withText = true;
      text.remove_prefix(1);
    }
    types.push_back(type);
  }
  return types;
}

constexpr OptionRow kOdOptions[] = {
    {'A', "address-radix", Value::kRequired, 'A'},
    {'t', "format", Value::kRequired, 't'},
    {'j', "skip-bytes", Value::kRequired, 'j'},
    {'N', "read-bytes", Value::kRequired, 'N'},
    {'v', "output-duplicates", Value::kNone, 'v'},
    {'w', "width", Value::kOptional, 'w'},
    {'c', "", Value::kNone, 'c'},
    {'b', "", Value::kNone, 'b'},
    {'d', "", Value::kNone, 'd'},
    {'o', "", Value::kNone, 'o'},
    {'x', "", Value::kNone, 'x'},
};

// The widths are minimums, and a larger offset simply takes more digits. Offset 16 is 000010 for
// x, 0000016 for d and 0000020 for o; n gives no address at all.
std::string Address(char radix, uint64_t offset) {
  char text[32];
  switch (radix) {
    case 'x':
      std::snprintf(text, sizeof(text), "%06llx", static_cast<unsigned long long>(offset));
      break;
    case 'd':
      std::snprintf(text, sizeof(text), "%07llu", static_cast<unsigned long long>(offset));
      break;
    case 'n':
      return "";
    default:
      std::snprintf(text, sizeof(text), "%07llo", static_cast<unsigned long long>(offset));
  }
  return text;
}

}  // namespace

// Joins the inputs into one string, cuts it by -j and -N, then formats it block by block with one
// line for each type. The output is gathered in full and written once at the end.
int Od(BuiltinContext& context, Args argv) {
  // -w takes its width only attached.
  std::vector<std::string> words;
  std::optional<size_t> width;
  for (const std::string& word : argv.subspan(1)) {
    // These words are taken out before ParseOptions sees the rest. A bare "-w" means 32, and at
    // most nine digits are converted so that std::stoul cannot go out of range.
    if (word.starts_with("-w") && word.find_first_not_of("0123456789", 2) == std::string::npos) {
      width = word.size() > 2 ? std::stoul(word.substr(2, 9)) : 32;
    } else {
      words.push_back(word);
    }
  }
  Result<ParsedWords> parsed = ParseOptions(words, kOdOptions);
  if (!parsed) {
    return UsageError(context, "od", parsed.error().Message());
  }
  char radix = 'o';
  std::vector<DumpType> types;
  uint64_t skip = 0;
  std::optional<uint64_t> limit;
  bool duplicates = false;
  static constexpr std::pair<char, DumpType> kShortTypes[] = {
      {'c', {'c', 1}}, {'b', {'o', 1}}, {'d', {'u', 2}}, {'o', {'o', 2}}, {'x', {'x', 2}}};
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'A':
        if (given.value->size() != 1 || !std::string_view("doxn").contains((*given.value)[0])) {
          return UsageError(context, "od",
                            "invalid output address radix '" + *given.value +
                                "'; it must be one character from [doxn]");
        }
        radix = (*given.value)[0];
        break;
      case 't': {
        std::optional<std::vector<DumpType>> parsedTypes = ParseTypes(*given.value);
        if (!parsedTypes) {
          // Tells two errors apart: a character that no type string can hold is named in the
          // message, while "x3" is made of known characters and gets the general one.
          const size_t bad = given.value->find_first_not_of("xoducCSIL0123456789z");
          return bad == std::string::npos
                     ? UsageError(context, "od", "invalid type string '" + *given.value + "'")
                     : Complain(context, "od",
                                std::string("invalid character '") + (*given.value)[bad] +
                                    "' in type string '" + *given.value + "'");
        }
        types.insert(types.end(), parsedTypes->begin(), parsedTypes->end());
        break;
      }
      case 'j':
      case 'N': {
        // limit.emplace() creates the number and returns a reference to it, so one assignment
        // serves both options. The limit stays empty without -N, which keeps "-N 0" different from
        // no limit.
        const std::optional<uint64_t> count = CountWithSuffix(*given.value);
        if (!count) {
          return UsageError(context, "od",
                            "invalid " + std::string(given.id == 'j' ? "skip" : "limit") +
                                " argument '" + *given.value + "'");
        }
        (given.id == 'j' ? skip : limit.emplace()) = *count;
        break;
      }
      case 'v':
        duplicates = true;
        break;
      case 'w':
        // The leading "0" gives std::stoul a digit even when the value is empty or starts with a
        // letter, where it would otherwise throw. Such a value reads as 0 and falls back to 16
        // below.
        width = given.value ? std::stoul("0" + given.value->substr(0, 9)) : 32;
        break;
      default:
        // -c, -b, -d, -o and -x have no case of their own: the id is looked up in kShortTypes. An
        // option added without a case or a row there would dereference the end of the table.
        types.push_back(std::ranges::find(kShortTypes, static_cast<char>(given.id),
                                          &std::pair<char, DumpType>::first)
                            ->second);
    }
  }
  if (types.empty()) {
    types.push_back({'o', 2});
  }
  int status = 0;
  std::optional<std::string> read = ReadInputs(context, "od", InputNames(parsed->operands), status);
  // A failed input ends the command only when nothing was read. Otherwise the dump is printed and
  // the failure shows in the final status.
  if (!read || (status != 0 && read->empty())) {
    return 1;
  }
  // The skip is held to the size because substr throws for a position past the end.
  std::string bytes = read->substr(std::min<uint64_t>(skip, read->size()));
  if (limit && *limit < bytes.size()) {
    bytes.resize(*limit);
  }
  const size_t block = width.value_or(16) == 0 ? 16 : width.value_or(16);
  // Every type's line is as wide as the widest one's: the narrower ones pad their fields.
  size_t lineWidth = 0;
  for (const DumpType& type : types) {
    // With 16-byte blocks, x1 needs 16 * 3 = 48 characters and o2 needs 8 * 7 = 56, so together
    // both lines are 56 wide.
    lineWidth = std::max(lineWidth, (block / type.size) * (type.Width() + 1));
  }
  std::string out;
  std::string previous;
  bool starred = false;
  for (size_t at = 0; at < bytes.size(); at += block) {
    std::string chunk = bytes.substr(at, block);
    // In a run of equal blocks the first is printed and one star stands for the others. A short
    // last block is always printed.
    if (!duplicates && at > 0 && chunk.size() == block && chunk == previous) {
      if (!starred) {
        out += "*\n";
        starred = true;
      }
      continue;
    }
    starred = false;
    // Must be kept before the resize below: with the zeros added, it would never equal a later
    // block.
    previous = chunk;
    const size_t used = chunk.size();
    chunk.resize(block + 8, '\0');  // the last field of a short block reads zeros
    for (size_t t = 0; t < types.size(); ++t) {
      const DumpType& type = types[t];
      const size_t fields = block / type.size;
      const size_t pad = lineWidth - fields * (type.Width() + 1);
      std::string line =
          t == 0 ? Address(radix, at + skip) : std::string(radix == 'n' ? 0 : 7, ' ');
      for (size_t i = 0; i * type.size < used; ++i) {
        // Spreads pad over the fields by taking differences of a running share, so that rounding
        // loses nothing. For x1 beside o2, pad is 8 over 16 fields: every second field gets one
        // more blank, and two x1 fields (3 + 4) are as wide as one o2 field (7).
        const size_t extra = pad * (i + 1) / fields - pad * i / fields;
        const std::string field =
            type.Field(reinterpret_cast<const unsigned char*>(chunk.data()) + i * type.size);
        // Right-aligns the field behind at least one blank; std::min keeps the unsigned
        // subtraction from wrapping.
        line +=
            std::string(extra + type.Width() + 1 - std::min(field.size(), type.Width() + 1), ' ') +
            field;
      }
      if (type.withText) {
        // Counts a partly filled field as shown. Five bytes as x2 show 3 fields of 8, so 5 * 5 + 2
        // = 27 blanks come before the text.
        const size_t shown = (used + type.size - 1) / type.size;
        line += std::string((fields - shown) * (type.Width() + 1) + 2, ' ') + ">";
        for (size_t i = 0; i < used; ++i) {
          const auto c = static_cast<unsigned char>(chunk[i]);
          line += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        line += "<";
      }
      out += line + "\n";
    }
  }
  // The closing line is the offset where the dump ended. The skip is clamped again here: ten bytes
  // with a skip of 20 end at 0000012 in octal. Empty input prints this line alone.
  if (radix != 'n') {
    out += Address(radix, bytes.size() + std::min<uint64_t>(skip, read->size())) + "\n";
  }
  return PrintOut(context, out) ? status : 1;
}

namespace {

constexpr OptionRow kXxdOptions[] = {
    {'p', "ps", Value::kNone, 'p'},       {'r', "revert", Value::kNone, 'r'},
    {'c', "cols", Value::kRequired, 'c'}, {'g', "groupsize", Value::kRequired, 'g'},
    {'l', "len", Value::kRequired, 'l'},  {'s', "seek", Value::kRequired, 's'},
    {'u', "", Value::kNone, 'u'},
};

}  // namespace

// Reads one input, then takes one of three paths: hex back to bytes, plain hex, or lines with
// address, groups and text.
int Xxd(BuiltinContext& context, Args argv) {
  // xxd's long options take one dash ("-ps", "-cols 8").
  std::vector<std::string> words;
  for (const std::string& word : argv.subspan(1)) {
    words.push_back(word.size() > 2 && word[0] == '-' && word[1] != '-' &&
                            (word == "-ps" || word == "-plain" || word == "-postscript")
                        ? "-p"
                        : word);
  }
  Result<ParsedWords> parsed = ParseOptions(words, kXxdOptions);
  if (!parsed) {
    return Complain(context, "xxd", parsed.error().Message());
  }
  bool plain = false;
  bool revert = false;
  bool upper = false;
  std::optional<size_t> columns;
  std::optional<size_t> group;
  std::optional<uint64_t> length;
  uint64_t seek = 0;
  for (const GivenOption& given : parsed->options) {
    // Base 0 accepts decimal, 0x10 and octal 010, and text that is no number gives 0. It
    // dereferences the value, so it may be called only for options that take one.
    const auto number = [&]() -> uint64_t {
      return std::strtoull(given.value->c_str(), nullptr, 0);
    };
    switch (given.id) {
      case 'p':
        plain = true;
        break;
      case 'r':
        revert = true;
        break;
      case 'u':
        upper = true;
        break;
      case 'c':
        columns = static_cast<size_t>(std::min<uint64_t>(number(), 256));
        break;
      case 'g':
        group = static_cast<size_t>(number());
        break;
      case 'l':
        length = number();
        break;
      // This branch stands for -s, so an option added to kXxdOptions needs its own case or it
      // would be taken as the seek.
      default:
        seek = number();
    }
  }
  if (parsed->operands.size() > 1) {
    return Complain(context, "xxd", "only one input file is read here");
  }
  int status = 0;
  std::optional<std::string> read =
      ReadInputs(context, "xxd", InputNames(parsed->operands), status);
  // Unlike od, any failed input ends the command here, before output; ReadInputs has already
  // complained.
  if (!read || status != 0) {
    return 2;
  }
  if (revert) {
    std::string bytes;
    int high = -1;
    // Characters that are not hex digits are skipped, so a pair may span a blank or a line end.
    // high holds the first digit of a pair, or -1 when none waits: "4a" gives 4 * 16 + 10 = 74. A
    // single digit left at the end is dropped.
    for (const char c : *read) {
      const int digit = std::isxdigit(static_cast<unsigned char>(c)) == 0 ? -1
                        : c <= '9'                                        ? c - '0'
                                   : (std::tolower(c) - 'a' + 10);
      if (digit < 0) {
        continue;
      }
      if (high < 0) {
        high = digit;
      } else {
        bytes += static_cast<char>(high * 16 + digit);
        high = -1;
      }
    }
    if (!plain) {
      return Complain(context, "xxd", "-r is offered only with -p here", 1);
    }
    return PrintOut(context, bytes) ? 0 : 1;
  }
  // The length counts from the seek position, not from the start of the input.
  std::string bytes = read->substr(std::min<uint64_t>(seek, read->size()));
  if (length && *length < bytes.size()) {
    bytes.resize(*length);
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  if (plain) {
    const size_t perLine = columns.value_or(30) == 0 ? 30 : columns.value_or(30);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      out += digits[c >> 4];
      out += digits[c & 15];
      // Ends a full line and also the last one, with a single newline when they coincide. Empty
      // input prints nothing.
      if ((i + 1) % perLine == 0 || i + 1 == bytes.size()) {
        out += '\n';
      }
    }
    return PrintOut(context, out) ? 0 : 1;
  }
  const size_t perLine = columns.value_or(16) == 0 ? 16 : columns.value_or(16);
  const size_t groupBytes = group.value_or(2);
  // Two digits for each byte and one blank for each group, started ones included: 16 bytes in
  // groups of 2 take 32 + 8 = 40 characters.
  const size_t hexWidth =
      perLine * 2 + (groupBytes == 0 ? 0 : (perLine + groupBytes - 1) / groupBytes);
  for (size_t at = 0; at < bytes.size(); at += perLine) {
    char address[16];
    std::snprintf(address, sizeof(address), "%08llx: ", static_cast<unsigned long long>(at + seek));
    std::string line = address;
    std::string hex;
    std::string text;
    for (size_t i = 0; i < perLine && at + i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(bytes[at + i]);
      hex += digits[c >> 4];
      hex += digits[c & 15];
      if (groupBytes != 0 && (i + 1) % groupBytes == 0) {
        hex += ' ';
      }
      text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    // Closes an unfinished last group, or the single run of -g 0, with the blank that full groups
    // already have. hex is never empty here, because the outer loop guarantees at least one byte.
    if (groupBytes == 0 || hex.back() != ' ') {
      hex += ' ';
    }
    // Pads a short line so that its text starts where the others do. With -g 0 a full line's hex
    // is 33 long against a width of 32, so the test keeps the subtraction from wrapping.
    line += hex + std::string(hexWidth > hex.size() ? hexWidth - hex.size() : 0, ' ') + " " + text;
    out += line + "\n";
  }
  return PrintOut(context, out) ? 0 : 1;
}

}  // namespace mfs
