// The tools that pass their input through whole: cat, tr, and xargs, which turns it into
// the operands of another built-in.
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
    if (c == '\\' && i + 1 < set.size()) {
      const char next = set[++i];
      if (next >= '0' && next <= '7') {
        const auto [value, digits] = OctalEscape(set.substr(i));
        c = value;
        i += digits - 1;
      } else {
        const char escaped = LetterEscape(next);
        c = escaped != 0 ? escaped : next;
      }
    }
    if (i + 2 < set.size() && set[i + 1] == '-') {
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
  if (sets.size() != (remove ? 1u : 2u) || (!remove && sets[1].empty())) {
    return Complain(context, "tr", "missing operand");
  }
  std::array<int, 256> map{};
  for (int c = 0; c < 256; ++c) {
    map[c] = c;
  }
  for (size_t i = 0; i < sets[0].size(); ++i) {
    const auto from = static_cast<unsigned char>(sets[0][i]);
    map[from] = remove ? -1 : static_cast<unsigned char>(sets[1][std::min(i, sets[1].size() - 1)]);
  }
  bool written = true;
  ForEachChunk(context.io.in, [&](std::string_view chunk) {
    std::string out;
    out.reserve(chunk.size());
    for (const char c : chunk) {
      if (const int mapped = map[static_cast<unsigned char>(c)]; mapped >= 0) {
        out += static_cast<char>(mapped);
      }
    }
    return written = PrintOut(context, out);
  });
  return written ? 0 : 1;
}

// xargs [-0] [-r] COMMAND ARGS...: the items of the input (separated by NUL bytes with -0, else
// by blanks and line feeds) become further operands of one run of the built-in.
int Xargs(BuiltinContext& context, Args argv) {
  bool nul = false;
  bool skipEmpty = false;
  size_t at = 1;
  for (; at < argv.size() && argv[at].starts_with('-'); ++at) {
    if (argv[at] == "-0" || argv[at] == "--null") {
      nul = true;
    } else if (argv[at] == "-r" || argv[at] == "--no-run-if-empty") {
      skipEmpty = true;
    } else {
      return Complain(context, "xargs", "invalid option -- '" + argv[at].substr(1) + "'", 1);
    }
  }
  std::vector<std::string> command(argv.begin() + static_cast<ptrdiff_t>(at), argv.end());
  if (command.empty()) {
    command.emplace_back("echo");
  }
  const size_t fixed = command.size();
  std::string item;
  bool inItem = false;
  size_t gathered = 0;
  const bool whole = ForEachChunk(context.io.in, [&](std::string_view chunk) {
    gathered += chunk.size();
    if (gathered > context.state.maxLineBytes) {
      return false;
    }
    for (const char c : chunk) {
      const bool separator = nul ? c == '\0' : (c == ' ' || c == '\n' || c == '\t');
      if (separator) {
        if (inItem || nul) {
          command.push_back(std::move(item));
        }
        item.clear();
        inItem = false;
      } else {
        item += c;
        inItem = true;
      }
    }
    return true;
  });
  if (!whole && gathered > context.state.maxLineBytes) {
    return Complain(
        context, "xargs",
        "argument line longer than " + std::to_string(context.state.maxLineBytes) + " bytes", 1);
  }
  if (inItem) {
    command.push_back(item);
  }
  if (skipEmpty && command.size() == fixed) {
    return 0;
  }
  const Builtin builtin = FindBuiltin(command[0]);
  if (builtin == nullptr) {
    return Complain(context, "xargs", command[0] + ": No such file or directory", 127);
  }
  EmptyReader nothing;
  BuiltinContext inner{context.tree, context.state,
                       CommandIo{nothing, context.io.out, context.io.err}, context.terminal,
                       context.scripts};
  const int status = builtin(inner, command);
  return status == 0 ? 0 : 123;
}

}  // namespace mfs
