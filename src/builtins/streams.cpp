// The tools that pass their input through whole: cat and tr.
#include <array>
#include <string>
#include <vector>

#include "builtins/commands.h"

namespace mfs {

// After "--" every word is a file, also one named "-x-".
int Cat(BuiltinContext& context, Args argv) {
  std::vector<std::string> files;
  bool only = false;
  for (const std::string& word : argv.subspan(1)) {
    if (!only && word == "--") {
      only = true;
    } else if (!only && word.size() > 1 && word.starts_with('-')) {
      continue;  // -u and the like change nothing here
    } else {
      files.push_back(word);
    }
  }
  int status = 0;
  for (const std::string& file : InputNames(files)) {
    Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
    if (!input) {
      status = ReportFailure(context, "cat", "", file, input.error());
      continue;
    }
    std::optional<Error> failure;
    bool written = true;
    ForEachChunk(
        **input, [&](std::string_view chunk) { return written = PrintOut(context, chunk); },
        &failure);
    if (failure) {
      status = ReportFailure(context, "cat", "", file, *failure);
    }
    if (!written) {
      return 1;
    }
  }
  return status;
}

namespace {

// The characters of a tr set: escapes (\n, \r, \t, \\, \NNN) and ranges such as a-z expanded.
std::string ExpandSet(std::string_view set) {
  std::string characters;
  for (size_t i = 0; i < set.size(); ++i) {
    char c = set[i];
    // A backslash that ends the set has nothing to escape and stands for itself.
    if (c == '\\' && i + 1 < set.size()) {
      const char next = set[++i];
      if (next >= '0' && next <= '7') {
        const auto [value, digits] = OctalEscape(set.substr(i));
        c = value;
        // `i` is on the first octal digit here and must end on the last, since the loop steps once
        // more. With three digits used, as in \012, it moves from 1 to 3.
        i += digits - 1;
      } else {
        // Zero means that the letter has no special meaning; the character then stands for itself,
        // as in \\.
        const char escaped = LetterEscape(next);
        c = escaped != 0 ? escaped : next;
      }
    }
    // `c` is already decoded, so a range may begin with an escape. A hyphen at the end of the set
    // has no upper bound after it and is an ordinary character: "a-" gives "a" and "-".
    if (i + 2 < set.size() && set[i + 1] == '-') {
      // The counter is an int because an unsigned char could never pass 255, and a range ending
      // there would loop for ever.
      for (int x = static_cast<unsigned char>(c); x <= static_cast<unsigned char>(set[i + 2]);
           ++x) {
        characters += static_cast<char>(x);
      }
      i += 2;
      continue;
    }
    characters += c;
  }
  return characters;
}

}  // namespace

// tr SET1 SET2 translates, tr -d SET deletes; the last character of SET2 stands in for the
// characters past its end.
int Tr(BuiltinContext& context, Args argv) {
  bool remove = false;
  std::vector<std::string> sets;
  for (const std::string& word : argv.subspan(1)) {
    if (word == "-d") {
      remove = true;
    } else {
      sets.push_back(ExpandSet(word));
    }
  }
  // Deleting takes exactly one set, translating two. The second must not be empty, as its last
  // index is computed below as size() - 1.
  if (sets.size() != (remove ? 1u : 2u) || (!remove && sets[1].empty())) {
    return Complain(context, "tr", "missing operand");
  }
  // Each byte starts out mapped to itself. The values are ints so that -1 can mark a byte to drop
  // without taking the place of a real one.
  std::array<int, 256> map{};
  for (int c = 0; c < 256; ++c) {
    map[c] = c;
  }
  for (size_t i = 0; i < sets[0].size(); ++i) {
    const auto from = static_cast<unsigned char>(sets[0][i]);
    // With the sets "abc" and "xy", a becomes x and both b and c become y. If a character occurs
    // twice in the first set, its later position wins.
    map[from] = remove ? -1 : static_cast<unsigned char>(sets[1][std::min(i, sets[1].size() - 1)]);
  }
  bool written = true;
  ForEachChunk(context.io.in, [&](std::string_view chunk) {
    std::string out;
    out.reserve(chunk.size());
    for (const char c : chunk) {
      // The cast keeps the index within 0 to 255 where char is signed.
      if (const int mapped = map[static_cast<unsigned char>(c)]; mapped >= 0) {
        out += static_cast<char>(mapped);
      }
    }
    return written = PrintOut(context, out);
  });
  return written ? 0 : 1;
}

}  // namespace mfs
