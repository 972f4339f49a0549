// xargs: the items of its input as further operands of a built-in, in runs as GNU xargs makes
// them: items split at blanks and line ends with quotes and backslashes (or at NUL bytes with
// -0, at a delimiter with -d), -n items or -L lines a run, -I putting each line in place of a
// word, -r for no run on no input, -t showing each run, -a reading the items from a file.
#include <algorithm>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/options.h"

namespace mfs {
namespace {

constexpr OptionRow kXargsOptions[] = {
    {'0', "null", Value::kNone, '0'},
    {'d', "delimiter", Value::kRequired, 'd'},
    {'r', "no-run-if-empty", Value::kNone, 'r'},
    {'n', "max-args", Value::kRequired, 'n'},
    {'L', "max-lines", Value::kRequired, 'L'},
    {'I', "", Value::kRequired, 'I'},
    {0, "replace", Value::kOptional, 'i'},
    {'t', "verbose", Value::kNone, 't'},
    {'a', "arg-file", Value::kRequired, 'a'},
    {'s', "max-chars", Value::kRequired, 's'},
    {'P', "max-procs", Value::kRequired, 'P'},
    {'x', "exit", Value::kNone, 'x'},
};

// An item and the input line it ended (for -L).
struct Item {
  std::string text;
  size_t line = 0;
};

// Splits the input as xargs reads it without -0 or -d: blanks and line ends separate, quotes
// and backslashes keep them in; a quote left open is an error.
std::optional<std::vector<Item>> SplitQuoted(std::string_view input, std::string& problem) {
  std::vector<Item> items;
  std::string item;
  bool inItem = false;
  char quote = 0;
  size_t line = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\n') {
        problem = std::string("unmatched ") + (quote == '\'' ? "single" : "double") +
                  " quote; by default quotes are special to xargs unless you use the -0 option";
        return std::nullopt;
      } else {
        item += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      inItem = true;
    } else if (c == '\\' && i + 1 < input.size()) {
      item += input[++i];
      inItem = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inItem) {
        items.push_back({std::move(item), line});
        item.clear();
        inItem = false;
      }
      // A line that ends in a blank goes on into the next (for -L).
      if (c == '\n' && !(i > 0 && (input[i - 1] == ' ' || input[i - 1] == '\t'))) {
        ++line;
      }
    } else {
      item += c;
      inItem = true;
    }
  }
  if (quote != 0) {
    problem = std::string("unmatched ") + (quote == '\'' ? "single" : "double") +
              " quote; by default quotes are special to xargs unless you use the -0 option";
    return std::nullopt;
  }
  if (inItem) {
    items.push_back({std::move(item), line});
  }
  return items;
}

std::vector<Item> SplitAt(std::string_view input, char delimiter) {
  std::vector<Item> items;
  size_t start = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == delimiter) {
      items.push_back({std::string(input.substr(start, i - start)), items.size()});
      start = i + 1;
    }
  }
  if (start < input.size()) {
    items.push_back({std::string(input.substr(start)), items.size()});
  }
  return items;
}

// -I's items: whole lines, blanks at their start dropped, empty ones skipped.
std::vector<Item> Lines(std::string_view input) {
  std::vector<Item> items;
  for (Item& line : SplitAt(input, '\n')) {
    const size_t start = line.text.find_first_not_of(" \t");
    if (start != std::string::npos) {
      items.push_back({line.text.substr(start), items.size()});
    }
  }
  return items;
}

}  // namespace

int Xargs(BuiltinContext& context, Args argv) {
  // -i takes its replacement only attached ("-i", "-iXX"), as --replace does after "=".
  std::vector<std::string> spelled;
  bool options = true;
  for (const std::string& word : argv.subspan(1)) {
    options = options && word.starts_with('-') && word != "--";
    spelled.push_back(options && word.starts_with("-i")
                          ? (word.size() == 2 ? "--replace" : "--replace=" + word.substr(2))
                          : word);
  }
  Result<ParsedWords> parsed = ParseOptions(spelled, kXargsOptions, /*permute=*/false);
  if (!parsed) {
    return UsageError(context, "xargs", parsed.error().Message());
  }
  std::optional<char> delimiter;
  bool skipEmpty = false;
  bool verbose = false;
  size_t maxArgs = 0;
  size_t maxLines = 0;
  std::optional<std::string> replace;
  std::optional<std::string> argFile;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case '0':
        delimiter = '\0';
        break;
      case 'd': {
        std::string escaped;
        const std::string& text = *given.value;
        if (text.size() == 2 && text[0] == '\\' && LetterEscape(text[1]) != 0) {
          escaped = std::string(1, LetterEscape(text[1]));
        } else {
          escaped = text;
        }
        if (escaped.size() != 1) {
          return Complain(context, "xargs",
                          "invalid input delimiter specification " + text +
                              ": the delimiter must be either a single character or an escape "
                              "sequence starting with \\.");
        }
        delimiter = escaped[0];
        break;
      }
      case 'r':
        skipEmpty = true;
        break;
      case 't':
        verbose = true;
        break;
      case 'n':
      case 'L': {
        const std::optional<uint64_t> count = CountWithSuffix(*given.value);
        if (!count || *count == 0 ||
            given.value->find_first_not_of("0123456789") != std::string::npos) {
          return UsageError(context, "xargs",
                            "value " + *given.value + " for -" + static_cast<char>(given.id) +
                                " option should be >= 1");
        }
        (given.id == 'n' ? maxArgs : maxLines) = static_cast<size_t>(*count);
        (given.id == 'n' ? maxLines : maxArgs) = 0;
        break;
      }
      case 'I':
      case 'i':
        replace = given.value.value_or("{}");
        break;
      case 'a':
        argFile = *given.value;
        break;
      default:
        break;
    }
  }
  std::vector<std::string> command = parsed->operands;
  if (command.empty()) {
    command.emplace_back("echo");
  }
  // The whole input, within the session's bound.
  std::string input;
  std::unique_ptr<Reader> opened;
  Reader* in = &context.io.in;
  if (argFile) {
    Result<std::unique_ptr<Reader>> file = OpenInput(context, *argFile);
    if (!file) {
      return Complain(
          context, "xargs",
          "Cannot open input file '" + *argFile + "': " + std::string(ReasonFor(file.error())));
    }
    opened = std::move(*file);
    in = opened.get();
  }
  const bool whole = ForEachChunk(*in, [&](std::string_view chunk) {
    input.append(chunk);
    return input.size() <= context.state.maxLineBytes;
  });
  if (!whole && input.size() > context.state.maxLineBytes) {
    return Complain(
        context, "xargs",
        "argument line longer than " + std::to_string(context.state.maxLineBytes) + " bytes", 1);
  }
  std::vector<Item> items;
  if (replace) {
    items = delimiter ? SplitAt(input, *delimiter) : Lines(input);
  } else if (delimiter) {
    items = SplitAt(input, *delimiter);
  } else {
    std::string problem;
    std::optional<std::vector<Item>> split = SplitQuoted(input, problem);
    if (!split) {
      // What came before the bad quote still runs, as GNU xargs runs it.
      Complain(context, "xargs", problem);
      return 1;
    }
    items = std::move(*split);
  }
  const Builtin builtin = FindBuiltin(command[0]);
  EmptyReader nothing;
  BuiltinContext inner{context.tree, context.state,
                       CommandIo{nothing, context.io.out, context.io.err}, context.terminal,
                       context.scripts};
  int status = 0;
  const auto run = [&](std::vector<std::string> words) {
    if (verbose) {
      std::string shown;
      for (const std::string& word : words) {
        shown += (shown.empty() ? "" : " ") + word;
      }
      PrintErr(context, shown + "\n");
    }
    if (builtin == nullptr) {
      status = Complain(context, "xargs", command[0] + ": No such file or directory", 127);
      return false;
    }
    const int result = builtin(inner, words);
    if (result == 255) {
      status = Complain(context, "xargs", command[0] + ": exited with status 255; aborting", 124);
      return false;
    }
    if (result != 0) {
      status = 123;
    }
    return !context.state.StopRequested();
  };
  if (items.empty()) {
    if (!skipEmpty && !replace) {
      run(command);
    }
    return status;
  }
  if (replace) {
    for (const Item& item : items) {
      std::vector<std::string> words = command;
      for (size_t i = 1; i < words.size(); ++i) {
        for (size_t at = words[i].find(*replace); at != std::string::npos && !replace->empty();
             at = words[i].find(*replace, at + item.text.size())) {
          words[i].replace(at, replace->size(), item.text);
        }
      }
      if (!run(std::move(words))) {
        break;
      }
    }
    return status;
  }
  for (size_t first = 0; first < items.size();) {
    size_t end = items.size();
    if (maxArgs > 0) {
      end = std::min(items.size(), first + maxArgs);
    } else if (maxLines > 0) {
      end = first;
      while (end < items.size() && items[end].line < items[first].line + maxLines) {
        ++end;
      }
    }
    std::vector<std::string> words = command;
    for (size_t i = first; i < end; ++i) {
      words.push_back(items[i].text);
    }
    if (!run(std::move(words))) {
      break;
    }
    first = end;
  }
  return status;
}

}  // namespace mfs
