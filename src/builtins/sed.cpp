// sed: a script of commands run over every line, as GNU sed runs it: addresses (N, $, /RE/,
// \cREc, FIRST~STEP, ranges ADDR,ADDR and ADDR,+N, 0,/RE/, !), the commands s (with g, p, N and
// i flags), y, p, P, d, D, n, N, g, G, h, H, x, =, a, i, c, q, Q, b, t, T, labels and { },
// with -n, -e, -f, -E/-r, -s and -i[SUFFIX] (each file edited in place, saved whole so that a
// failure leaves the old file).
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/file_output.h"
#include "builtins/lines.h"
#include "builtins/options.h"

namespace mfs {
namespace {

struct Address {
  enum class Kind { kNone, kLine, kLast, kRegex, kStep, kZero };
  Kind kind = Kind::kNone;
  uint64_t line = 0;
  uint64_t step = 0;
  int regex = -1;  // index into the script's expressions; -2: the last one used
};

struct Command {
  Address first;
  Address second;
  enum class Range { kNone, kAddress, kPlus, kMultiple } range = Range::kNone;
  uint64_t count = 0;  // for kPlus and kMultiple
  bool negate = false;
  char name = 0;
  // s
  int regex = -1;
  std::string replacement;
  bool global = false;
  uint64_t occurrence = 1;
  bool print = false;
  // y
  std::array<unsigned char, 256> map{};
  // a, i, c: the text; b, t, T, ':': the label
  std::string text;
  size_t jump = 0;  // b, t, T: the command to go on at; {: the one after its }
  int exitCode = 0;
  // The range's state while the lines go by.
  bool active = false;
  uint64_t end = 0;
};

struct Script {
  std::vector<Command> commands;
  std::vector<Pattern> patterns;
};

// Parses a script; the message as GNU sed words it ("-e expression #1, char 3: ...").
class Parser {
 public:
  Parser(std::string text, bool extended) : text_(std::move(text)), extended_(extended) {}

  // The exit status for the script Parse refused.
  int FailureStatus() const { return failureStatus_; }

  Result<Script> Parse() {
    std::vector<size_t> blocks;
    while (true) {
      SkipSpaceAndSeparators();
      if (at_ >= text_.size()) {
        break;
      }
      if (Peek() == '#') {
        SkipLine();
        continue;
      }
      Command command;
      if (!ParseAddresses(command)) {
        return mfs::Fail(Error(error_));
      }
      SkipBlanks();
      if (at_ < text_.size() && Peek() == '!') {
        command.negate = true;
        ++at_;
        SkipBlanks();
      }
      if (at_ >= text_.size()) {
        return Failure("missing command");
      }
      command.name = text_[at_++];
      if (command.name == '}') {
        if (blocks.empty()) {
          return Failure("unexpected `}'");
        }
        script_.commands[blocks.back()].jump = script_.commands.size() + 1;
        blocks.pop_back();
        script_.commands.push_back(std::move(command));
        continue;
      }
      if (command.name == '{') {
        blocks.push_back(script_.commands.size());
      } else if (!ParseArguments(command)) {
        return mfs::Fail(Error(error_));
      }
      script_.commands.push_back(std::move(command));
    }
    if (!blocks.empty()) {
      return Failure("unmatched `{'", 0);
    }
    for (Command& command : script_.commands) {
      if (command.name == 'b' || command.name == 't' || command.name == 'T') {
        command.jump = script_.commands.size();
        if (command.text.empty()) {
          continue;
        }
        const auto label = std::ranges::find_if(script_.commands, [&](const Command& other) {
          return other.name == ':' && other.text == command.text;
        });
        if (label == script_.commands.end()) {
          // Found only once the whole script is read: GNU sed's status 4.
          failureStatus_ = 4;
          return mfs::Fail(Error("can't find label for jump to `" + command.text + "'"));
        }
        command.jump = static_cast<size_t>(label - script_.commands.begin());
      }
    }
    return std::move(script_);
  }

 private:
  char Peek() const { return text_[at_]; }

  Result<Script> Failure(const std::string& message, std::optional<size_t> where = std::nullopt) {
    Refuse(message, where);
    return mfs::Fail(Error(error_));
  }

  bool Refuse(const std::string& message, std::optional<size_t> where = std::nullopt) {
    if (error_.empty()) {
      error_ = "-e expression #1, char " + std::to_string(where.value_or(at_)) + ": " + message;
    }
    return false;
  }

  void SkipBlanks() {
    while (at_ < text_.size() && (Peek() == ' ' || Peek() == '\t')) {
      ++at_;
    }
  }
  void SkipSpaceAndSeparators() {
    while (at_ < text_.size() &&
           (std::isspace(static_cast<unsigned char>(Peek())) != 0 || Peek() == ';')) {
      ++at_;
    }
  }
  void SkipLine() {
    while (at_ < text_.size() && Peek() != '\n') {
      ++at_;
    }
  }

  std::optional<uint64_t> Number() {
    const size_t from = at_;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(Peek())) != 0) {
      ++at_;
    }
    if (at_ == from || at_ - from > 18) {
      return std::nullopt;
    }
    return std::stoull(text_.substr(from, at_ - from));
  }

  // The text up to an unescaped `delimiter`; "\delimiter" stands for the delimiter itself, "\n"
  // for a line feed; other escapes stay for the expression or replacement.
  std::optional<std::string> Delimited(char delimiter, bool regex) {
    std::string field;
    bool inClass = false;
    for (; at_ < text_.size(); ++at_) {
      const char c = Peek();
      if (regex && c == '[' && !inClass) {
        inClass = true;
        field += c;
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '^') {
          field += text_[++at_];
        }
        if (at_ + 1 < text_.size() && text_[at_ + 1] == ']') {
          field += text_[++at_];
        }
        continue;
      }
      if (inClass) {
        inClass = c != ']';
        field += c;
        continue;
      }
      if (c == '\\' && at_ + 1 < text_.size()) {
        const char next = text_[++at_];
        if (next == delimiter) {
          field += delimiter;
        } else if (next == 'n') {
          field += regex ? std::string(1, '\n') : std::string("\\n");
        } else if (next == 't' && regex) {
          field += '\t';
        } else {
          field += '\\';
          field += next;
        }
      } else if (c == delimiter) {
        ++at_;
        return field;
      } else {
        field += c;
      }
    }
    return std::nullopt;
  }

  int AddPattern(const std::string& expression, bool caseless) {
    if (expression.empty()) {
      return -2;  // the last expression used
    }
    Result<Pattern> pattern =
        Pattern::Compile(expression, (extended_ ? REG_EXTENDED : 0) | (caseless ? REG_ICASE : 0));
    if (!pattern) {
      Refuse(pattern.error().Message());
      return -3;
    }
    script_.patterns.push_back(std::move(*pattern));
    return static_cast<int>(script_.patterns.size() - 1);
  }

  bool ParseAddress(Address& address) {
    if (at_ >= text_.size()) {
      return true;
    }
    const char c = Peek();
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      address.line = *Number();
      address.kind = address.line == 0 ? Address::Kind::kZero : Address::Kind::kLine;
      if (at_ < text_.size() && Peek() == '~') {
        ++at_;
        address.step = Number().value_or(0);
        address.kind = Address::Kind::kStep;
      }
      return true;
    }
    if (c == '$') {
      ++at_;
      address.kind = Address::Kind::kLast;
      return true;
    }
    if (c == '/' || c == '\\') {
      char delimiter = '/';
      if (c == '\\') {
        ++at_;
        if (at_ >= text_.size()) {
          return Refuse("unexpected `,'");
        }
        delimiter = Peek();
      }
      ++at_;
      const std::optional<std::string> expression = Delimited(delimiter, true);
      if (!expression) {
        return Refuse("unterminated address regex");
      }
      bool caseless = false;
      while (at_ < text_.size() && (Peek() == 'I' || Peek() == 'M')) {
        caseless = caseless || Peek() == 'I';
        ++at_;
      }
      address.kind = Address::Kind::kRegex;
      address.regex = AddPattern(*expression, caseless);
      return address.regex != -3;
    }
    return true;
  }

  bool ParseAddresses(Command& command) {
    if (!ParseAddress(command.first)) {
      return false;
    }
    if (command.first.kind == Address::Kind::kNone || at_ >= text_.size() || Peek() != ',') {
      if (command.first.kind == Address::Kind::kZero) {
        return Refuse("invalid usage of line address 0", at_ + 1);
      }
      return true;
    }
    ++at_;
    SkipBlanks();
    if (at_ < text_.size() && (Peek() == '+' || Peek() == '~')) {
      command.range = Peek() == '+' ? Command::Range::kPlus : Command::Range::kMultiple;
      ++at_;
      const std::optional<uint64_t> count = Number();
      if (!count) {
        return Refuse("expected newer version of sed");
      }
      command.count = *count;
      return true;
    }
    command.range = Command::Range::kAddress;
    if (!ParseAddress(command.second) || command.second.kind == Address::Kind::kNone) {
      return error_.empty() ? Refuse("unexpected `,'") : false;
    }
    if (command.first.kind == Address::Kind::kZero &&
        command.second.kind != Address::Kind::kRegex) {
      return Refuse("invalid usage of line address 0");
    }
    return true;
  }

  // The text of a, i and c: the rest of the line ("a text"), or the lines after "a\" joined
  // while each ends in a backslash.
  std::string TextArgument() {
    SkipBlanks();
    if (at_ < text_.size() && Peek() == '\\') {
      ++at_;
      if (at_ < text_.size() && Peek() == '\n') {
        ++at_;
      }
    }
    std::string text;
    for (; at_ < text_.size() && Peek() != '\n'; ++at_) {
      if (Peek() == '\\' && at_ + 1 < text_.size()) {
        text += text_[++at_];
      } else {
        text += Peek();
      }
    }
    return text;
  }

  std::string Label() {
    SkipBlanks();
    std::string label;
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(Peek())) == 0 &&
           Peek() != ';') {
      label += text_[at_++];
    }
    while (!label.empty() && std::isspace(static_cast<unsigned char>(label.back())) != 0) {
      label.pop_back();
    }
    return label;
  }

  // After a command: blanks, then its end (a line end, ';', '}', '#' or the script's end).
  bool CommandEnds() {
    SkipBlanks();
    if (at_ >= text_.size() || Peek() == '\n' || Peek() == ';' || Peek() == '}' || Peek() == '#') {
      return true;
    }
    return Refuse("extra characters after command", at_ + 1);
  }

  bool ParseSubstitution(Command& command) {
    if (at_ >= text_.size()) {
      return Refuse("unterminated `s' command");
    }
    const char delimiter = text_[at_++];
    const std::optional<std::string> expression = Delimited(delimiter, true);
    const std::optional<std::string> replacement =
        expression ? Delimited(delimiter, false) : std::nullopt;
    if (!replacement) {
      return Refuse("unterminated `s' command");
    }
    command.replacement = *replacement;
    bool caseless = false;
    bool counted = false;
    for (; at_ < text_.size(); ++at_) {
      const char flag = Peek();
      if (flag == 'g') {
        command.global = true;
      } else if (flag == 'p') {
        command.print = true;
      } else if (flag == 'i' || flag == 'I') {
        caseless = true;
      } else if (std::isdigit(static_cast<unsigned char>(flag)) != 0 && !counted) {
        command.occurrence = *Number();
        counted = true;
        --at_;
        if (command.occurrence == 0) {
          return Refuse("number option to `s' command may not be zero", at_ + 1);
        }
      } else if (flag == 'm' || flag == 'M' || flag == 'e') {
        continue;
      } else {
        break;
      }
    }
    command.regex = AddPattern(*expression, caseless);
    if (command.regex == -3) {
      return false;
    }
    if (at_ < text_.size() && !std::string_view(" \t\n;}#").contains(Peek())) {
      return Refuse("unknown option to `s'", at_ + 1);
    }
    return CommandEnds();
  }

  bool ParseTransliteration(Command& command) {
    if (at_ >= text_.size()) {
      return Refuse("unterminated `y' command");
    }
    const char delimiter = text_[at_++];
    const auto unescape = [](const std::string& text) {
      std::string out;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          const char next = text[++i];
          out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        } else {
          out += text[i];
        }
      }
      return out;
    };
    const std::optional<std::string> from = Delimited(delimiter, false);
    const std::optional<std::string> to = from ? Delimited(delimiter, false) : std::nullopt;
    if (!to) {
      return Refuse("unterminated `y' command");
    }
    const std::string source = unescape(*from);
    const std::string target = unescape(*to);
    if (source.size() != target.size()) {
      return Refuse("strings for `y' command are different lengths");
    }
    for (size_t c = 0; c < 256; ++c) {
      command.map[c] = static_cast<unsigned char>(c);
    }
    for (size_t i = 0; i < source.size(); ++i) {
      command.map[static_cast<unsigned char>(source[i])] = static_cast<unsigned char>(target[i]);
    }
    return CommandEnds();
  }

  bool ParseArguments(Command& command) {
    switch (command.name) {
      case 's':
        return ParseSubstitution(command);
      case 'y':
        return ParseTransliteration(command);
      case 'a':
      case 'i':
      case 'c':
        command.text = TextArgument();
        return true;
      case ':':
        if (command.first.kind != Address::Kind::kNone) {
          return Refuse(": doesn't want any addresses");
        }
        command.text = Label();
        if (command.text.empty()) {
          return Refuse("\":\" lacks a label");
        }
        return true;
      case 'b':
      case 't':
      case 'T':
        command.text = Label();
        return true;
      case 'q':
      case 'Q':
        SkipBlanks();
        command.exitCode = static_cast<int>(Number().value_or(0));
        return CommandEnds();
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'x':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'l':
      case 'z':
        return CommandEnds();
      default:
        return Refuse(std::string("unknown command: `") + command.name + "'", at_);
    }
  }

  std::string text_;
  bool extended_;
  size_t at_ = 0;
  Script script_;
  std::string error_;
  int failureStatus_ = 1;
};

// The lines of the inputs one ahead, so that $ knows the last.
class LineSource {
 public:
  // `editing`: the files are to be edited in place (sed -i), which takes only files.
  LineSource(BuiltinContext& context, std::vector<std::string> files, bool editing = false)
      : context_(context), files_(std::move(files)), editing_(editing) {}

  // The next line and whether a line feed ended it; nullopt at the end of every input.
  std::optional<std::pair<std::string, bool>> Next() {
    Fill();
    if (!ahead_) {
      return std::nullopt;
    }
    auto line = std::move(*ahead_);
    ahead_.reset();
    return line;
  }

  bool AtEnd() {
    Fill();
    return !ahead_.has_value();
  }

  int Status() const { return status_; }
  bool TooLong() const { return tooLong_; }

 private:
  void Fill() {
    while (!ahead_) {
      if (input_ == nullptr) {
        if (next_ == files_.size()) {
          return;
        }
        const std::string& file = files_[next_++];
        Result<std::unique_ptr<Reader>> opened = OpenInput(context_, file);
        if (!opened) {
          status_ = opened.error().Is(ErrIsAFolder()) ? 4 : 2;
          if (opened.error().Is(ErrIsAFolder())) {
            Complain(context_, "sed",
                     editing_ ? "couldn't edit " + file + ": not a regular file"
                              : "read error on " + file + ": Is a directory");
          } else {
            Complain(context_, "sed",
                     "can't read " + file + ": " + std::string(ReasonFor(opened.error())));
          }
          continue;
        }
        input_ = std::move(*opened);
        pending_.clear();
        ended_ = false;
      }
      ReadLine();
    }
  }

  void ReadLine() {
    while (true) {
      const size_t feed = pending_.find('\n', scanned_);
      if (feed != std::string::npos) {
        ahead_.emplace(pending_.substr(0, feed), true);
        pending_.erase(0, feed + 1);
        scanned_ = 0;
        return;
      }
      scanned_ = pending_.size();
      if (ended_) {
        if (!pending_.empty()) {
          ahead_.emplace(std::move(pending_), false);
          pending_.clear();
        }
        scanned_ = 0;
        input_.reset();
        return;
      }
      if (pending_.size() > context_.state.maxLineBytes) {
        tooLong_ = true;
        status_ = 4;
        input_.reset();
        files_.resize(next_);
        return;
      }
      char buffer[64 * 1024];
      Result<size_t> got = input_->Read(buffer);
      if (!got) {
        ended_ = true;
        if (!got.error().Is(ErrEOF())) {
          status_ = 2;
        }
        continue;
      }
      pending_.append(buffer, *got);
    }
  }

  BuiltinContext& context_;
  std::vector<std::string> files_;
  bool editing_;
  size_t next_ = 0;
  std::unique_ptr<Reader> input_;
  std::string pending_;
  size_t scanned_ = 0;
  bool ended_ = false;
  std::optional<std::pair<std::string, bool>> ahead_;
  int status_ = 0;
  bool tooLong_ = false;
};

// Runs a script over the lines of a source, writing to `emit`.
class Runner {
 public:
  Runner(Script& script, bool quiet, LineSource& source,
         const std::function<bool(std::string_view)>& emit)
      : script_(script), quiet_(quiet), source_(source), emit_(emit) {}

  // The exit status that q or Q gave, or 0; false in `gone` once the output is gone.
  int Run() {
    for (Command& command : script_.commands) {
      command.active = false;
    }
    while (!quit_ && !gone_) {
      if (!restart_) {
        std::optional<std::pair<std::string, bool>> line = source_.Next();
        if (!line) {
          break;
        }
        space_ = std::move(line->first);
        newline_ = line->second;
        ++number_;
      }
      restart_ = false;
      substituted_ = false;
      Cycle();
    }
    return exitCode_;
  }

  bool Gone() const { return gone_; }

 private:
  // A line printed without the line feed it lacked gets one once anything follows it.
  bool Write(std::string_view text) {
    if (text.empty()) {
      return !gone_;
    }
    if (std::exchange(missingNewline_, false)) {
      gone_ = gone_ || !emit_("\n");
    }
    gone_ = gone_ || !emit_(text);
    return !gone_;
  }

  void PrintSpace() {
    Write(space_);
    if (newline_) {
      Write("\n");
    } else {
      missingNewline_ = !gone_;
    }
  }

  void EndCycle(bool print) {
    if (print && !quiet_) {
      PrintSpace();
    }
    Write(appended_);
    appended_.clear();
  }

  const Pattern* PatternOf(int index) {
    if (index == -2) {
      index = lastRegex_;
    } else {
      lastRegex_ = index;
    }
    return index < 0 ? nullptr : &script_.patterns[static_cast<size_t>(index)];
  }

  bool Matches(const Address& address) {
    switch (address.kind) {
      case Address::Kind::kNone:
        return true;
      case Address::Kind::kLine:
        return number_ == address.line;
      case Address::Kind::kZero:
        return false;
      case Address::Kind::kLast:
        return source_.AtEnd();
      case Address::Kind::kStep:
        return address.step == 0
                   ? number_ == address.line
                   : number_ >= address.line && (number_ - address.line) % address.step == 0;
      case Address::Kind::kRegex: {
        const Pattern* pattern = PatternOf(address.regex);
        return pattern != nullptr && pattern->Match(space_, 0, groups_, false);
      }
    }
    return false;
  }

  bool Selected(Command& command) {
    bool selected = false;
    if (command.first.kind == Address::Kind::kNone) {
      selected = true;
    } else if (command.range == Command::Range::kNone) {
      selected = Matches(command.first);
    } else if (command.active) {
      selected = true;
      switch (command.range) {
        case Command::Range::kPlus:
        case Command::Range::kMultiple:
          command.active = number_ < command.end;
          break;
        default:
          if (command.second.kind == Address::Kind::kLine) {
            command.active = number_ < command.second.line;
            if (number_ > command.second.line) {
              selected = false;  // the line number went by already
            }
          } else {
            command.active = !Matches(command.second);
          }
      }
    } else if (command.first.kind == Address::Kind::kZero ? number_ == 1 && !Matches(command.second)
                                                          : Matches(command.first)) {
      selected = true;
      command.active = true;
      switch (command.range) {
        case Command::Range::kPlus:
          command.end = number_ + command.count;
          command.active = command.count > 0;
          break;
        case Command::Range::kMultiple:
          command.end = command.count == 0
                            ? number_
                            : (number_ + command.count - 1) / command.count * command.count;
          if (command.count > 0 && number_ % command.count == 0) {
            command.end = number_;
          }
          command.active = number_ < command.end;
          break;
        default:
          if (command.second.kind == Address::Kind::kLine) {
            command.active = number_ < command.second.line;
          } else if (command.second.kind == Address::Kind::kLast) {
            command.active = !source_.AtEnd();
          }
      }
    } else if (command.first.kind == Address::Kind::kZero && number_ == 1) {
      selected = true;  // 0,/RE/ whose RE matched the first line already
    }
    return selected != command.negate;
  }

  // The next line into the pattern space (n, N); false at the end of the input.
  bool ReadNext(bool append) {
    std::optional<std::pair<std::string, bool>> line = source_.Next();
    if (!line) {
      return false;
    }
    space_ = append ? space_ + "\n" + line->first : std::move(line->first);
    newline_ = line->second;
    ++number_;
    return true;
  }

  void Substitute(const Command& command) {
    const Pattern* pattern = PatternOf(command.regex);
    if (pattern == nullptr) {
      return;
    }
    std::string out;
    size_t at = 0;
    uint64_t found = 0;
    bool replaced = false;
    std::optional<size_t> previousEnd;
    while (at <= space_.size() && pattern->Match(space_, at, groups_, at > 0)) {
      const size_t start = at + static_cast<size_t>(groups_[0].rm_so);
      const size_t end = at + static_cast<size_t>(groups_[0].rm_eo);
      // An empty match right after a match is no match.
      if (start == end && previousEnd == start) {
        if (start >= space_.size()) {
          break;
        }
        out.append(space_, at, start - at + 1);
        at = start + 1;
        continue;
      }
      ++found;
      out.append(space_, at, start - at);
      if (found >= command.occurrence) {
        AppendReplacement(command.replacement, at, out);
        replaced = true;
      } else {
        out.append(space_, start, end - start);
      }
      previousEnd = end;
      if (end == start) {
        if (start < space_.size()) {
          out += space_[start];
        }
        at = start + 1;
      } else {
        at = end;
      }
      if (replaced && !command.global) {
        break;
      }
    }
    if (!replaced) {
      return;
    }
    if (at < space_.size()) {
      out.append(space_, at);
    }
    space_ = std::move(out);
    substituted_ = true;
    if (command.print) {
      PrintSpace();
    }
  }

  void AppendReplacement(const std::string& replacement, size_t at, std::string& out) {
    const auto group = [&](size_t n) {
      if (groups_[n].rm_so >= 0) {
        out.append(space_, at + static_cast<size_t>(groups_[n].rm_so),
                   static_cast<size_t>(groups_[n].rm_eo - groups_[n].rm_so));
      }
    };
    for (size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      if (c == '&') {
        group(0);
      } else if (c == '\\' && i + 1 < replacement.size()) {
        const char next = replacement[++i];
        if (next >= '1' && next <= '9') {
          group(static_cast<size_t>(next - '0'));
        } else {
          out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        }
      } else {
        out += c;
      }
    }
  }

  void Cycle() {
    for (size_t pc = 0; pc < script_.commands.size() && !gone_;) {
      Command& command = script_.commands[pc];
      if (command.name == '}' || command.name == ':') {
        ++pc;
        continue;
      }
      if (!Selected(command)) {
        pc = command.name == '{' ? command.jump : pc + 1;
        continue;
      }
      ++pc;
      switch (command.name) {
        case '{':
          break;
        case 's':
          Substitute(command);
          break;
        case 'y':
          for (char& c : space_) {
            c = static_cast<char>(command.map[static_cast<unsigned char>(c)]);
          }
          break;
        case 'p':
          PrintSpace();
          break;
        case 'P':
          Write(space_.substr(0, space_.find('\n')) + "\n");
          break;
        case '=':
          Write(std::to_string(number_) + "\n");
          break;
        case 'a':
          appended_ += command.text + "\n";
          break;
        case 'i':
          Write(command.text + "\n");
          break;
        case 'c':
          // In a range, the text goes once, at its end.
          if (command.range == Command::Range::kNone || !command.active) {
            Write(command.text + "\n");
          }
          EndCycle(false);
          return;
        case 'd':
          EndCycle(false);
          return;
        case 'D': {
          const size_t feed = space_.find('\n');
          if (feed == std::string::npos) {
            EndCycle(false);
            return;
          }
          space_.erase(0, feed + 1);
          Write(appended_);
          appended_.clear();
          restart_ = true;
          return;
        }
        case 'n':
          if (!quiet_) {
            PrintSpace();
          }
          Write(appended_);
          appended_.clear();
          if (!ReadNext(false)) {
            quit_ = true;
            return;
          }
          break;
        case 'N':
          Write(appended_);
          appended_.clear();
          if (!ReadNext(true)) {
            EndCycle(true);
            quit_ = true;
            return;
          }
          break;
        case 'g':
          space_ = hold_;
          break;
        case 'G':
          space_ += "\n" + hold_;
          break;
        case 'h':
          hold_ = space_;
          break;
        case 'H':
          hold_ += "\n" + space_;
          break;
        case 'x':
          std::swap(space_, hold_);
          break;
        case 'z':
          space_.clear();
          break;
        case 'l':
          Write(space_ + "$\n");
          break;
        case 'q':
          EndCycle(true);
          exitCode_ = command.exitCode;
          quit_ = true;
          return;
        case 'Q':
          exitCode_ = command.exitCode;
          quit_ = true;
          return;
        case 'b':
          pc = command.jump;
          break;
        case 't':
        case 'T':
          if (substituted_ == (command.name == 't')) {
            pc = command.jump;
          }
          substituted_ = false;
          break;
        default:
          break;
      }
    }
    EndCycle(true);
  }

  Script& script_;
  bool quiet_;
  LineSource& source_;
  const std::function<bool(std::string_view)>& emit_;
  std::string space_;
  std::string hold_;
  std::string appended_;
  bool newline_ = true;
  bool missingNewline_ = false;
  uint64_t number_ = 0;
  bool restart_ = false;
  bool substituted_ = false;
  bool quit_ = false;
  bool gone_ = false;
  int exitCode_ = 0;
  int lastRegex_ = -1;
  std::vector<regmatch_t> groups_;
};

enum SedOption { kInPlace = 'i', kPosix = 256, kDebug, kHelp };

constexpr OptionRow kSedOptions[] = {
    {'n', "quiet", Value::kNone, 'n'},
    {0, "silent", Value::kNone, 'n'},
    {'e', "expression", Value::kRequired, 'e'},
    {'f', "file", Value::kRequired, 'f'},
    {'E', "regexp-extended", Value::kNone, 'E'},
    {'r', "", Value::kNone, 'E'},
    {'s', "separate", Value::kNone, 's'},
    {'u', "unbuffered", Value::kNone, 'u'},
    {0, "in-place", Value::kOptional, kInPlace},
    {0, "posix", Value::kNone, kPosix},
    {0, "help", Value::kNone, kHelp},
};

// -i takes its suffix only attached ("-i.bak"); the parser's short options take the next word,
// so -i and its suffix are taken out first.
std::vector<std::string> WithoutInPlace(Args words, std::optional<std::string>& suffix) {
  std::vector<std::string> rest;
  bool operands = false;
  for (const std::string& word : words) {
    if (!operands && word == "--") {
      operands = true;
    }
    if (!operands && word.size() > 1 && word[0] == '-' && word[1] != '-') {
      const size_t i = word.find('i');
      const size_t e = word.find_first_of("ef");
      if (i != std::string::npos && (e == std::string::npos || i < e)) {
        suffix = word.substr(i + 1);
        if (i > 1) {
          rest.push_back(word.substr(0, i));
        }
        continue;
      }
    }
    rest.push_back(word);
  }
  return rest;
}

}  // namespace

int Sed(BuiltinContext& context, Args argv) {
  std::optional<std::string> inPlace;
  const std::vector<std::string> words = WithoutInPlace(argv.subspan(1), inPlace);
  Result<ParsedWords> parsed = ParseOptions(words, kSedOptions);
  if (!parsed) {
    Complain(context, "sed", parsed.error().Message());
    PrintErr(context,
             "Usage: sed [OPTION]... {script-only-if-no-other-script} [input-file]...\n\n");
    return 1;
  }
  std::string text;
  bool haveScript = false;
  bool quiet = false;
  bool extended = false;
  bool separate = false;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'n':
        quiet = true;
        break;
      case 'e':
        text += (haveScript ? "\n" : "") + *given.value;
        haveScript = true;
        break;
      case 'f': {
        Result<std::unique_ptr<Reader>> file = OpenInput(context, *given.value);
        if (!file) {
          return Complain(
              context, "sed",
              "couldn't open file " + *given.value + ": " + std::string(ReasonFor(file.error())));
        }
        std::string script;
        ForEachChunk(**file, [&](std::string_view chunk) {
          script.append(chunk);
          return script.size() <= context.state.maxLineBytes;
        });
        if (script.ends_with('\n')) {
          script.pop_back();
        }
        text += (haveScript ? "\n" : "") + script;
        haveScript = true;
        break;
      }
      case 'E':
        extended = true;
        break;
      case 's':
        separate = true;
        break;
      case kInPlace:
        inPlace = given.value.value_or("");
        break;
      case kHelp:
        return PrintOut(context,
                        "Usage: sed [OPTION]... {script-only-if-no-other-script} [input-file]...\n")
                   ? 0
                   : 1;
      default:
        break;
    }
  }
  std::vector<std::string>& operands = parsed->operands;
  if (!haveScript) {
    if (operands.empty()) {
      PrintErr(context,
               "Usage: sed [OPTION]... {script-only-if-no-other-script} [input-file]...\n\n");
      return 1;
    }
    text = operands.front();
    operands.erase(operands.begin());
  }
  Parser parser(text, extended);
  Result<Script> script = parser.Parse();
  if (!script) {
    return Complain(context, "sed", script.error().Message(), parser.FailureStatus());
  }
  if (inPlace && operands.empty()) {
    return Complain(context, "sed", "no input files", 4);
  }
  bool gone = false;
  const std::function<bool(std::string_view)> print = [&](std::string_view bytes) {
    return !gone && (gone = !PrintOut(context, bytes), !gone);
  };
  if (!inPlace && !separate) {
    LineSource source(context, InputNames(operands));
    Runner runner(*script, quiet, source, print);
    const int code = runner.Run();
    if (source.TooLong()) {
      Complain(context, "sed",
               "line longer than " + std::to_string(context.state.maxLineBytes) + " bytes");
    }
    return code != 0 ? code : source.Status();
  }
  int status = 0;
  for (const std::string& file : operands) {
    std::string edited;
    const std::function<bool(std::string_view)> keep = [&](std::string_view bytes) {
      edited.append(bytes);
      return edited.size() <= context.state.maxLineBytes;
    };
    LineSource source(context, {file}, inPlace.has_value());
    Runner runner(*script, quiet, source, inPlace ? keep : print);
    const int code = runner.Run();
    if (source.Status() != 0) {
      status = source.Status();
      continue;
    }
    if (inPlace) {
      if (runner.Gone()) {
        status = Complain(
            context, "sed",
            file + ": more than " + std::to_string(context.state.maxLineBytes) + " bytes", 4);
        continue;
      }
      // A backup first, then the edited file in its place, saved whole.
      if (!inPlace->empty()) {
        const std::string backup = Resolve(context, file + *inPlace);
        (void)context.tree.Remove(backup, false);
        if (Status copied = context.tree.Copy(Resolve(context, file), backup); !copied) {
          status = ReportFailure(context, "sed", "cannot rename", file, copied.error(), 4);
          continue;
        }
      }
      if (!SaveFile(context, "sed", file, edited)) {
        status = 4;
        continue;
      }
    }
    if (code != 0) {
      return code;
    }
  }
  return status;
}

}  // namespace mfs
