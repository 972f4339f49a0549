// What the line tools share: POSIX regular expressions (grep, sed, expr) and reading their inputs
// line by line within the session's bound on a line.
#pragma once

#include <regex.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builtins/command_io.h"

namespace mfs {

// A compiled expression, freed with its owner.
class Pattern {
 public:
  // The expression, or regcomp's message for why it is none.
  static Result<Pattern> Compile(const std::string& expression, int flags);
  Pattern() = default;
  Pattern(Pattern&&) = default;
  Pattern& operator=(Pattern&&) = default;
  ~Pattern();

  // The match and its groups in `line` from `offset` on; false when there is none. `notBol`:
  // `offset` is not the start of a line for ^.
  bool Match(const std::string& line, size_t offset, std::vector<regmatch_t>& groups,
             bool notBol) const;

 private:
  std::unique_ptr<regex_t> regex_;
};

// Calls `line` with every line of the input (without its line feed) and whether a line feed
// ended it; false when reading failed, a line is longer than `limit` (`tooLong` says so) or
// `line` asked to stop.
bool ForEachLine(Reader& in, size_t limit, bool& tooLong,
                 const std::function<bool(const std::string&, bool)>& line);

// Runs `line` over every line of every named input, the command's input for none; reports an
// input that it cannot open or read with `status` (and goes on), and a line too long.
int ForEachInputLine(BuiltinContext& context, std::string_view name, Args operands,
                     const std::function<bool(const std::string&, bool)>& line, int status = 2);

// Every line of an input, each with its line feed (the last one's added when it had none), for
// the tools that must see all before they print (sort); the failure to open or read it, or
// ErrTooBig past the session's bound.
Status ReadAllLines(BuiltinContext& context, const std::string& file,
                    std::vector<std::string>& lines, bool& lastHadNewline);

// "more than N bytes": an input larger than a tool holds.
Error TooBig(const BuiltinContext& context);

}  // namespace mfs
