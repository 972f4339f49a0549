// The line tools that match patterns: sed with its s command and grep, over POSIX regular
// expressions (basic ones unless told otherwise).
#include <regex.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/file_info.h"
#include "builtins/walk.h"

namespace mfs {
namespace {

// A compiled expression, freed with its owner.
class Pattern {
 public:
  // The regex_t lives on the heap, so moving a Pattern moves a pointer and leaves the compiled
  // expression where regcomp built it.
  static std::optional<Pattern> Compile(const std::string& expression, int flags) {
    Pattern pattern;
    pattern.regex_ = std::make_unique<regex_t>();
    if (regcomp(pattern.regex_.get(), expression.c_str(), flags) != 0) {
      // Dropped before pattern is destroyed, since the destructor would otherwise call regfree on
      // an expression that regcomp did not complete.
      pattern.regex_.reset();
      return std::nullopt;
    }
    return pattern;
  }
  // Leaves the pattern without an expression, as Substitution needs until its own is moved in.
  // Match must not be called in that state: it dereferences regex_.
  Pattern() = default;
  // A move empties the source's pointer, so its destructor skips regfree and the expression is
  // freed once. The unique_ptr member also rules out copies.
  Pattern(Pattern&&) = default;
  Pattern& operator=(Pattern&&) = default;
  ~Pattern() {
    if (regex_) {
      regfree(regex_.get());
    }
  }

  // The match and its groups in `line` from `offset` on; false when there is none.
  bool Match(const std::string& line, size_t offset, std::vector<regmatch_t>& groups,
             bool notBol) const {
    // Slot 0 is the whole match and 1 to 9 are the groups a replacement can name. Offsets count
    // from `offset`, not from the start of the line. With REG_NOSUB regexec does not report
    // positions, and the slots stay at -1.
    groups.assign(10, regmatch_t{-1, -1});
    // Without REG_NOTBOL, "^" would match again wherever a search resumes in the middle of a line.
    return regexec(regex_.get(), line.c_str() + offset, groups.size(), groups.data(),
                   notBol ? REG_NOTBOL : 0) == 0;
  }

 private:
  std::unique_ptr<regex_t> regex_;
};

// Calls `line` with every line of the input (without its line feed) and whether a line feed
// ended it; false when reading failed, a line is longer than `limit` (`tooLong` says so) or
// `line` asked to stop.
bool ForEachLine(Reader& in, size_t limit, bool& tooLong,
                 const std::function<bool(const std::string&, bool)>& line) {
  // Carries the unfinished end of one chunk into the next, as a line may span several chunks.
  std::string pending;
  const bool read = ForEachChunk(in, [&](std::string_view chunk) {
    // Tested before anything is appended. find gives npos when the chunk has no line feed, and min
    // then takes the chunk's size. With a limit of 10 and 8 bytes pending, "abc\n" makes 11 and
    // stops the reading.
    if (pending.size() + std::min(chunk.size(), chunk.find('\n')) > limit) {
      tooLong = true;
      return false;
    }
    size_t start = 0;
    for (size_t end = chunk.find('\n'); end != std::string_view::npos;
         end = chunk.find('\n', start)) {
      pending.append(chunk.substr(start, end - start));
      if (!line(pending, true)) {
        return false;
      }
      pending.clear();
      start = end + 1;
    }
    pending.append(chunk.substr(start));
    return true;
  });
  // Text after the last line feed is a line as well; passing false lets Sed print it without
  // adding a line feed. Input that ends in a line feed yields no extra empty line.
  if (read && !pending.empty()) {
    return line(pending, false);
  }
  return read;
}

// One `s/regex/replacement/flags` command.
struct Substitution {
  // Holding a Pattern makes the struct movable but not copyable.
  Pattern pattern;
  // Still has its escapes; AppendReplacement interprets them anew for every match.
  std::string replacement;
  bool global = false;

  std::string Apply(const std::string& line) const {
    std::string out;
    size_t at = 0;
    std::vector<regmatch_t> groups;
    while (at <= line.size() && pattern.Match(line, at, groups, at > 0)) {
      // Match reports positions relative to `at`, so they are shifted back to positions in the
      // line.
      const size_t start = at + static_cast<size_t>(groups[0].rm_so);
      const size_t end = at + static_cast<size_t>(groups[0].rm_eo);
      out.append(line, at, start - at);
      AppendReplacement(line, at, groups, out);
      // An empty match does not advance by itself. One character is copied and stepped over, or
      // the same match would be found forever.
      if (end == start) {
        if (start < line.size()) {
          out += line[start];
        }
        at = start + 1;
      } else {
        at = end;
      }
      if (!global) {
        break;
      }
    }
    // Copies what follows the last match, or the whole line when there was none: s/b/X/ on "abcb"
    // leaves at == 2 and adds "cb" to "aX". After an empty match at the end, `at` is one past the
    // size, where append would throw.
    if (at < line.size()) {
      out.append(line, at);
    }
    return out;
  }

  // `at` must be the offset that was given to Match, because the groups count from there.
  void AppendReplacement(const std::string& line, size_t at, const std::vector<regmatch_t>& groups,
                         std::string& out) const {
    const auto group = [&](size_t n) {
      // A group that took no part in the match has -1 here and inserts nothing.
      if (groups[n].rm_so >= 0) {
        out.append(line, at + static_cast<size_t>(groups[n].rm_so),
                   static_cast<size_t>(groups[n].rm_eo - groups[n].rm_so));
      }
    };
    for (size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      if (c == '&') {
        group(0);
      } else if (c == '\\' && i + 1 < replacement.size()) {
        const char next = replacement[++i];
        // With \(a*\)-\(b*\) matched on "aa-b", the replacement \2-\1 gives "b-aa".
        if (next >= '1' && next <= '9') {
          group(static_cast<size_t>(next - '0'));
        } else {
          // Any other escaped character stands for itself, which is how \& gives a plain
          // ampersand. A single backslash at the very end is copied by the last branch.
          out += next == 'n' ? '\n' : next;
        }
      } else {
        out += c;
      }
    }
  }
};

// The part of `script` from `at` up to the next unescaped `delimiter`; an escaped delimiter
// loses its backslash, other escapes stay for the expression or replacement to read.
std::optional<std::string> Field(std::string_view script, size_t& at, char delimiter) {
  // In s/a\/b/c/ the first call starts at 2, returns "a/b" and leaves `at` at 7, where the second
  // call reads "c".
  std::string field;
  for (; at < script.size(); ++at) {
    const char c = script[at];
    if (c == '\\' && at + 1 < script.size()) {
      const char next = script[++at];
      if (next != delimiter) {
        field += '\\';
      }
      field += next;
    } else if (c == delimiter) {
      // Steps past the delimiter, so the next field or the flags begin at `at`.
      ++at;
      return field;
    } else {
      field += c;
    }
  }
  // The script ended without a closing delimiter, so "s/a/b" is refused.
  return std::nullopt;
}

std::optional<Substitution> ParseSubstitution(std::string_view script, bool extended) {
  if (script.size() < 2 || script[0] != 's') {
    return std::nullopt;
  }
  // Whatever character follows the "s" delimits the fields, so s,/a,/b, needs no escaped slashes.
  const char delimiter = script[1];
  size_t at = 2;
  // The two calls share `at`, so the expression must be read before the replacement.
  const std::optional<std::string> expression = Field(script, at, delimiter);
  const std::optional<std::string> replacement =
      expression ? Field(script, at, delimiter) : std::nullopt;
  if (!replacement) {
    return std::nullopt;
  }
  Substitution substitution;
  substitution.replacement = *replacement;
  int flags = extended ? REG_EXTENDED : 0;
  // `at` is at most the script's size after a successful Field, so substr cannot throw; no flags
  // means an empty loop.
  for (const char flag : script.substr(at)) {
    if (flag == 'g') {
      substitution.global = true;
    } else if (flag == 'I' || flag == 'i') {
      flags |= REG_ICASE;
    } else {
      // An unknown flag refuses the whole command, so that it is not run with a different meaning.
      return std::nullopt;
    }
  }
  std::optional<Pattern> pattern = Pattern::Compile(*expression, flags);
  if (!pattern) {
    return std::nullopt;
  }
  substitution.pattern = std::move(*pattern);
  return substitution;
}

// Runs `line` over every line of every named input; reports an input it cannot open.
int ForEachInputLine(BuiltinContext& context, std::string_view name, Args operands,
                     const std::function<bool(const std::string&, bool)>& line) {
  int status = 0;
  for (const std::string& file : InputNames(operands)) {
    Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
    if (!input) {
      // An input that cannot be opened sets the status to 2, and the next ones are still read.
      status = ReportFailure(context, name, "", file, input.error(), 2);
      continue;
    }
    bool tooLong = false;
    if (!ForEachLine(**input, context.state.maxLineBytes, tooLong, line)) {
      // A stop asked for by the callback also ends up here, but it is no error, so the status
      // stays as it was.
      if (tooLong) {
        status = Complain(
            context, name,
            file + ": line longer than " + std::to_string(context.state.maxLineBytes) + " bytes",
            2);
      }
      // Leaves the remaining inputs unread as well. Sed wants that once its output is closed; Grep
      // passes one file per call, so there it ends just that file.
      break;
    }
  }
  return status;
}

}  // namespace

int Sed(BuiltinContext& context, Args argv) {
  std::vector<std::string> scripts;
  std::vector<std::string> files;
  bool extended = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    if ((argv[i] == "-e" || argv[i] == "--expression") && i + 1 < argv.size()) {
      scripts.push_back(argv[++i]);
    } else if (argv[i] == "-E" || argv[i] == "-r") {
      extended = true;
    } else if (scripts.empty() && !argv[i].starts_with('-')) {
      // The first plain word is the script unless an -e came before it; after that, plain words
      // are files.
      scripts.push_back(argv[i]);
    } else {
      files.push_back(argv[i]);
    }
  }
  std::vector<Substitution> substitutions;
  // Parsed after the whole command line, so -E counts wherever it stands, and before any input is
  // opened, so a bad script prints no edited line.
  for (const std::string& script : scripts) {
    std::optional<Substitution> substitution = ParseSubstitution(script, extended);
    if (!substitution) {
      return Complain(context, "sed",
                      "-e expression #1, char 1: unknown command: `" + script + "'");
    }
    substitutions.push_back(std::move(*substitution));
  }
  const int status =
      ForEachInputLine(context, "sed", files, [&](const std::string& line, bool newline) {
        std::string edited = line;
        // Each command works on the result of the one before: -e s/a/b/ -e s/b/c/ turns "a" into
        // "c".
        for (const Substitution& substitution : substitutions) {
          edited = substitution.Apply(edited);
        }
        // The line feed returns only where the input had one. A false result from PrintOut stops
        // the reading.
        return PrintOut(context, newline ? edited + "\n" : edited);
      });
  return status == 0 ? 0 : 2;
}

namespace {

// What grep was asked for, beside the expression.
struct GrepOptions {
  int flags = REG_NOSUB;
  bool quiet = false;
  bool invert = false;
  bool count = false;
  bool fixed = false;
  bool numbers = false;       // -n
  bool filesOnly = false;     // -l
  bool recursive = false;     // -r: the links met below the operands are not followed
  bool dereference = false;   // -R: every link is followed
  bool nul = false;           // --null, -Z: a NUL after each file name
  // Unset is a state of its own: Grep then decides by the number of files and by -r.
  std::optional<bool> names;  // -H, -h; else names shown for more than one file
  std::optional<std::string> expression;
  std::vector<std::string> files;
};

// The options and operands; the message for one grep refuses.
std::optional<std::string> ParseGrep(Args argv, GrepOptions& options) {
  static constexpr std::pair<char, bool GrepOptions::*> kFlags[] = {
      {'q', &GrepOptions::quiet},     {'v', &GrepOptions::invert},
      {'c', &GrepOptions::count},     {'F', &GrepOptions::fixed},
      {'n', &GrepOptions::numbers},   {'l', &GrepOptions::filesOnly},
      {'r', &GrepOptions::recursive}, {'R', &GrepOptions::dereference},
      {'Z', &GrepOptions::nul},
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if ((word == "-e" || word == "--regexp") && i + 1 < argv.size()) {
      options.expression = argv[++i];
    } else if (word == "--null") {
      options.nul = true;
    } else if (word.starts_with("--color") || word.starts_with("--colour") ||
               word == "--binary-files=without-match") {
    } else if (word.starts_with("--")) {
      return "unrecognized option '" + word + "'";
    } else if (word.size() > 1 && word[0] == '-') {
      for (const char option : std::string_view(word).substr(1)) {
        const auto* flag =
            std::ranges::find(kFlags, option, &std::pair<char, bool GrepOptions::*>::first);
        if (flag != std::end(kFlags)) {
          options.*(flag->second) = true;
        } else if (option == 'i') {
          options.flags |= REG_ICASE;
        } else if (option == 'E') {
          options.flags |= REG_EXTENDED;
        } else if (option == 'H' || option == 'h') {
          options.names = option == 'H';
        } else if (option != 's' && option != 'I') {
          return std::string("invalid option -- '") + option + "'";
        }
      }
    } else if (!options.expression) {
      options.expression = word;
    } else {
      options.files.push_back(word);
    }
  }
  return std::nullopt;
}

}  // namespace

// grep with -i, -q, -v, -c, -E, -F, -n, -H, -h, -l, -r, --null and -e; status 0 when a line
// matched, 1 when none did, 2 on errors.
int Grep(BuiltinContext& context, Args argv) {
  GrepOptions options;
  if (const std::optional<std::string> bad = ParseGrep(argv, options)) {
    return Complain(context, "grep", *bad, 2);
  }
  if (!options.expression) {
    return Complain(context, "grep", "no pattern given", 2);
  }
  std::string source = *options.expression;
  if (options.fixed) {
    source.clear();
    for (const char c : *options.expression) {
      if (std::string_view("\\.[]*^$+?(){}|").contains(c)) {
        source += '\\';
      }
      source += c;
    }
    options.flags |= REG_EXTENDED;
  }
  std::optional<Pattern> pattern = Pattern::Compile(source, options.flags);
  if (!pattern) {
    return Complain(context, "grep", "invalid regular expression", 2);
  }
  const bool recursive = options.recursive || options.dereference;
  std::vector<std::string> files = options.files;
  if (files.empty()) {
    files.emplace_back(recursive ? "." : "-");
  }
  const bool named = options.names.value_or(files.size() > 1 || recursive);
  const char afterName = options.nul ? '\0' : ':';
  size_t matches = 0;
  int status = 0;
  bool gone = false;
  std::vector<regmatch_t> groups;
  // Reads one file; false once grep has no more to do (its output gone, or -q answered).
  const auto search = [&](const std::string& file) {
    const std::string shown = file == "-" ? "(standard input)" : file;
    size_t inFile = 0;
    size_t number = 0;
    const int read =
        ForEachInputLine(context, "grep", Args(&file, 1), [&](const std::string& line, bool) {
          ++number;
          if (pattern->Match(line, 0, groups, false) == options.invert) {
            return true;
          }
          ++inFile;
          if (options.quiet || options.filesOnly) {
            return false;
          }
          if (options.count) {
            return true;
          }
          std::string text = named ? shown + afterName : "";
          text += options.numbers ? std::to_string(number) + ":" : "";
          gone = !PrintOut(context, text + line + "\n");
          return !gone;
        });
    status = read != 0 ? 2 : status;
    matches += inFile;
    if (options.filesOnly && inFile > 0 && !options.quiet) {
      gone = !PrintOut(context, shown + (options.nul ? '\0' : '\n'));
    } else if (options.count && !options.quiet) {
      gone = !PrintOut(context, (named ? shown + afterName : "") + std::to_string(inFile) + "\n");
    }
    return !gone && !(options.quiet && matches > 0);
  };
  if (!recursive) {
    for (const std::string& file : files) {
      if (!search(file)) {
        break;
      }
    }
  } else {
    // GNU's grep -r follows the links it is given and no other; -R follows them all.
    TreeWalk walk(context, "grep",
                  options.dereference ? LinkRule::kAlways : LinkRule::kStartPoints);
    const WalkVisitor visitor{
        .visit =
            [&](const WalkEntry& entry) {
              if (entry.info.IsFolder()) {
                return WalkStep::kEnter;
              }
              // Below the operands, links (-r) and pipes are passed over, as GNU's grep does.
              const bool device =
                  entry.info.type == FileType::kPipe || entry.info.type == FileType::kCharDevice;
              if (entry.depth > 0 && ((entry.info.IsLink() && !options.dereference) || device)) {
                return WalkStep::kSkip;
              }
              return search(entry.shown) ? WalkStep::kEnter : WalkStep::kStop;
            },
        .loop =
            [&](const WalkEntry& entry, const WalkEntry&) {
              PrintErr(context, "grep: " + entry.shown + ": warning: recursive directory loop\n");
            },
        .failed =
            [&](const WalkEntry& entry, const Error& error) {
              status = ReportFailure(context, "grep", "", entry.shown.empty() ? "." : entry.shown,
                                     error, 2);
            },
    };
    for (const std::string& file : files) {
      // With no operand, the working folder's names are shown as they are below it.
      const std::string shown = options.files.empty() ? "" : file;
      if (file == "-") {
        (void)search(file);
      } else if (const WalkEnd end = walk.Walk(file, shown, visitor); end != WalkEnd::kDone) {
        status = end == WalkEnd::kBounded ? 2 : status;
        break;
      }
    }
  }
  if (status != 0 && !(options.quiet && matches > 0)) {
    return 2;
  }
  return matches > 0 ? 0 : 1;
}

}  // namespace mfs
