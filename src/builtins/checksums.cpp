// md5sum, sha1sum, sha256sum (and sha224sum, sha384sum, sha512sum): each input's digest beside its
// name as GNU's tools print it, and -c checking the lines such a run printed.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "builtins/commands.h"
#include "builtins/failure_messages.h"
#include "builtins/lines.h"
#include "builtins/options.h"

namespace mfs {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The digest of a stream in lower-case hex; the failure to read it otherwise.
Result<std::string> HexDigest(const EVP_MD* kind, Reader& in) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), kind, nullptr) != 1) {
    return Fail(Error("cannot start the digest"));
  }
  std::optional<Error> failure;
  ForEachChunk(
      in,
      [&](std::string_view chunk) {
        return EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size()) == 1;
      },
      &failure);
  if (failure) {
    return Fail(*failure);
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 15];
  }
  return hex;
}

enum ChecksumOption { kQuiet = 256, kStatus, kStrict, kWarn, kTag };

constexpr OptionRow kChecksumOptions[] = {
    {'c', "check", Value::kNone, 'c'},    {'b', "binary", Value::kNone, 'b'},
    {'t', "text", Value::kNone, 't'},     {'w', "warn", Value::kNone, kWarn},
    {0, "quiet", Value::kNone, kQuiet},   {0, "status", Value::kNone, kStatus},
    {0, "strict", Value::kNone, kStrict}, {0, "tag", Value::kNone, kTag},
};

struct ChecksumOptions {
  bool check = false;
  bool binary = false;
  bool quiet = false;
  bool status = false;
  bool tag = false;
};

class Checksum {
 public:
  Checksum(BuiltinContext& context, std::string name, std::string tag, const EVP_MD* kind,
           const ChecksumOptions& options)
      : context_(context),
        name_(std::move(name)),
        tag_(std::move(tag)),
        kind_(kind),
        options_(options) {}

  int Print(const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& file : files) {
      Result<std::string> digest = DigestOf(file);
      if (!digest) {
        status = 1;
        continue;
      }
      const std::string line = options_.tag ? tag_ + " (" + file + ") = " + *digest
                                            : *digest + (options_.binary ? " *" : "  ") + file;
      if (!PrintOut(context_, line + "\n")) {
        return 1;
      }
    }
    return status;
  }

  int Check(const std::vector<std::string>& lists) {
    int status = 0;
    for (const std::string& list : lists) {
      status = std::max(status, CheckList(list));
    }
    return status;
  }

 private:
  Result<std::string> DigestOf(const std::string& file) {
    Result<std::unique_ptr<Reader>> input = OpenInput(context_, file);
    Result<std::string> digest =
        input ? HexDigest(kind_, **input) : Result<std::string>(Fail(input.error()));
    if (!digest) {
      Complain(context_, name_, file + ": " + std::string(ReasonFor(digest.error())));
    }
    return digest;
  }

  // "DIGEST  NAME", "DIGEST *NAME" or "TAG (NAME) = DIGEST": the name and digest.
  std::optional<std::pair<std::string, std::string>> Parse(const std::string& line) const {
    const size_t width = static_cast<size_t>(EVP_MD_get_size(kind_)) * 2;
    if (line.starts_with(tag_ + " (")) {
      const size_t close = line.rfind(") = ");
      if (close == std::string::npos || line.size() != close + 4 + width) {
        return std::nullopt;
      }
      return std::pair{line.substr(tag_.size() + 2, close - tag_.size() - 2),
                       line.substr(close + 4)};
    }
    if (line.size() < width + 2 || line[width] != ' ' ||
        (line[width + 1] != ' ' && line[width + 1] != '*')) {
      return std::nullopt;
    }
    const std::string digest = line.substr(0, width);
    if (!std::ranges::all_of(
            digest, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      return std::nullopt;
    }
    return std::pair{line.substr(width + 2), digest};
  }

  int CheckList(const std::string& list) {
    uint64_t malformed = 0;
    uint64_t mismatched = 0;
    uint64_t unreadable = 0;
    uint64_t checked = 0;
    bool gone = false;
    const int read = ForEachInputLine(
        context_, name_, Args(&list, 1),
        [&](const std::string& line, bool) {
          const auto entry = Parse(line);
          if (!entry) {
            ++malformed;
            return true;
          }
          ++checked;
          Result<std::unique_ptr<Reader>> input = OpenInput(context_, entry->first);
          Result<std::string> digest =
              input ? HexDigest(kind_, **input) : Result<std::string>(Fail(input.error()));
          std::string verdict;
          if (!digest) {
            Complain(context_, name_, entry->first + ": " + std::string(ReasonFor(digest.error())));
            ++unreadable;
            verdict = "FAILED open or read";
          } else if (!std::ranges::equal(*digest, entry->second, [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                     })) {
            ++mismatched;
            verdict = "FAILED";
          } else if (!options_.quiet) {
            verdict = "OK";
          }
          if (!verdict.empty() && !options_.status) {
            gone = !PrintOut(context_, entry->first + ": " + verdict + "\n");
          }
          return !gone;
        },
        1);
    if (read != 0) {
      return 1;
    }
    const std::string shown = list == "-" ? "standard input" : list;
    if (checked == 0) {
      return Complain(context_, name_, shown + ": no properly formatted checksum lines found");
    }
    const auto warn = [&](uint64_t count, std::string_view one, std::string_view many) {
      if (count > 0 && !options_.status) {
        Complain(context_, name_,
                 "WARNING: " + std::to_string(count) + " " + std::string(count == 1 ? one : many));
      }
    };
    warn(malformed, "line is improperly formatted", "lines are improperly formatted");
    warn(unreadable, "listed file could not be read", "listed files could not be read");
    warn(mismatched, "computed checksum did NOT match", "computed checksums did NOT match");
    return mismatched + unreadable > 0 ? 1 : 0;
  }

  BuiltinContext& context_;
  std::string name_;
  std::string tag_;
  const EVP_MD* kind_;
  const ChecksumOptions& options_;
};

int RunChecksum(BuiltinContext& context, Args argv, const std::string& name, const std::string& tag,
                const EVP_MD* kind) {
  Result<ParsedWords> parsed = ParseOptions(argv.subspan(1), kChecksumOptions);
  if (!parsed) {
    return UsageError(context, name, parsed.error().Message());
  }
  ChecksumOptions options;
  for (const GivenOption& given : parsed->options) {
    switch (given.id) {
      case 'c':
        options.check = true;
        break;
      case 'b':
        options.binary = true;
        break;
      case kQuiet:
        options.quiet = true;
        break;
      case kStatus:
        options.status = true;
        break;
      case kTag:
        options.tag = true;
        break;
      default:
        break;
    }
  }
  Checksum checksum(context, name, tag, kind, options);
  const std::vector<std::string> files = InputNames(parsed->operands);
  return options.check ? checksum.Check(files) : checksum.Print(files);
}

}  // namespace

int Md5sum(BuiltinContext& context, Args argv) {
  return RunChecksum(context, argv, "md5sum", "MD5", EVP_md5());
}
int Sha1sum(BuiltinContext& context, Args argv) {
  return RunChecksum(context, argv, "sha1sum", "SHA1", EVP_sha1());
}
int Sha224sum(BuiltinContext& context, Args argv) {
  return RunChecksum(context, argv, "sha224sum", "SHA224", EVP_sha224());
}
int Sha256sum(BuiltinContext& context, Args argv) {
  return RunChecksum(context, argv, "sha256sum", "SHA256", EVP_sha256());
}
int Sha384sum(BuiltinContext& context, Args argv) {
  return RunChecksum(context, argv, "sha384sum", "SHA384", EVP_sha384());
}
int Sha512sum(BuiltinContext& context, Args argv) {
  return RunChecksum(context, argv, "sha512sum", "SHA512", EVP_sha512());
}

}  // namespace mfs
