#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log.h"
#include "main/main.h"

namespace mfs {
namespace {

// ---- Authorized keys ----

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

size_t FindBlank(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsBlank(text[i])) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The wire encoding of the key in base64, with the type written inside the key deciding.
Result<std::string> WireFromBase64(std::string_view base64) {
  auto blob = DecodeBase64(base64);
  if (!blob) {
    return Fail(blob.error());
  }
  auto typeName = WireKeyType(*blob);
  if (!typeName) {
    return Fail(typeName.error());
  }
  const ssh_keytypes_e type = ssh_key_type_from_name(typeName->c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) {
    return Fail("ssh: unknown key type " + Quote(*typeName));
  }
  const std::string text(base64);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(text.c_str(), type, &key) != SSH_OK || key == nullptr) {
    return Fail("ssh: unreadable " + *typeName + " key");
  }
  const std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owner(key, ssh_key_free);
  return PublicKeyWire(key);
}

// The key-type word is skipped unseen; the key follows it up to the next blank.
Result<std::string> KeyAfterTypeWord(std::string_view text) {
  const size_t blank = FindBlank(text);
  if (blank == std::string_view::npos) {
    return Fail("ssh: no key after the key-type word");
  }
  std::string_view key = text.substr(blank + 1);
  key = key.substr(0, FindBlank(key));
  return WireFromBase64(key);
}

// Where an options field ends: the first blank outside double quotes.
size_t OptionsEnd(std::string_view text) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) {
      quoted = !quoted;
    } else if (!quoted && IsBlank(text[i])) {
      return i;
    }
  }
  return std::string_view::npos;
}

struct ReadOnlyFile {
  explicit ReadOnlyFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  const int fd;
};

}  // namespace

Result<std::string> ParseAuthorizedKeyEntry(std::string_view content) {
  if (FindBlank(content) == std::string_view::npos) {
    return Fail("ssh: no key found");
  }
  auto key = KeyAfterTypeWord(content);
  if (key) {
    return key;
  }
  const size_t optionsEnd = OptionsEnd(content);
  if (optionsEnd == std::string_view::npos) {
    return Fail("ssh: no key after the options");
  }
  std::string_view rest = content.substr(optionsEnd);
  while (!rest.empty() && IsBlank(rest.front())) {
    rest.remove_prefix(1);
  }
  return KeyAfterTypeWord(rest);
}

AuthorizedKeys ParseAuthorizedKeys(std::string_view text) {
  AuthorizedKeys result;
  size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    line = Trim(line.substr(0, line.find('\r')));
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (auto key = ParseAuthorizedKeyEntry(line)) {
      result.keys[*key] = true;
    } else {
      result.unreadableLines.push_back(lineNumber);
    }
  }
  return result;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const ReadOnlyFile file(path);
  if (file.fd < 0) {
    return Fail(Error::FromErrno("open " + path, errno));
  }
  std::string contents;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) {
      return contents;
    }
    contents.append(buffer, static_cast<size_t>(n));
  }
}

// OpenSSL's own checks of each half, and the pair's consistency. OpenSSL's full check would also
// test p and q for primality once more; its generator has just done so, and the repeat costs about

}  // namespace mfs
