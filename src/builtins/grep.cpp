// grep, egrep and fgrep over POSIX regular expressions, with the options of GNU grep that people
// and Emacs use: several patterns (-e, -f, lines of one pattern), -E -F -G, -i -v -w -x, -c -l -L
// -q -s -o -m, -n -H -h, -Z/--null, --color, -r/-R with --include, --exclude and --exclude-dir.
// Status 0 when a line was selected, 1 when none was, 2 on errors (unless -q found one).
#include <fnmatch.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"
#include "builtins/lines.h"
#include "builtins/options.h"
#include "builtins/walk.h"

namespace mfs {
namespace {

// Where GNU grep looks for a NUL byte to call a file binary.
constexpr size_t kBinaryProbeBytes = 32 * 1024;

// kBasic compiles with no flag; kExtended and kFixed both compile as extended expressions, kFixed
// after its text has been escaped. The value set by the command's name is a start only: -E, -F and
// -G replace it, and the last one given wins.
enum class Syntax { kBasic, kExtended, kFixed };

// Filled by ParseGrep and completed in RunGrep; Search then keeps a reference to it, so it must
// outlive the search and stay unchanged during it.
struct GrepOptions {
  std::vector<std::string> patterns;
  bool patternGiven = false;  // by -e or -f; else the first operand is the pattern
  Syntax syntax = Syntax::kBasic;
  bool ignoreCase = false;
  bool invert = false;
  bool words = false;
  bool wholeLines = false;
  bool count = false;
  bool filesWith = false;
  bool filesWithout = false;
  bool numbers = false;
  bool quiet = false;
  bool noMessages = false;
  bool onlyMatching = false;
  bool text = false;
  bool nul = false;
  bool recursive = false;    // -r: the links met below the operands are not followed
  bool dereference = false;  // -R: every link is followed
  bool color = false;
  bool help = false;
  std::optional<bool> names;  // -H, -h; else names shown for more than one file or -r
  // Empty means no limit. 0 is a real limit: reading stops at the first line, nothing is selected
  // and the status is 1 unless something failed.
  std::optional<uint64_t> maxCount;
  uint64_t before = 0;  // -B, -C: lines of context before each selected line
  uint64_t after = 0;   // -A, -C: and after it
  // Globs tested against the last part of a path, not the whole of it. An empty include list lets
  // every name through.
  std::vector<std::string> include, exclude, excludeDir;
  std::vector<std::string> files;
};

// Ids for options without a letter. They start at 256 so that none can equal a character such as
// 'e', since letters and these ids share one int in the switch of ParseGrep.
enum LongOnly {
  kColor = 256,
  kInclude,
  kExclude,
  kExcludeDir,
  kHelp,
  kBinaryFiles,
  kLineBuffered,
  kNoIgnoreCase,
};

// Each row gives the letter (0 for none), the long name ("" for none), whether a value follows,
// and the id ParseGrep acts on. Rows may share an id: -y acts as -i, and --silent as --quiet. An
// id that ParseGrep has no case for is accepted and ignored.
constexpr OptionRow kGrepOptions[] = {
    {'e', "regexp", Value::kRequired, 'e'},
    {'f', "file", Value::kRequired, 'f'},
    {'E', "extended-regexp", Value::kNone, 'E'},
    {'F', "fixed-strings", Value::kNone, 'F'},
    {'G', "basic-regexp", Value::kNone, 'G'},
    {'i', "ignore-case", Value::kNone, 'i'},
    {'y', "", Value::kNone, 'i'},
    {0, "no-ignore-case", Value::kNone, kNoIgnoreCase},
    {'v', "invert-match", Value::kNone, 'v'},
    {'w', "word-regexp", Value::kNone, 'w'},
    {'x', "line-regexp", Value::kNone, 'x'},
    {'c', "count", Value::kNone, 'c'},
    {'l', "files-with-matches", Value::kNone, 'l'},
    {'L', "files-without-match", Value::kNone, 'L'},
    {'m', "max-count", Value::kRequired, 'm'},
    {'A', "after-context", Value::kRequired, 'A'},
    {'B', "before-context", Value::kRequired, 'B'},
    {'C', "context", Value::kRequired, 'C'},
    {'n', "line-number", Value::kNone, 'n'},
    {'H', "with-filename", Value::kNone, 'H'},
    {'h', "no-filename", Value::kNone, 'h'},
    {'o', "only-matching", Value::kNone, 'o'},
    {'q', "quiet", Value::kNone, 'q'},
    {0, "silent", Value::kNone, 'q'},
    {'s', "no-messages", Value::kNone, 's'},
    {'a', "text", Value::kNone, 'a'},
    {'I', "", Value::kNone, 'I'},
    {'U', "binary", Value::kNone, 'U'},
    {'Z', "null", Value::kNone, 'Z'},
    {'r', "recursive", Value::kNone, 'r'},
    {'R', "dereference-recursive", Value::kNone, 'R'},
    {0, "color", Value::kOptional, kColor},
    {0, "colour", Value::kOptional, kColor},
    {0, "include", Value::kRequired, kInclude},
    {0, "exclude", Value::kRequired, kExclude},
    {0, "exclude-dir", Value::kRequired, kExcludeDir},
    {0, "binary-files", Value::kRequired, kBinaryFiles},
    {0, "line-buffered", Value::kNone, kLineBuffered},
    {0, "help", Value::kNone, kHelp},
};

constexpr std::string_view kUsage = "Usage: grep [OPTION]... PATTERNS [FILE]...\n";

constexpr std::string_view kHelpText =
    "Search for PATTERNS in each FILE.\n"
    "Example: grep -i 'hello world' menu.h main.c\n"
    "PATTERNS can contain multiple patterns separated by newlines.\n"
    "\n"
    "Pattern selection and interpretation:\n"
    "  -E, --extended-regexp     PATTERNS are extended regular expressions\n"
    "  -F, --fixed-strings       PATTERNS are strings\n"
    "  -G, --basic-regexp        PATTERNS are basic regular expressions\n"
    "  -e, --regexp=PATTERNS     use PATTERNS for matching\n"
    "  -f, --file=FILE           take PATTERNS from FILE\n"
    "  -i, --ignore-case         ignore case distinctions in patterns and data\n"
    "  -w, --word-regexp         match only whole words\n"
    "  -x, --line-regexp         match only whole lines\n"
    "\n"
    "Miscellaneous:\n"
    "  -s, --no-messages         suppress error messages\n"
    "  -v, --invert-match        select non-matching lines\n"
    "\n"
    "Output control:\n"
    "  -m, --max-count=NUM       stop after NUM selected lines\n"
    "  -n, --line-number         print line number with output lines\n"
    "  -H, --with-filename       print file name with output lines\n"
    "  -h, --no-filename         suppress the file name prefix on output\n"
    "  -o, --only-matching       show only nonempty parts of lines that match\n"
    "  -q, --quiet, --silent     suppress all normal output\n"
    "  -r, --recursive           search recursively\n"
    "  -R, --dereference-recursive  likewise\n"
    "      --include=GLOB        search only files that match GLOB\n"
    "      --exclude=GLOB        skip files that match GLOB\n"
    "      --exclude-dir=GLOB    skip directories that match GLOB\n"
    "  -L, --files-without-match  print only names of FILEs with no selected lines\n"
    "  -l, --files-with-matches  print only names of FILEs with selected lines\n"
    "  -c, --count               print only a count of selected lines per FILE\n"
    "  -Z, --null                print 0 byte after FILE name\n"
    "      --color[=WHEN],\n"
    "      --colour[=WHEN]       use markers to highlight the matching strings;\n"
    "                            WHEN is 'always', 'never', or 'auto'\n"
    "\n"
    "When FILE is '-', read standard input.  With no FILE, read '.' if\n"
    "recursive, '-' otherwise.  With fewer than two FILEs, assume -h.\n"
    "Exit status is 0 if any line is selected, 1 otherwise;\n"
    "if any error occurs and -q is not given, the exit status is 2.\n";

// Returns 2, the status for errors, so that a caller can hand the result straight back.
int UsageHint(BuiltinContext& context) {
  PrintErr(context, std::string(kUsage) + "Try 'grep --help' for more information.\n");
  return 2;
}

// The whole of a file of patterns (-f), at most the session's bound on a line; nullopt after
// reporting why it cannot be read.
std::optional<std::string> PatternFile(BuiltinContext& context, const std::string& file) {
  Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
  if (!input) {
    ReportFailure(context, "grep", "", file, input.error(), 2);
    return std::nullopt;
  }
  std::string text;
  std::optional<Error> failure;
  ForEachChunk(
      **input,
      [&](std::string_view chunk) {
        text.append(chunk);
        return text.size() <= context.state.maxLineBytes;
      },
      &failure);
  // The failure is looked at only after the reading ends, so text gathered before an error is
  // thrown away rather than used as half a list of patterns.
  if (failure) {
    ReportFailure(context, "grep", "", file, *failure, 2);
    return std::nullopt;
  }
  return text;
}

// The lines of a pattern text: each is a pattern of its own.
void AddPatterns(std::string_view text, std::vector<std::string>& patterns) {
  // The piece after the last newline is always added, even when empty: "a\nb" gives "a" and "b",
  // "a\n" gives "a" and "", and "" gives one empty pattern, which matches every line. Callers that
  // hold a text with a closing newline must strip it first.
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    patterns.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  patterns.emplace_back(text.substr(start));
}

// Whether --color=WHEN asks for colours here.
std::optional<bool> ColorWanted(BuiltinContext& context, const std::optional<std::string>& when) {
  // A bare --color counts as "auto", so nullopt can only come from a word that was given and is
  // not known.
  const std::string value = when.value_or("auto");
  if (value == "always" || value == "yes" || value == "force") {
    return true;
  }
  if (value == "never" || value == "no" || value == "none") {
    return false;
  }
  if (value == "auto" || value == "tty" || value == "if-tty") {
    return context.io.out.IsTerminal() && Variable(context, "TERM") != "dumb";
  }
  return std::nullopt;
}

// The options and operands; the message and status for a command grep refuses.
std::optional<int> ParseGrep(BuiltinContext& context, std::string_view name, Args argv,
                             GrepOptions& options) {
  // The first word is the command's own name and is not parsed.
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kGrepOptions);
  if (!parsed) {
    Complain(context, name, parsed.error().Message());
    return UsageHint(context);
  }
  // Options act in the order given, so where two set the same field the later one wins: -i
  // --no-ignore-case ends up minding case.
  for (GivenOption& given : parsed->options) {
    // Options that only switch a bool on, as pairs of id and member. One found here is done with;
    // all others go on to the switch below.
    static constexpr std::pair<int, bool GrepOptions::*> kFlags[] = {
        {'i', &GrepOptions::ignoreCase},   {'v', &GrepOptions::invert},
        {'w', &GrepOptions::words},        {'x', &GrepOptions::wholeLines},
        {'c', &GrepOptions::count},        {'l', &GrepOptions::filesWith},
        {'L', &GrepOptions::filesWithout}, {'n', &GrepOptions::numbers},
        {'q', &GrepOptions::quiet},        {'s', &GrepOptions::noMessages},
        {'o', &GrepOptions::onlyMatching}, {'a', &GrepOptions::text},
        {'Z', &GrepOptions::nul},          {'r', &GrepOptions::recursive},
        {'R', &GrepOptions::dereference},  {kHelp, &GrepOptions::help},
    };
    if (const auto* flag =
            std::ranges::find(kFlags, given.id, &std::pair<int, bool GrepOptions::*>::first);
        flag != std::end(kFlags)) {
      options.*(flag->second) = true;
      continue;
    }
    switch (given.id) {
      case 'e':
        AddPatterns(*given.value, options.patterns);
        options.patternGiven = true;
        break;
      case 'f': {
        std::optional<std::string> text = PatternFile(context, *given.value);
        if (!text) {
          return 2;
        }
        // A file of no lines gives no pattern, so that nothing matches.
        if (!text->empty()) {
          // Strips one closing newline, so that "a\nb\n" gives two patterns and not a third, empty
          // one that would match every line. A file holding just "\n" still gives one empty
          // pattern.
          AddPatterns(text->ends_with('\n') ? text->substr(0, text->size() - 1) : *text,
                      options.patterns);
        }
        // Set even when the file held no pattern; otherwise the first operand would be taken for
        // the pattern instead of a file to search.
        options.patternGiven = true;
        break;
      }
      case 'E':
        options.syntax = Syntax::kExtended;
        break;
      case 'F':
        options.syntax = Syntax::kFixed;
        break;
      case 'G':
        options.syntax = Syntax::kBasic;
        break;
      case kNoIgnoreCase:
        options.ignoreCase = false;
        break;
      case 'm': {
        const std::string& text = *given.value;
        if (text.empty() ||
            !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
          return Complain(context, name, "invalid max count", 2);
        }
        // std::stoull throws when a number does not fit in 64 bits. Eighteen digits are at most
        // 10^18 - 1, which fits.
        options.maxCount = std::stoull(text.substr(0, 18));
        break;
      }
      case 'A':
      case 'B':
      // -A sets the lines after, -B the lines before and -C both. As later options win, -C 3 -A 1
      // leaves 3 before and 1 after.
      case 'C': {
        const std::string& text = *given.value;
        // More than 18 digits is refused here, which also keeps std::stoull from throwing on
        // overflow.
        if (text.empty() || text.size() > 18 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
          return Complain(context, name, text + ": invalid context length argument", 2);
        }
        const uint64_t lines = std::stoull(text);
        if (given.id != 'B') {
          options.after = lines;
        }
        if (given.id != 'A') {
          options.before = lines;
        }
        break;
      }
      case 'H':
      case 'h':
        options.names = given.id == 'H';
        break;
      case kColor: {
        const std::optional<bool> wanted = ColorWanted(context, given.value);
        // A missing value is read as "auto" and always gets an answer, so given.value holds a word
        // whenever this branch dereferences it.
        if (!wanted) {
          return Complain(context, name, "invalid argument '" + *given.value + "' for '--color'",
                          2);
        }
        options.color = *wanted;
        break;
      }
      case kInclude:
        options.include.push_back(*given.value);
        break;
      case kExclude:
        options.exclude.push_back(*given.value);
        break;
      case kExcludeDir:
        options.excludeDir.push_back(*given.value);
        break;
      default:  // -I, -U, --binary-files, --line-buffered change nothing here
        break;
    }
  }
  options.files = std::move(parsed->operands);
  // Without -e or -f the first operand is the pattern, and may hold several, one a line. --help
  // needs none, so it must not end in the usage message.
  if (!options.patternGiven && !options.help) {
    if (options.files.empty()) {
      return UsageHint(context);
    }
    // The patterns are copied out of the operand before it is erased; AddPatterns works on a view
    // of that string, so the order matters.
    AddPatterns(options.files.front(), options.patterns);
    options.files.erase(options.files.begin());
  }
  return std::nullopt;
}

// With no fnmatch flags, '*' and '?' also match a leading dot and a slash, so "*.c" takes ".x.c".
// An empty list matches nothing.
bool Matches(const std::vector<std::string>& globs, const std::string& name) {
  return std::ranges::any_of(
      globs, [&](const std::string& glob) { return fnmatch(glob.c_str(), name.c_str(), 0) == 0; });
}

// The search for a slash starts one before the last character, so that a closing slash does not
// yield an empty name: "a/b" gives "b" and "a/b/" gives "b/". A path without an earlier slash is
// returned whole.
std::string LastName(const std::string& path) {
  const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether --include and --exclude let grep read the file of that name.
bool Searched(const GrepOptions& options, const std::string& file) {
  const std::string last = LastName(file);
  // Exclusion is tested first, so a name that both lists match is left out.
  if (Matches(options.exclude, last)) {
    return false;
  }
  return options.include.empty() || Matches(options.include, last);
}

// The escape sequences of --color, from GREP_COLORS over GNU grep's defaults.
struct Colors {
  std::string match = "01;31";
  std::string fileName = "35";
  std::string lineNumber = "32";
  std::string separator = "36";
  bool eraseLine = true;  // "\33[K" after each sequence; "ne" turns it off

  // Reads items parted by colons, later ones overriding earlier ones and unknown keys being
  // skipped. "mt=01;32:ne" sets match to "01;32" and turns eraseLine off, leaving the other
  // defaults alone. A key with nothing after '=' gets an empty code, which Paint takes as no
  // colour.
  static Colors FromVariable(std::string_view value) {
    Colors colors;
    while (!value.empty()) {
      const size_t colon = value.find(':');
      const std::string_view item = value.substr(0, colon);
      // item still views the underlying characters, so moving value on to the rest does not
      // disturb it.
      value = colon == std::string_view::npos ? "" : value.substr(colon + 1);
      const size_t equals = item.find('=');
      const std::string_view key = item.substr(0, equals);
      const std::string code(equals == std::string_view::npos ? "" : item.substr(equals + 1));
      if (key == "ne") {
        colors.eraseLine = false;
      } else if (key == "mt" || key == "ms") {
        colors.match = code;
      } else if (key == "fn") {
        colors.fileName = code;
      } else if (key == "ln") {
        colors.lineNumber = code;
      } else if (key == "se") {
        colors.separator = code;
      }
    }
    return colors;
  }

  // Wraps the text in the sequence that sets the colour and the one that resets it. With code "35"
  // and eraseLine on, "a" becomes "\33[35m\33[Ka\33[m\33[K". An empty code returns the text bare.
  std::string Paint(const std::string& code, std::string_view text) const {
    if (code.empty()) {
      return std::string(text);
    }
    const std::string erase = eraseLine ? "\33[K" : "";
    return "\33[" + code + "m" + erase + std::string(text) + "\33[m" + erase;
  }
};

// Finds where the patterns match in a line, as grep's -w and -x want it.
class Matcher {
 public:
  // Compiles every pattern before any file is read, and the first bad one fails the whole command.
  // With no patterns at all the result is valid and finds nothing.
  static Result<Matcher> Make(const GrepOptions& options) {
    Matcher matcher;
    matcher.words_ = options.words;
    matcher.wholeLines_ = options.wholeLines;
    // kFixed takes REG_EXTENDED as well: Escaped puts a backslash before '(' or '{', which makes
    // them literal in an extended expression but gives them a special meaning in a basic one.
    const int flags = (options.syntax == Syntax::kBasic ? 0 : REG_EXTENDED) |
                      (options.ignoreCase ? REG_ICASE : 0);
    for (const std::string& text : options.patterns) {
      Result<Pattern> pattern =
          Pattern::Compile(options.syntax == Syntax::kFixed ? Escaped(text) : text, flags);
      if (!pattern) {
        return Fail(pattern.error());
      }
      matcher.patterns_.push_back(std::move(*pattern));
    }
    return matcher;
  }

  // The first match at or after `from`: its start and end; nullopt for none.
  std::optional<std::pair<size_t, size_t>> Find(const std::string& line, size_t from) const {
    // Each pattern is asked for its own first match; the one that starts earliest wins, and of
    // equal starts the longest. For "ab" and "abc" on "xabc" the matches are 1 to 3 and 1 to 4, so
    // the second is returned. Print relies on this to mark the longest stretch.
    std::optional<std::pair<size_t, size_t>> best;
    for (const Pattern& pattern : patterns_) {
      const std::optional<std::pair<size_t, size_t>> found = FindOne(pattern, line, from);
      if (found && (!best || found->first < best->first ||
                    (found->first == best->first && found->second > best->second))) {
        best = found;
      }
    }
    return best;
  }

 private:
  // Puts a backslash before each character that an extended expression treats as special, so "a.b"
  // becomes "a\.b" and matches only itself.
  static std::string Escaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
      if (std::string_view("\\.[]*^$+?(){}|").contains(c)) {
        escaped += '\\';
      }
      escaped += c;
    }
    return escaped;
  }

  // The cast is needed because std::isalnum is undefined for a negative char other than EOF, which
  // bytes above 127 can be. Text is judged byte by byte.
  static bool WordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  }

  // Checks a match that was already found against -x or -w; -x decides alone when both are given.
  // With -w, "foo" at 0 to 3 of "foobar" is refused because line[3] is 'b'. The ends of the line
  // count as word boundaries.
  bool Fits(const std::string& line, size_t start, size_t end) const {
    if (wholeLines_) {
      return start == 0 && end == line.size();
    }
    if (words_) {
      return (start == 0 || !WordCharacter(line[start - 1])) &&
             (end == line.size() || !WordCharacter(line[end]));
    }
    return true;
  }

  // Retries after a match that Fits refuses, starting one past where it began. With -w and "foo"
  // on "xfoo foo", the match at 1 has 'x' before it, so the search resumes at 2 and finds the one
  // from 5 to 8.
  std::optional<std::pair<size_t, size_t>> FindOne(const Pattern& pattern, const std::string& line,
                                                   size_t from) const {
    // The bound includes line.size(), so that an empty match can be found at the end of a line and
    // in an empty line. A start beyond that finds nothing.
    for (size_t at = from; at <= line.size(); ++at) {
      if (!pattern.Match(line, at, groups_, at > 0)) {
        return std::nullopt;
      }
      // The offsets in groups_ count from `at`, so `at` is added back to get places in the line.
      const size_t start = at + static_cast<size_t>(groups_[0].rm_so);
      const size_t end = at + static_cast<size_t>(groups_[0].rm_eo);
      if (Fits(line, start, end)) {
        return std::pair{start, end};
      }
      // POSIX matching yields the leftmost and then the longest match. If that one does not span
      // the line none does, and any later one would start past 0.
      if (wholeLines_) {
        return std::nullopt;
      }
      // The loop's ++at then moves one past the refused start, so every round advances and the
      // loop ends.
      at = start;
    }
    return std::nullopt;
  }

  std::vector<Pattern> patterns_;
  bool words_ = false;
  bool wholeLines_ = false;
  // Room for the offsets of one match, kept between calls and mutable because Find is const. Each
  // FindOne overwrites it, so one Matcher must not be used by two searches at the same time.
  mutable std::vector<regmatch_t> groups_;
};

// Reports success for everything it is given, so that the code writing messages carries on as if
// they had been printed.
class DroppedOutput : public Output {
 public:
  Status Write(std::string_view) override { return {}; }
};

// One object serves all files of a command: matched_, failed_, gone_ and printedAny_ add up across
// them, while lastPrinted_, afterLeft_ and before_ start afresh in File. The context, options and
// matcher are held by reference and must outlive it.
class Search {
 public:
  Search(BuiltinContext& context, std::string_view name, const GrepOptions& options,
         const Matcher& matcher)
      : context_(context), name_(name), options_(options), matcher_(matcher) {
    // colors_ stays empty without --color, and the printing methods test it to choose plain text.
    if (options.color) {
      colors_ = Colors::FromVariable(Variable(context, "GREP_COLORS"));
    }
  }

  // Searches the files; false once the output is gone or -q has its answer.
  bool File(const std::string& file, bool named) {
    const std::string shown = file == "-" ? "(standard input)" : file;
    uint64_t selected = 0;
    uint64_t number = 0;
    uint64_t offset = 0;
    bool binary = false;
    bool binaryMatched = false;
    // Empty means that Prefix leaves the name out.
    const std::string prefixName = named ? shown : "";
    // Line numbers start over with each file, so the state of the context does too. printedAny_ is
    // kept on purpose: with lastPrinted_ at 0 it tells Separate that the earlier output came from
    // another file.
    lastPrinted_ = 0;
    afterLeft_ = 0;
    before_.clear();
    const int read = ForEachInputLine(
        context_, name_, Args(&file, 1),
        [&](const std::string& line, bool) {
          ++number;
          // offset is where this line starts, so a line that begins inside the probed stretch is
          // tested whole, even where it runs past it. Lines ahead of the first NUL byte have been
          // printed as text by then.
          if (!options_.text && offset < kBinaryProbeBytes && line.contains('\0')) {
            binary = true;
          }
          offset += line.size() + 1;
          // Once the limit is reached, reading goes on only while context is owed. With -m 1 -A 2
          // the two lines after the selected one are printed, as context even if they match, and
          // the next line ends the file.
          const bool atMost = options_.maxCount && selected >= *options_.maxCount;
          if (atMost && afterLeft_ == 0) {
            return false;
          }
          // A line is not selected when a match and -v are both present or both absent.
          if (atMost || matcher_.Find(line, 0).has_value() == options_.invert) {
            return Context(line, prefixName, number);
          }
          ++selected;
          ++matched_;
          // One selected line settles the answer for these options, so the rest of the file is not
          // read. This comes before the test for -c, so -c together with -l never counts past 1.
          if (options_.quiet || options_.filesWith || options_.filesWithout) {
            return false;
          }
          if (options_.count) {
            return true;
          }
          // Lines of a binary file are not printed: the first one selected ends the reading, and a
          // single message follows below.
          if (binary) {
            binaryMatched = true;
            return false;
          }
          return Selected(line, prefixName, number);
        },
        2);
    if (read != 0) {
      failed_ = true;
    }
    // Both cases end the whole search, not just this file, as callers stop on false.
    if (gone_ || (options_.quiet && matched_ > 0)) {
      return false;
    }
    if (options_.quiet) {
      return true;
    }
    const std::string nameEnd = options_.nul ? std::string(1, '\0') : "\n";
    if (options_.count) {
      const std::string prefix = named ? Name(shown) + Separator() : "";
      Write(prefix + std::to_string(selected) + "\n");
    }
    // -L also asks for a clean read, since a file that could not be read is not known to lack a
    // match.
    if ((options_.filesWith && selected > 0) ||
        (options_.filesWithout && selected == 0 && read == 0)) {
      Write(Name(shown) + nameEnd);
    }
    if (binaryMatched && !options_.count) {
      PrintErr(context_, std::string(name_) + ": " + shown + ": binary file matches\n");
    }
    return !gone_;
  }

  uint64_t Matched() const { return matched_; }
  bool Failed() const { return failed_; }
  // A name the walk could not go through ("" when the walk's own message told already).
  void Failure(const std::string& shown, const Error& error) {
    failed_ = true;
    if (!shown.empty()) {
      (void)ReportFailure(context_, name_, "", shown, error, 2);
    }
  }

 private:
  std::string Name(const std::string& shown) const {
    return colors_ ? colors_->Paint(colors_->fileName, shown) : shown;
  }
  // Stands between name and count for -c. With -Z the NUL byte takes the place of the colon.
  std::string Separator() const {
    if (options_.nul) {
      return std::string(1, '\0');
    }
    return colors_ ? colors_->Paint(colors_->separator, ":") : ":";
  }
  // `mark` is ':' for a selected line, '-' for a line of context.
  std::string Prefix(const std::string& shown, uint64_t number, char mark = ':') const {
    const std::string separator(1, mark);
    std::string prefix;
    if (!shown.empty()) {
      prefix += Name(shown) + (options_.nul ? std::string(1, '\0')
                               : colors_    ? colors_->Paint(colors_->separator, separator)
                                            : separator);
    }
    if (options_.numbers) {
      const std::string figure = std::to_string(number);
      prefix += (colors_ ? colors_->Paint(colors_->lineNumber, figure) : figure) +
                (colors_ ? colors_->Paint(colors_->separator, separator) : separator);
    }
    return prefix;
  }

  // False for the options that print no whole lines. No context is then kept or owed, so
  // afterLeft_ stays 0 and -m stops at the line after the last selected one.
  bool Contexts() const {
    return (options_.before > 0 || options_.after > 0) && !options_.onlyMatching &&
           !options_.count && !options_.quiet && !options_.filesWith && !options_.filesWithout;
  }

  // "--" between groups of lines that do not follow one another, in a file or across files.
  bool Separate(uint64_t first) {
    if (Contexts() && printedAny_ && (lastPrinted_ == 0 || first > lastPrinted_ + 1)) {
      return Write((colors_ ? colors_->Paint(colors_->separator, "--") : "--") + "\n");
    }
    return true;
  }

  bool Selected(const std::string& line, const std::string& shown, uint64_t number) {
    if (Contexts()) {
      // The group starts at the oldest line kept for -B, or at the selected line itself when none
      // is kept.
      if (!Separate(before_.empty() ? number : before_.front().first)) {
        return false;
      }
      for (const auto& [earlier, text] : before_) {
        if (!Write(Prefix(shown, earlier, '-') + text + "\n")) {
          return false;
        }
      }
      // Cleared once printed, so that the next selected line does not repeat them.
      before_.clear();
      afterLeft_ = options_.after;
    }
    lastPrinted_ = number;
    printedAny_ = true;
    return Print(line, shown, number);
  }

  // A line that is not selected: context after a selected line, or kept for one to come.
  bool Context(const std::string& line, const std::string& shown, uint64_t number) {
    if (!Contexts()) {
      return true;
    }
    // Context still owed to the last selected line comes first. A line printed here is not kept
    // for -B as well, so it cannot appear twice.
    if (afterLeft_ > 0) {
      --afterLeft_;
      lastPrinted_ = number;
      return Write(Prefix(shown, number, '-') + line + "\n");
    }
    if (options_.before > 0) {
      before_.emplace_back(number, line);
      if (before_.size() > options_.before) {
        before_.pop_front();
      }
    }
    return true;
  }

  bool Print(const std::string& line, const std::string& shown, uint64_t number) {
    const std::string prefix = Prefix(shown, number);
    if (options_.onlyMatching) {
      // With -v the selected lines hold no match, so there is no part to show; they still count
      // towards the status.
      if (options_.invert) {
        return true;
      }
      std::string text;
      // The next search starts at the end of the match, or one further on when the match is empty,
      // or it would find the same one forever. For b* on "abb": empty at 0, then 1 to 3 is printed
      // as "bb", then empty at 3 ends the loop.
      for (auto match = matcher_.Find(line, 0); match;
           match = matcher_.Find(line, std::max(match->second, match->first + 1))) {
        if (match->second > match->first) {
          const std::string_view part(line.data() + match->first, match->second - match->first);
          text +=
              prefix + (colors_ ? colors_->Paint(colors_->match, part) : std::string(part)) + "\n";
        }
        if (match->first >= line.size()) {
          break;
        }
      }
      return Write(text);
    }
    // Lines selected by -v have no match to paint; their prefix may still be coloured.
    if (!colors_ || options_.invert) {
      return Write(prefix + line + "\n");
    }
    std::string text = prefix;
    // Everything before `at` has been copied to text already. For b* on "abb" the empty match at 0
    // copies "a" and moves to 1, then "bb" is painted and `at` becomes 3.
    size_t at = 0;
    for (auto match = matcher_.Find(line, 0); match && at < line.size();
         match = matcher_.Find(line, at)) {
      if (match->second == match->first) {
        // An empty match paints nothing; the search goes on past it.
        text.append(line, at, match->first + 1 - at);
        at = match->first + 1;
        continue;
      }
      text.append(line, at, match->first - at);
      text += colors_->Paint(colors_->match, std::string_view(line).substr(
                                                 match->first, match->second - match->first));
      at = match->second;
    }
    // The rest after the last match. The test is needed because an empty match at the end of the
    // line leaves `at` one past its size, where append would throw.
    if (at < line.size()) {
      text.append(line, at);
    }
    return Write(text + "\n");
  }

  // The first failed write is remembered in gone_, and nothing is written after it. The false
  // travels back through File and ends the search.
  bool Write(const std::string& text) {
    gone_ = gone_ || !PrintOut(context_, text);
    return !gone_;
  }

  BuiltinContext& context_;
  std::string_view name_;
  const GrepOptions& options_;
  const Matcher& matcher_;
  std::optional<Colors> colors_;
  uint64_t matched_ = 0;
  // Context: the last line printed in this file (0 for none), whether any line was printed in
  // any file, how many lines of context are still to follow, the lines kept for -B.
  uint64_t lastPrinted_ = 0;
  bool printedAny_ = false;
  uint64_t afterLeft_ = 0;
  std::deque<std::pair<uint64_t, std::string>> before_;
  bool failed_ = false;
  bool gone_ = false;
};

// grep -r and -R: the files below the operands (the working folder without one), as the walk
// meets them. GNU's grep -r follows the links it is given and no other, -R every link; below
// the operands it passes over the names --exclude, --include and --exclude-dir leave out, and
// pipes. Names are shown unless the one operand is a file.
void SearchBelow(BuiltinContext& context, const GrepOptions& options, Search& search) {
  TreeWalk walk(context, "grep", options.dereference ? LinkRule::kAlways : LinkRule::kStartPoints);
  const auto named = [&](const WalkEntry& entry) {
    return options.names.value_or(options.files.size() > 1 || entry.depth > 0);
  };
  const WalkVisitor visitor{
      .visit =
          [&](const WalkEntry& entry) {
            // The operands themselves are searched whatever their names: the globs are applied
            // only to what lies below them.
            if (entry.depth == 0) {
              return entry.info.IsFolder() || search.File(entry.shown, named(entry))
                         ? WalkStep::kEnter
                         : WalkStep::kStop;
            }
            const std::string last = LastName(entry.shown);
            if (entry.info.IsFolder()) {
              return Matches(options.excludeDir, last) ? WalkStep::kSkip : WalkStep::kEnter;
            }
            // Links are passed over unless -R was given. A pipe could keep grep waiting for a
            // writer, and a character device may have no end.
            const bool passed = (entry.info.IsLink() && !options.dereference) ||
                                entry.info.type == FileType::kPipe ||
                                entry.info.type == FileType::kCharDevice ||
                                !Searched(options, last);
            // A file passed over does not stop the walk; only a false from File does.
            return passed || search.File(entry.shown, named(entry)) ? WalkStep::kEnter
                                                                    : WalkStep::kStop;
          },
      .loop =
          [&](const WalkEntry& entry, const WalkEntry&) {
            PrintErr(context, "grep: " + entry.shown + ": warning: recursive directory loop\n");
          },
      .failed =
          [&](const WalkEntry& entry, const Error& error) {
            // The working folder is walked with an empty shown name, which Failure would take to
            // mean that the message was already given, so "." stands in for it.
            search.Failure(entry.shown.empty() ? "." : entry.shown, error);
          },
  };
  const std::vector<std::string> operands =
      options.files.empty() ? std::vector<std::string>{"."} : options.files;
  for (const std::string& operand : operands) {
    // With no operand, the working folder's names are shown as they are below it.
    const std::string shown = options.files.empty() ? "" : operand;
    if (operand == "-") {
      if (!search.File(operand, named(WalkEntry{}))) {
        break;
      }
    } else if (const WalkEnd end = walk.Walk(operand, shown, visitor); end != WalkEnd::kDone) {
      // The empty name makes Failure record the status 2 without printing a second message.
      if (end == WalkEnd::kBounded) {
        search.Failure("", Error("the walk was bounded"));
      }
      // Any end other than kDone also drops the operands still to come.
      break;
    }
  }
}

// Runs grep as `name` with the syntax that egrep and fgrep stand for.
int RunGrep(BuiltinContext& context, Args argv, Syntax syntax) {
  // egrep and fgrep are grep by another name, and speak as grep.
  constexpr std::string_view name = "grep";
  GrepOptions options;
  options.syntax = syntax;
  // Refusals from here are written through the caller's context, so -s does not silence a bad
  // option or pattern file.
  if (const std::optional<int> refused = ParseGrep(context, name, argv, options)) {
    return *refused;
  }
  if (options.help) {
    return PrintOut(context, std::string(kUsage) + std::string(kHelpText)) ? 0 : 2;
  }
  Result<Matcher> matcher = Matcher::Make(options);
  if (!matcher) {
    return Complain(context, name, matcher.error().Message(), 2);
  }
  // -R alone must also choose the walk below; options.dereference then only decides about links.
  options.recursive = options.recursive || options.dereference;
  // -s: failures to read stay in the status only.
  DroppedOutput dropped;
  // The same context with another error stream. dropped is declared first because this context
  // refers to it.
  BuiltinContext quiet{
      context.tree, context.state,
      CommandIo{context.io.in, context.io.out, options.noMessages ? dropped : context.io.err},
      context.terminal, context.scripts};
  Search search(quiet, name, options, *matcher);
  if (options.recursive) {
    SearchBelow(quiet, options, search);
  } else {
    std::vector<std::string> files;
    for (const std::string& file : options.files) {
      if (Searched(options, file)) {
        files.push_back(file);
      }
    }
    // Standard input is read only when no operand was given. If --exclude or --include left out
    // every one, nothing is read and the status is 1.
    if (files.empty() && options.files.empty()) {
      files.emplace_back("-");
    }
    // Counts the operands as given, not those left after the globs, so that a file left out does
    // not change how the others are shown.
    const bool named = options.names.value_or(options.files.size() > 1);
    for (const std::string& file : files) {
      if (!search.File(file, named)) {
        break;
      }
    }
  }
  // With -q a selected line outweighs an earlier failure and gives 0; otherwise any failure gives
  // 2, even when lines were selected.
  if (search.Failed() && !(options.quiet && search.Matched() > 0)) {
    return 2;
  }
  return search.Matched() > 0 ? 0 : 1;
}

}  // namespace

// The syntax passed here is the default of this name; options in argv can still replace it, as for
// the two commands below.
int Grep(BuiltinContext& context, Args argv) {
  return RunGrep(context, argv, Syntax::kBasic);
}

int Egrep(BuiltinContext& context, Args argv) {
  return RunGrep(context, argv, Syntax::kExtended);
}

int Fgrep(BuiltinContext& context, Args argv) {
  return RunGrep(context, argv, Syntax::kFixed);
}

}  // namespace mfs
