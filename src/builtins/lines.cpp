/*
 * Wraps POSIX regcomp and regexec in an owning class and cuts chunked input into lines for the
 * line tools. ForEachInputLine opens each named input and feeds it to ForEachLine, which carries
 * an unfinished line over from one chunk to the next and hands finished ones to the callback.
 * ReadAllLines splits in the same way but gathers the lines in memory. The limit comes from the
 * session's maxLineBytes, which ReadAllLines applies to the input as a whole.
 */
#include "builtins/lines.h"

#include <algorithm>

#include "builtins/failure_messages.h"

namespace mfs {

Result<Pattern> Pattern::Compile(const std::string& expression, int flags) {
  Pattern pattern;
  pattern.regex_ = std::make_unique<regex_t>();
  if (const int code = regcomp(pattern.regex_.get(), expression.c_str(), flags); code != 0) {
    char message[256];
    regerror(code, pattern.regex_.get(), message, sizeof(message));
    // regerror still needs the regex_t, so it is dropped only now; the null pointer then keeps the
    // destructor from calling regfree on an expression that did not compile.
    pattern.regex_.reset();
    return Fail(Error(message));
  }
  return pattern;
}

Pattern::~Pattern() {
  if (regex_) {
    regfree(regex_.get());
  }
}

bool Pattern::Match(const std::string& line, size_t offset, std::vector<regmatch_t>& groups,
                    bool notBol) const {
  // Needs a compiled pattern. Group 0 is the whole match, 1 to 9 are the subexpressions, and
  // unused ones hold -1. Offsets count from `offset`: with offset 4, an rm_so of 2 is position 6
  // of the line.
  groups.assign(10, regmatch_t{-1, -1});
  return regexec(regex_.get(), line.c_str() + offset, groups.size(), groups.data(),
                 notBol ? REG_NOTBOL : 0) == 0;
}

bool ForEachLine(Reader& in, size_t limit, bool& tooLong,
                 const std::function<bool(const std::string&, bool)>& line) {
  std::string pending;
  const bool read = ForEachChunk(in, [&](std::string_view chunk) {
    // Without a line feed find gives npos, the largest size_t, so min takes the whole chunk.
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
  if (read && !pending.empty()) {
    return line(pending, false);
  }
  return read;
}

int ForEachInputLine(BuiltinContext& context, std::string_view name, Args operands,
                     const std::function<bool(const std::string&, bool)>& line, int status) {
  int result = 0;
  for (const std::string& file : InputNames(operands)) {
    Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
    if (!input) {
      result = ReportFailure(context, name, "", file, input.error(), status);
      continue;
    }
    bool tooLong = false;
    if (!ForEachLine(**input, context.state.maxLineBytes, tooLong, line)) {
      if (tooLong) {
        result = Complain(
            context, name,
            file + ": line longer than " + std::to_string(context.state.maxLineBytes) + " bytes",
            status);
      }
      break;
    }
  }
  return result;
}

Error TooBig(const BuiltinContext& context) {
  return Error("more than " + std::to_string(context.state.maxLineBytes) + " bytes");
}

Status ReadAllLines(BuiltinContext& context, const std::string& file,
                    std::vector<std::string>& lines, bool& lastHadNewline) {
  Result<std::unique_ptr<Reader>> input = OpenInput(context, file);
  if (!input) {
    return Fail(input.error());
  }
  size_t total = 0;
  std::string pending;
  std::optional<Error> failure;
  const bool whole = ForEachChunk(
      **input,
      [&](std::string_view chunk) {
        total += chunk.size();
        for (size_t feed = chunk.find('\n'); feed != std::string_view::npos;
             feed = chunk.find('\n')) {
          pending.append(chunk.substr(0, feed + 1));
          lines.push_back(std::move(pending));
          pending.clear();
          chunk.remove_prefix(feed + 1);
        }
        pending.append(chunk);
        return total <= context.state.maxLineBytes;
      },
      &failure);
  if (failure) {
    return Fail(*failure);
  }
  if (!whole) {
    return Fail(TooBig(context));
  }
  // Set only on success; an empty input counts as ending in a line feed.
  lastHadNewline = pending.empty();
  if (!pending.empty()) {
    lines.push_back(pending + "\n");
  }
  return {};
}

}  // namespace mfs
