// The remote scp command line: the one word "scp", its flags and its names.
#include <string>

#include "scp/scp.h"
#include "shell/shell.h"

namespace mfs::scp {
namespace {

// What each flag does to the options; -q, -v and -T change nothing on this side.
bool ApplyFlag(char flag, Options& options, bool& sawDirection) {
  switch (flag) {
    case 'f':
    case 't':
      if (sawDirection) {
        return false;
      }
      sawDirection = true;
      options.direction = flag == 'f' ? Direction::kSource : Direction::kSink;
      return true;
    case 'p':
      options.preserve = true;
      return true;
    case 'r':
      options.recursive = true;
      return true;
    case 'd':
      options.targetIsFolder = true;
      return true;
    case 'q':
    case 'v':
    case 'T':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsScpCommand(std::string_view command) {
  auto words = SplitWords(command);
  return words && !words->empty() && words->front() == "scp";
}

Result<Options> ParseCommand(std::string_view command) {
  auto words = SplitWords(command);
  if (!words) {
    return Fail(Error::Wrap("scp: cannot read the command", words.error()));
  }
  if (words->empty() || words->front() != "scp") {
    return Fail(Error("not an scp command"));
  }
  Options options;
  bool sawDirection = false;
  size_t i = 1;
  for (; i < words->size(); ++i) {
    const std::string& word = (*words)[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      break;
    }
    for (const char flag : std::string_view(word).substr(1)) {
      if (!ApplyFlag(flag, options, sawDirection)) {
        return Fail(Error("scp: unsupported option -" + std::string(1, flag) +
                          " (the server serves only -f or -t with -p -r -d -q -v -T)"));
      }
    }
  }
  if (!sawDirection) {
    return Fail(Error("scp: neither -f nor -t given: only the protocol's remote ends are served"));
  }
  options.names.assign(words->begin() + static_cast<std::ptrdiff_t>(i), words->end());
  if (options.names.empty()) {
    return Fail(Error("scp: no file names given"));
  }
  if (options.direction == Direction::kSink && options.names.size() != 1) {
    return Fail(Error("scp: ambiguous target"));
  }
  return options;
}

}  // namespace mfs::scp
