// The terminal's input through the command collector and the word splitter. The bytes are fed
// once whole and once in small pieces; both must give the same commands, since a read of the
// terminal may end anywhere, even inside a UTF-8 sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace {

struct Collected {
  std::vector<std::string> texts;  // one per complete command
  std::string unfinished;          // the text of the command still open at the end
};

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Feeds `input` in pieces of at most `piece` bytes, as reads of the terminal deliver them; bytes
// the collector leaves unused are offered again in front of the next piece.
Collected Collect(std::string_view input, size_t piece) {
  Collected out;
  mfs::CommandCollector collector;
  std::string pending;
  size_t offset = 0;
  while (offset < input.size() || !pending.empty()) {
    const size_t take = std::min(piece, input.size() - offset);
    pending.append(input.substr(offset, take));
    offset += take;
    const size_t used = collector.Feed(pending);
    Check(used <= pending.size());
    pending.erase(0, used);
    if (collector.Complete()) {
      out.texts.push_back(collector.Text());
      collector = mfs::CommandCollector();
      continue;
    }
    // Only the start of a UTF-8 sequence waits for more, and nothing at all once input ends.
    Check(pending.size() < 4);
    if (take == 0) {
      break;
    }
  }
  out.unfinished = collector.Text();
  return out;
}

void CheckWords(const std::string& text) {
  const mfs::Result<std::vector<std::string>> words = mfs::SplitWords(text);
  const mfs::Result<mfs::Command> command = mfs::CommandFromText(text);
  if (!words) {
    Check(!command && command.error().Message() == words.error().Message());
    return;
  }
  if (words->empty()) {
    Check(!command && command.error().Is(mfs::ErrEmptyCommand()));
    return;
  }
  Check(command.has_value());
  Check(command->Name == words->front());
  Check(command->Arguments.size() + 1 == words->size());
  size_t length = 0;
  for (const std::string& word : *words) {
    length += word.size();
  }
  Check(length <= text.size());  // splitting only drops characters
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Collected whole = Collect(input, input.size() + 1);
  for (const size_t piece : {size_t{1}, size_t{3}}) {
    const Collected pieces = Collect(input, piece);
    Check(pieces.texts == whole.texts && pieces.unfinished == whole.unfinished);
  }
  for (const std::string& text : whole.texts) {
    CheckWords(text);
  }
  CheckWords(whole.unfinished);
  return 0;
}
