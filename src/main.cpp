#include "main/main.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "base/log.h"
#include "filestore/filestore.h"
#include "filestore/ipfsclient.h"
#include "filetree/filetree.h"
#include "sshd/rsa_key_search.h"

namespace mfs {
namespace {

// ---- Command line ----

bool ValidPort(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// "host:port" or "[v6-host]:port", with a non-empty host and a port from 1 to 65535.
bool ValidHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  std::string_view host = address.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      return false;
    }
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  return ValidPort(address.substr(colon + 1));
}

// A flag with a value: text, or a count that `valid` has checked to be a number.
struct ValueFlag {
  std::string_view name;
  std::variant<std::string Flags::*, size_t Flags::*> field;
  bool (*valid)(std::string_view);
};

bool NonEmpty(std::string_view value) {
  return !value.empty();
}
bool AbsolutePath(std::string_view value) {
  return !value.empty() && value.front() == '/';
}
// 1 to a million.
bool PositiveCount(std::string_view value) {
  size_t count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  return ec == std::errc() && end == value.data() + value.size() && count >= 1 &&
         count <= 1'000'000;
}

constexpr ValueFlag kValueFlags[] = {
    {"--authorized-keys", &Flags::authorizedKeys, NonEmpty},
    {"--listen", &Flags::listen, ValidHostPort},
    {"--ipfs-api", &Flags::ipfsApi, ValidHostPort},
    {"--root-dir", &Flags::rootDir, AbsolutePath},
    {"--max-sessions", &Flags::maxSessions, PositiveCount},
};

// A flag without a value: its presence sets the field.
struct BoolFlag {
  std::string_view name;
  bool Flags::*field;
};

constexpr BoolFlag kBoolFlags[] = {
    {"--files", &Flags::files},
    {"--help", &Flags::help},
    {"--version", &Flags::version},
};

const BoolFlag* FindBoolFlag(std::string_view name) {
  for (const BoolFlag& flag : kBoolFlags) {
    if (flag.name == name) {
      return &flag;
    }
  }
  return nullptr;
}

const ValueFlag* FindFlag(std::string_view name) {
  for (const ValueFlag& flag : kValueFlags) {
    if (flag.name == name) {
      return &flag;
    }
  }
  return nullptr;
}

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

// ---- Host key ----

struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
struct BignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

// One of the key's numbers by its OpenSSL parameter name; null when the key has none.
Bignum KeyNumber(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
    return nullptr;
  }
  return Bignum(number);
}

// Whether `value` mod `modulus` is `expected`.
bool Congruent(const BIGNUM* value, const BIGNUM* modulus, const BIGNUM* expected, BN_CTX* ctx) {
  const Bignum rest(BN_new());
  return rest && BN_mod(rest.get(), value, modulus, ctx) == 1 && BN_cmp(rest.get(), expected) == 0;
}

// Whether the key's numbers belong together: n = p·q, d inverts e modulo p−1 and q−1, and the CRT
// values are those of p, q and d.
bool KeyPairConsistent(EVP_PKEY* key) {
  const Bignum n = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  const Bignum e = KeyNumber(key, OSSL_PKEY_PARAM_RSA_E);
  const Bignum d = KeyNumber(key, OSSL_PKEY_PARAM_RSA_D);
  const Bignum p = KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  const Bignum q = KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  const Bignum dp = KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  const Bignum dq = KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  const Bignum qInverse = KeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  const Bignum product(BN_new());
  const Bignum ed(BN_new());
  const Bignum qq(BN_new());
  const Bignum pMinusOne(BN_dup(p.get()));
  const Bignum qMinusOne(BN_dup(q.get()));
  if (!n || !e || !d || !p || !q || !dp || !dq || !qInverse || !ctx || !product || !ed || !qq ||
      !pMinusOne || !qMinusOne || BN_sub_word(pMinusOne.get(), 1) != 1 ||
      BN_sub_word(qMinusOne.get(), 1) != 1 ||
      BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 ||
      BN_mul(ed.get(), e.get(), d.get(), ctx.get()) != 1 ||
      BN_mul(qq.get(), qInverse.get(), q.get(), ctx.get()) != 1) {
    return false;
  }
  return BN_cmp(product.get(), n.get()) == 0 &&
         Congruent(ed.get(), pMinusOne.get(), BN_value_one(), ctx.get()) &&
         Congruent(ed.get(), qMinusOne.get(), BN_value_one(), ctx.get()) &&
         Congruent(d.get(), pMinusOne.get(), dp.get(), ctx.get()) &&
         Congruent(d.get(), qMinusOne.get(), dq.get(), ctx.get()) &&
         Congruent(qq.get(), p.get(), BN_value_one(), ctx.get());
}

// ---- Start-up ----

[[noreturn]] void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

// Sessions each hold a terminal pair and the daemon its sockets: allow as many as the system does.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void LogUnreadableLines(const std::vector<size_t>& lines) {
  for (const size_t line : lines) {
    Log("authorized_keys: skipping line " + std::to_string(line) + ", which holds no readable key");
  }
}

}  // namespace

Result<Flags> ParseFlags(std::span<const std::string_view> args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (const BoolFlag* flag = FindBoolFlag(arg)) {
      flags.*(flag->field) = true;
      continue;
    }
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const ValueFlag* flag = FindFlag(name);
    if (flag == nullptr) {
      return Fail(arg.starts_with("-") ? "unknown flag " + std::string(name)
                                       : "unexpected argument " + std::string(arg));
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail("flag needs a value: " + std::string(name));
    }
    if (!flag->valid(value)) {
      return Fail("invalid value " + Quote(value) + " for flag " + std::string(name));
    }
    if (const auto* text = std::get_if<std::string Flags::*>(&flag->field)) {
      flags.** text = std::string(value);
    } else {
      std::from_chars(value.data(), value.data() + value.size(),
                      flags.*std::get<size_t Flags::*>(flag->field));
    }
  }
  return flags;
}

std::string Usage() {
  std::string usage = "Usage: mfs-sshd [flags]\n";
  const auto line = [&](std::string_view flag, std::string_view text, std::string_view def) {
    usage += "  ";
    usage += flag;
    usage.append(flag.size() < 26 ? 26 - flag.size() : 1, ' ');
    usage += text;
    if (!def.empty()) {
      usage += " (default ";
      usage += def;
      usage += ")";
    }
    usage += "\n";
  };
  line("--authorized-keys PATH", "the authorized-keys file", fixed::kAuthorizedKeysPath);
  line("--listen HOST:PORT", "the SSH listen address", fixed::kListenAddress);
  line("--ipfs-api HOST:PORT", "the IPFS daemon's HTTP RPC API", fixed::kIpfsApiAddress);
  line("--root-dir PATH", "the root folder in the IPFS file tree", fixed::kRootDir);
  line("--max-sessions N", "sessions one connection may open at once",
       std::to_string(fixed::kMaxSessions));
  line("--files", "file mode: open, save and list the files below the root from Emacs", "");
  line("--help", "print this help", "");
  line("--version", "print the version", "");
  return usage;
}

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
// a fifth of a second, a fifth of start-up.
Status ValidateKey(EVP_PKEY* key) {
  const EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1 || EVP_PKEY_private_check(ctx.get()) != 1 ||
      !KeyPairConsistent(key)) {
    return Fail(OpenSslError("crypto/rsa: invalid generated key"));
  }
  return {};
}

Result<RsaPrivateKey> generatePrivateKey(int bitSize) {
  Result<RsaPrivateKey> key = SearchRsaKey(bitSize, KeySearchesForThisProcess());
  if (!key) {
    return Fail(key.error());
  }
  if (auto valid = ValidateKey(key->get()); !valid) {
    return Fail(valid.error());
  }
  return key;
}

Result<std::string> encodePrivateKeyToPEM(const RsaPrivateKey& key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key.get(), &der);
  const std::unique_ptr<unsigned char, OpensslFree> derOwner(der);
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (length <= 0 || !bio ||
      PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der, static_cast<long>(length)) <= 0) {
    return Fail(OpenSslError("crypto/rsa: cannot encode the private key"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

int Main(std::span<const std::string_view> args) {
  auto flags = ParseFlags(args);
  if (!flags) {
    std::fprintf(stderr, "mfs-sshd: %s\n%s", flags.error().Message().c_str(), Usage().c_str());
    return 2;
  }
  if (flags->help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (flags->version) {
    std::fputs("mfs-sshd " MFS_SSHD_VERSION "\n", stdout);
    return 0;
  }
  // A peer that goes away must end only its connection, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();

  auto text = ReadWholeFile(flags->authorizedKeys);
  if (!text) {
    Fatal("Failed to load authorized_keys, err: " + text.error().Message());
  }
  AuthorizedKeys authorized = ParseAuthorizedKeys(*text);
  LogUnreadableLines(authorized.unreadableLines);

  const std::shared_ptr<IpfsClient> ipfs = NewIpfsClient(flags->ipfsApi, fixed::kIpfsCallDeadline);
  auto store = NewIPFSFilestore(ipfs, flags->rootDir);
  if (!store) {
    Fatal(store.error().Message());
  }
  SessionServices services{.filestore = std::shared_ptr<Filestore>(std::move(*store)),
                           .files = nullptr};
  if (flags->files) {
    services.files = NewIpfsFileTree(ipfs, flags->rootDir);
  }
  Sshd daemon(std::move(authorized.keys), std::move(services),
              ConnectionLimits{.maxSessions = flags->maxSessions});
  const Status served = daemon.Listen(flags->listen);
  Fatal(served ? "ssh daemon stopped" : served.error().Message());
}

}  // namespace mfs

#ifndef MFS_SSHD_NO_ENTRY
int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return mfs::Main(args);
}
#endif
