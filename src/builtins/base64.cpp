// base64: encoding and decoding as streams, so that a file of any size passes through a fixed
// amount of memory.
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "builtins/commands.h"

namespace mfs {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;  // GNU base64's default wrap
constexpr size_t kFlushSize = 64 * 1024;

// Encodes what it is fed in lines of kLineLength characters.
class Encoder {
 public:
  explicit Encoder(size_t wrap) : wrap_(wrap) {}

  void Feed(std::string_view bytes, std::string& out) {
    for (const char byte : bytes) {
      pending_[pendingCount_++] = static_cast<unsigned char>(byte);
      if (pendingCount_ == 3) {
        EmitGroup(3, out);
      }
    }
  }

  // The last group with its padding and the final line feed.
  void Finish(std::string& out) {
    if (pendingCount_ > 0) {
      const size_t count = pendingCount_;
      for (size_t i = pendingCount_; i < 3; ++i) {
        pending_[i] = 0;
      }
      EmitGroup(count, out);
    }
    if (column_ > 0) {
      out += '\n';
    }
  }

 private:
  void EmitGroup(size_t count, std::string& out) {
    const uint32_t group =
        (uint32_t{pending_[0]} << 16) | (uint32_t{pending_[1]} << 8) | uint32_t{pending_[2]};
    for (size_t i = 0; i < 4; ++i) {
      Put(i <= count ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=', out);
    }
    pendingCount_ = 0;
  }

  void Put(char c, std::string& out) {
    out += c;
    if (wrap_ > 0 && ++column_ == wrap_) {
      out += '\n';
      column_ = 0;
    } else if (wrap_ == 0) {
      column_ = 1;
    }
  }

  size_t wrap_;
  size_t column_ = 0;
  std::array<unsigned char, 3> pending_{};
  size_t pendingCount_ = 0;
};

// Decodes groups of four characters; line feeds are skipped, and with `ignoreGarbage` every
// character outside the alphabet. Anything else, or data after the padding, is invalid input.
class Decoder {
 public:
  explicit Decoder(bool ignoreGarbage) : ignoreGarbage_(ignoreGarbage) {}

  bool Feed(std::string_view text, std::string& out) {
    for (const char c : text) {
      if (c == '\n') {
        continue;
      }
      if (c == '=') {
        if (count_ < 2 || count_ + padding_ >= 4) {
          if (ignoreGarbage_) {
            continue;
          }
          return false;
        }
        ++padding_;
        ended_ = true;
        if (count_ + padding_ == 4) {
          Emit(out);
        }
        continue;
      }
      const size_t value = kAlphabet.find(c);
      if (value == std::string_view::npos) {
        if (ignoreGarbage_) {
          continue;
        }
        return false;
      }
      if (ended_) {
        return false;
      }
      group_ = (group_ << 6) | static_cast<uint32_t>(value);
      if (++count_ == 4) {
        Emit(out);
      }
    }
    return true;
  }

  // True when the input ended on a whole group.
  bool Finish() const { return count_ == 0 && padding_ == 0; }

 private:
  void Emit(std::string& out) {
    const size_t bytes = count_ - 1;
    const uint32_t group = group_ << (6 * (4 - count_));
    for (size_t i = 0; i < bytes; ++i) {
      out += static_cast<char>((group >> (16 - 8 * i)) & 0xFF);
    }
    count_ = 0;
    padding_ = 0;
    group_ = 0;
  }

  bool ignoreGarbage_;
  uint32_t group_ = 0;
  size_t count_ = 0;
  size_t padding_ = 0;
  bool ended_ = false;
};

struct Base64Options {
  bool decode = false;
  bool ignoreGarbage = false;
  size_t wrap = kLineLength;
  std::vector<std::string> files;
};

std::optional<Base64Options> ParseOptions(BuiltinContext& context, Args words) {
  Base64Options options;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "-d" || word == "--decode") {
      options.decode = true;
    } else if (word == "-i" || word == "--ignore-garbage") {
      options.ignoreGarbage = true;
    } else if (word == "-di" || word == "-id") {
      options.decode = options.ignoreGarbage = true;
    } else if ((word == "-w" && i + 1 < words.size()) || word.starts_with("--wrap=")) {
      const std::string value = word == "-w" ? words[++i] : word.substr(7);
      options.wrap = std::strtoul(value.c_str(), nullptr, 10);
    } else if (word.starts_with("-") && word != "-") {
      Complain(context, "base64", "invalid option -- '" + word.substr(1) + "'");
      return std::nullopt;
    } else {
      options.files.push_back(word);
    }
  }
  if (options.files.size() > 1) {
    Complain(context, "base64", "extra operand '" + options.files[1] + "'");
    return std::nullopt;
  }
  return options;
}

}  // namespace

int Base64(BuiltinContext& context, Args argv) {
  const std::optional<Base64Options> options = ParseOptions(context, argv.subspan(1));
  if (!options) {
    return 1;
  }
  const std::string name = options->files.empty() ? "-" : options->files[0];
  Result<std::unique_ptr<Reader>> input = OpenInput(context, name);
  if (!input) {
    return ReportFailure(context, "base64", "", name, input.error());
  }
  Encoder encoder(options->wrap);
  Decoder decoder(options->ignoreGarbage);
  std::string out;
  bool valid = true;
  bool written = true;
  std::optional<Error> failure;
  const bool read = ForEachChunk(
      **input,
      [&](std::string_view chunk) {
        if (options->decode) {
          valid = decoder.Feed(chunk, out);
        } else {
          encoder.Feed(chunk, out);
        }
        if (out.size() >= kFlushSize) {
          written = PrintOut(context, out);
          out.clear();
        }
        return valid && written;
      },
      &failure);
  if (failure) {
    PrintOut(context, out);
    return ReportFailure(context, "base64", "", name, *failure);
  }
  if (!written) {
    return 1;
  }
  if (options->decode) {
    valid = valid && read && decoder.Finish();
  } else {
    encoder.Finish(out);
  }
  if (!PrintOut(context, out)) {
    return 1;
  }
  return valid ? 0 : Complain(context, "base64", "invalid input");
}

}  // namespace mfs
