// find over the file tree, for the forms Emacs sends (find-name-dired, find-grep-dired, project.el,
// dired-do-find-regexp): start points, then an expression of -name, -iname, -path, -ipath,
// -type, -prune, -maxdepth, -mindepth, -empty, -true, -false, !, -a, -o, ( ), -print, -print0,
// -newer, -mtime, -mmin, -size, -delete, -ls and -exec COMMAND {} ; or {} + (COMMAND a built-in),
// with -P, -H and -L for the links it
// follows. Names stream out as the walk finds them (builtins/walk.h), which is bounded.
#include <fnmatch.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_info.h"
#include "builtins/walk.h"

namespace mfs {
namespace {

// How many names one -exec ... {} + call is given.
constexpr size_t kExecBatch = 1000;

// A name the walk meets: `shown` as find prints it, `path` for the tree.
using Visit = WalkEntry;

// One node of the expression; Test's answer decides whether the and/or around it goes on.
struct Expr {
  enum class Kind {
    kAnd,
    kOr,
    kNot,
    kName,
    kPath,
    kType,
    kEmpty,
    kConst,
    kPrune,
    kPrint,
    kExec,
    kNewer,    // modified after `since`
    kCompare,  // `measure` of the name against `number` (`comparison`: -1 less, 0 exactly, 1 more)
    kDelete,
  };
  enum class Measure { kDays, kMinutes, kSize };
  Kind kind = Kind::kConst;
  std::vector<std::unique_ptr<Expr>> children;
  std::string pattern;
  bool caseless = false;
  bool value = true;                 // kConst
  char terminator = '\n';            // kPrint
  std::vector<std::string> command;  // kExec, with "{}" where the name goes
  bool batched = false;              // kExec with +
  std::vector<std::string> pending;  // names waiting for a batched call
  int64_t since = 0;                 // kNewer
  Measure measure = Measure::kDays;  // kCompare
  int comparison = 0;
  uint64_t number = 0;
  uint64_t unit = 512;  // kCompare of kSize: the bytes of one unit, rounded up to
};

class Find {
 public:
  explicit Find(BuiltinContext& context) : context_(context) {}

  int Run(Args argv) {
    now_ = static_cast<int64_t>(std::time(nullptr));
    size_t at = 1;
    for (; at < argv.size() && (argv[at] == "-H" || argv[at] == "-L" || argv[at] == "-P"); ++at) {
      links_ = argv[at] == "-H"   ? LinkRule::kStartPoints
               : argv[at] == "-L" ? LinkRule::kAlways
                                  : LinkRule::kNever;
    }
    std::vector<std::string> starts;
    for (; at < argv.size() && !IsExpressionStart(argv[at]); ++at) {
      starts.push_back(argv[at]);
    }
    if (starts.empty()) {
      starts.emplace_back(".");
    }
    words_ = argv.subspan(at);
    std::unique_ptr<Expr> expression;
    if (!words_.empty()) {
      expression = ParseOr();
      if (expression && next_ < words_.size()) {
        Error("paths must precede expression: `" + words_[next_] + "'");
      }
      if (!error_.empty()) {
        return Complain(context_, "find", error_);
      }
    }
    if (!hasAction_) {
      auto print = std::make_unique<Expr>();
      print->kind = Expr::Kind::kPrint;
      if (expression) {
        auto both = std::make_unique<Expr>();
        both->kind = Expr::Kind::kAnd;
        both->children.push_back(std::move(expression));
        both->children.push_back(std::move(print));
        expression = std::move(both);
      } else {
        expression = std::move(print);
      }
    }
    TreeWalk walk(context_, "find", links_, maxDepth_);
    const WalkVisitor visitor{
        .visit = [&](const Visit& visit) { return Visited(*expression, visit); },
        .loop =
            [&](const Visit& visit, const Visit& ancestor) {
              status_ = Complain(context_, "find",
                                 "File system loop detected; '" + visit.shown +
                                     "' is part of the same file system loop as '" +
                                     ancestor.shown + "'.");
            },
        .failed =
            [&](const Visit& visit, const mfs::Error& error) {
              status_ = Complain(context_, "find",
                                 "'" + visit.shown + "': " + std::string(ReasonFor(error)));
            },
        .leave =
            [&](const Visit& visit) {
              if (leftFolders_.erase(visit.path) > 0) {
                (void)Remove(visit);
              }
            },
    };
    for (const std::string& start : starts) {
      if (const WalkEnd end = walk.Walk(start, visitor); end != WalkEnd::kDone) {
        status_ = end == WalkEnd::kBounded ? 1 : status_;
        break;
      }
    }
    Flush(*expression);
    return status_;
  }

 private:
  // A lone "-" is a start point, not an expression.
  static bool IsExpressionStart(const std::string& word) {
    return (word.size() > 1 && word[0] == '-') || word == "!" || word == "(";
  }

  // Keeps the first message only, as the innermost parser knows best what went wrong.
  void Error(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
    }
  }

  // Takes the next word whatever it looks like: in `-name -print` the pattern is "-print".
  std::optional<std::string> Argument(const std::string& option) {
    if (next_ >= words_.size()) {
      Error("missing argument to `" + option + "'");
      return std::nullopt;
    }
    return words_[next_++];
  }

  std::unique_ptr<Expr> Join(Expr::Kind kind, std::unique_ptr<Expr> left,
                             std::unique_ptr<Expr> right) {
    auto node = std::make_unique<Expr>();
    node->kind = kind;
    node->children.push_back(std::move(left));
    node->children.push_back(std::move(right));
    return node;
  }

  // -o binds loosest: `A -o B C` parses as A or (B and C). Chains group to the left. A null result
  // means that error_ is set.
  std::unique_ptr<Expr> ParseOr() {
    auto left = ParseAnd();
    while (left && next_ < words_.size() && (words_[next_] == "-o" || words_[next_] == "-or")) {
      ++next_;
      auto right = ParseAnd();
      if (!right) {
        return nullptr;
      }
      left = Join(Expr::Kind::kOr, std::move(left), std::move(right));
    }
    return left;
  }

  // Two tests side by side are joined as if -a stood between them. The -o or ")" that ends the run
  // is left unread for the caller.
  std::unique_ptr<Expr> ParseAnd() {
    auto left = ParseUnary();
    while (left && next_ < words_.size() && words_[next_] != "-o" && words_[next_] != "-or" &&
           words_[next_] != ")") {
      if (words_[next_] == "-a" || words_[next_] == "-and") {
        ++next_;
      }
      auto right = ParseUnary();
      if (!right) {
        return nullptr;
      }
      left = Join(Expr::Kind::kAnd, std::move(left), std::move(right));
    }
    return left;
  }

  // "!" takes just the next operand: `! -name a -print` is (not name a) and print.
  std::unique_ptr<Expr> ParseUnary() {
    if (next_ >= words_.size()) {
      Error("expected an expression");
      return nullptr;
    }
    const std::string word = words_[next_++];
    if (word == "!" || word == "-not") {
      auto operand = ParseUnary();
      if (!operand) {
        return nullptr;
      }
      auto node = std::make_unique<Expr>();
      node->kind = Expr::Kind::kNot;
      node->children.push_back(std::move(operand));
      return node;
    }
    if (word == "(") {
      auto inner = ParseOr();
      if (inner && (next_ >= words_.size() || words_[next_] != ")")) {
        Error("invalid expression; I was expecting to find a ')' somewhere");
        return nullptr;
      }
      ++next_;
      return inner;
    }
    return ParsePrimary(word);
  }

  std::unique_ptr<Expr> ParsePrimary(const std::string& word) {
    auto node = std::make_unique<Expr>();
    using Kind = Expr::Kind;
    if (word == "-name" || word == "-iname" || word == "-path" || word == "-ipath" ||
        word == "-wholename" || word == "-iwholename") {
      const auto pattern = Argument(word);
      if (!pattern) {
        return nullptr;
      }
      node->kind = word.ends_with("name") && !word.contains("whole") ? Kind::kName : Kind::kPath;
      node->pattern = *pattern;
      node->caseless = word[1] == 'i';
    } else if (word == "-type") {
      const auto type = Argument(word);
      if (!type) {
        return nullptr;
      }
      node->kind = Kind::kType;
      node->pattern = *type;
    } else if (word == "-maxdepth" || word == "-mindepth") {
      const auto number = Argument(word);
      if (!number) {
        return nullptr;
      }
      (word == "-maxdepth" ? maxDepth_ : minDepth_) = std::stoul("0" + *number);
      node->kind = Kind::kConst;
    } else if (word == "-empty") {
      node->kind = Kind::kEmpty;
    } else if (word == "-newer" || word == "-anewer" || word == "-cnewer") {
      const auto file = Argument(word);
      if (!file) {
        return nullptr;
      }
      Result<FileInfo> info = LookUpFollowing(context_.tree, Resolve(context_, *file));
      if (!info) {
        Error("'" + *file + "': " + std::string(ReasonFor(info.error())));
        return nullptr;
      }
      node->kind = Kind::kNewer;
      node->since = info->mtime;
    } else if (word == "-mtime" || word == "-mmin" || word == "-atime" || word == "-amin" ||
               word == "-ctime" || word == "-cmin" || word == "-size") {
      const auto value = Argument(word);
      if (!value || !ParseComparison(word, *value, *node)) {
        return nullptr;
      }
    } else if (word == "-delete") {
      node->kind = Kind::kDelete;
      hasAction_ = true;
    } else if (word == "-true" || word == "-false") {
      node->kind = Kind::kConst;
      node->value = word == "-true";
    } else if (word == "-prune") {
      node->kind = Kind::kPrune;
    } else if (word == "-ls") {
      // As ls -dils shows the name: number, blocks, mode, links, owner, size, time, name.
      node->kind = Kind::kExec;
      node->command = {"ls", "-dils", "{}"};
      hasAction_ = true;
    } else if (word == "-print" || word == "-print0") {
      node->kind = Kind::kPrint;
      node->terminator = word == "-print0" ? '\0' : '\n';
      hasAction_ = true;
    } else if (word == "-exec" || word == "-execdir") {
      node->kind = Kind::kExec;
      for (; next_ < words_.size() && words_[next_] != ";"; ++next_) {
        if (words_[next_] == "+" && !node->command.empty() && node->command.back() == "{}") {
          node->batched = true;
          break;
        }
        node->command.push_back(words_[next_]);
      }
      if (next_ == words_.size() || node->command.empty()) {
        Error("missing argument to `" + word + "'");
        return nullptr;
      }
      ++next_;
      hasAction_ = true;
    } else {
      Error("unknown predicate `" + word + "'");
      return nullptr;
    }
    return node;
  }

  bool Test(Expr& expr, const Visit& visit) {
    using Kind = Expr::Kind;
    switch (expr.kind) {
      case Kind::kAnd:
        return Test(*expr.children[0], visit) && Test(*expr.children[1], visit);
      case Kind::kOr:
        return Test(*expr.children[0], visit) || Test(*expr.children[1], visit);
      case Kind::kNot:
        return !Test(*expr.children[0], visit);
      case Kind::kName: {
        const std::string base = visit.shown.substr(visit.shown.find_last_of('/') + 1);
        return Matches(expr, base.empty() ? visit.shown : base);
      }
      case Kind::kPath:
        return Matches(expr, visit.shown);
      case Kind::kType:
        return expr.pattern == TypeLetter(visit.info);
      case Kind::kNewer:
        return visit.info.mtime > expr.since;
      case Kind::kCompare: {
        const uint64_t value = Measured(expr, visit.info);
        return expr.comparison < 0   ? value < expr.number
               : expr.comparison > 0 ? value > expr.number
                                     : value == expr.number;
      }
      case Kind::kDelete:
        return Delete(visit);
      case Kind::kEmpty:
        return visit.info.IsFolder() ? IsEmptyFolder(visit.path) : visit.info.size == 0;
      case Kind::kConst:
        return expr.value;
      case Kind::kPrune:
        prune_ = true;
        return true;
      case Kind::kPrint:
        stopped_ = stopped_ || !PrintOut(context_, visit.shown + expr.terminator);
        return true;
      case Kind::kExec:
        return Exec(expr, visit);
    }
    return false;
  }

  static std::string TypeLetter(const FileInfo& info) {
    switch (info.type) {
      case FileType::kFolder:
        return "d";
      case FileType::kLink:
        return "l";
      case FileType::kPipe:
        return "p";
      case FileType::kCharDevice:
        return "c";
      case FileType::kRegular:
        break;
    }
    return "f";
  }

  // N, +N or -N after -mtime, -mmin or -size (with a unit letter: c w b k M G).
  bool ParseComparison(const std::string& option, std::string_view text, Expr& node) {
    node.kind = Expr::Kind::kCompare;
    node.measure = option == "-size"         ? Expr::Measure::kSize
                   : option.ends_with("min") ? Expr::Measure::kMinutes
                                             : Expr::Measure::kDays;
    const std::string given(text);
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      node.comparison = text[0] == '+' ? 1 : -1;
      text.remove_prefix(1);
    }
    if (node.measure == Expr::Measure::kSize && !text.empty() &&
        std::isalpha(static_cast<unsigned char>(text.back())) != 0) {
      static constexpr std::pair<char, uint64_t> kUnits[] = {
          {'c', 1},    {'w', 2},           {'b', 512},
          {'k', 1024}, {'M', 1024 * 1024}, {'G', 1024 * 1024 * 1024}};
      const auto* unit = std::ranges::find(kUnits, text.back(), &std::pair<char, uint64_t>::first);
      if (unit == std::end(kUnits)) {
        Error("invalid -size type `" + std::string(1, text.back()) + "'");
        return false;
      }
      node.unit = unit->second;
      text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
      Error("invalid argument `" + given + "' to `" + option + "'");
      return false;
    }
    node.number = std::stoull(std::string(text));
    return true;
  }

  // The name's age in whole days or minutes, or its size in units rounded up, as find counts.
  uint64_t Measured(const Expr& expr, const FileInfo& info) const {
    if (expr.measure == Expr::Measure::kSize) {
      return (info.size + expr.unit - 1) / expr.unit;
    }
    const int64_t age = std::max<int64_t>(0, now_ - info.mtime);
    if (expr.measure == Expr::Measure::kDays) {
      return static_cast<uint64_t>(age / 86400);
    }
    return static_cast<uint64_t>((age + 59) / 60);
  }

  // -delete: the name goes, a folder only once empty (the walk has been below it: -depth).
  bool Delete(const Visit& visit) {
    if (visit.shown == "." || (visit.depth == 0 && visit.path == "/")) {
      return true;
    }
    if (visit.info.IsFolder()) {
      leftFolders_.insert(visit.path);
      return true;
    }
    return Remove(visit);
  }

  bool Remove(const Visit& visit) {
    Status removed = context_.tree.Remove(visit.path, false);
    if (!removed) {
      status_ = Complain(
          context_, "find",
          "cannot delete '" + visit.shown + "': " + std::string(ReasonFor(removed.error())));
      return false;
    }
    return true;
  }

  static bool Matches(const Expr& expr, const std::string& text) {
    return fnmatch(expr.pattern.c_str(), text.c_str(), expr.caseless ? FNM_CASEFOLD : 0) == 0;
  }

  // A folder that can't be listed counts as not empty.
  bool IsEmptyFolder(const std::string& path) {
    Result<std::vector<NamedInfo>> entries = ListFolder(context_.tree, path);
    return entries && entries->empty();
  }

  int RunCommand(std::vector<std::string> argv) {
    const Builtin builtin = FindBuiltin(argv[0]);
    if (builtin == nullptr) {
      status_ = Complain(context_, "find", "'" + argv[0] + "': No such file or directory");
      return 127;
    }
    EmptyReader nothing;
    // The command shares the tree, state and output streams, but gets its own reader in place of
    // find's input.
    BuiltinContext inner{context_.tree, context_.state,
                         CommandIo{nothing, context_.io.out, context_.io.err}, context_.terminal,
                         context_.scripts};
    return builtin(inner, argv);
  }

  // A batched call is true at once, since its command runs later; its failure shows up in find's
  // status instead. An unbatched command's exit status is the test's answer and does not by itself
  // change find's status.
  bool Exec(Expr& expr, const Visit& visit) {
    if (expr.batched) {
      expr.pending.push_back(visit.shown);
      if (expr.pending.size() == kExecBatch) {
        RunBatch(expr);
      }
      return true;
    }
    std::vector<std::string> argv = expr.command;
    for (std::string& word : argv) {
      // Only a word that is exactly "{}" is replaced; "{}.bak" is passed on unchanged.
      if (word == "{}") {
        word = visit.shown;
      }
    }
    return RunCommand(std::move(argv)) == 0;
  }

  void RunBatch(Expr& expr) {
    // Drops the closing "{}", which the parser guarantees for a batched node, and puts the names
    // there: `grep x {} +` with a and b pending runs `grep x a b`. With 2500 names, two calls of
    // 1000 happen during the walk and Flush makes the last one of 500.
    std::vector<std::string> argv(expr.command.begin(), expr.command.end() - 1);
    argv.insert(argv.end(), expr.pending.begin(), expr.pending.end());
    expr.pending.clear();
    if (RunCommand(std::move(argv)) != 0) {
      status_ = 1;
    }
  }

  // The batched -exec calls that still wait for their names.
  void Flush(Expr& expr) {
    for (auto& child : expr.children) {
      Flush(*child);
    }
    if (expr.kind == Expr::Kind::kExec && !expr.pending.empty()) {
      RunBatch(expr);
    }
  }

  WalkStep Visited(Expr& expression, const Visit& visit) {
    prune_ = false;
    if (visit.depth >= minDepth_) {
      (void)Test(expression, visit);
    }
    return stopped_ ? WalkStep::kStop : prune_ ? WalkStep::kSkip : WalkStep::kEnter;
  }

  BuiltinContext& context_;
  Args words_;
  size_t next_ = 0;
  std::string error_;
  bool hasAction_ = false;
  std::set<std::string> leftFolders_;  // for -delete once the walk has left them
  int64_t now_ = 0;
  bool prune_ = false;
  bool stopped_ = false;
  LinkRule links_ = LinkRule::kNever;
  size_t maxDepth_ = kMaxWalkDepth;
  size_t minDepth_ = 0;
  // Failures overwrite it and nothing sets it back to 0, so a later success can't hide an earlier
  // error.
  int status_ = 0;
};

}  // namespace

int FindCommand(BuiltinContext& context, Args argv) {
  return Find(context).Run(argv);
}

}  // namespace mfs
