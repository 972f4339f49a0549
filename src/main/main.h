// Start-up: the fixed values, the command line, the authorized keys and the host key.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshd/sshd.h"

namespace mfs::fixed {

inline constexpr std::string_view kAuthorizedKeysPath = "/home/vorlan/.ssh/authorized_keys";
inline constexpr std::string_view kIpfsApiAddress = "127.0.0.1:5001";
inline constexpr std::string_view kRootDir = "/vorlan-website";
inline constexpr std::string_view kListenAddress = "0.0.0.0:2022";
inline constexpr int kHostKeyBits = 4096;
inline constexpr std::string_view kPrompt = "user@host:/# ";
inline constexpr std::chrono::seconds kIpfsCallDeadline{600};

// A client that has not finished the handshake and authentication by then is cut off, so that
// one stalled connection cannot keep every other client waiting.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// Keep-alive period of accepted TCP connections.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};
// The counted authentication failure that ends a connection.
inline constexpr int kMaxAuthFailures = 6;
inline constexpr std::string_view kTooManyAuthFailures = "too many authentication failures";
// Stack of a session's command-loop thread: small, so that hundreds of sessions fit.
inline constexpr size_t kSessionStackBytes = 256 * 1024;
// The file mode's interpreter recurses as commands nest (bounded): its session threads get more.
inline constexpr size_t kFileModeStackBytes = 1024 * 1024;
// Pause before accept(2) is tried again after a transient failure, doubled up to the maximum.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// Connections that have not logged in yet: from kStartupsBegin on, a new one is dropped with a
// chance that grows from kStartupsRate percent to 100 at kStartupsFull; at most
// kStartupsPerSource of them come from one address.
inline constexpr size_t kStartupsBegin = 10;
inline constexpr unsigned kStartupsRate = 30;
inline constexpr size_t kStartupsFull = 100;
inline constexpr size_t kStartupsPerSource = 30;
// Sessions one connection may have open at once; the benchmark opens 500.
inline constexpr size_t kMaxSessions = 1000;
// How long an ended connection waits for the client to close its side before the socket goes.
inline constexpr std::chrono::milliseconds kCloseLinger{1000};

}  // namespace mfs::fixed

namespace mfs {

// The command line. Every flag is optional and defaults to the fixed value.
struct Flags {
  std::string authorizedKeys{fixed::kAuthorizedKeysPath};
  std::string listen{fixed::kListenAddress};
  std::string ipfsApi{fixed::kIpfsApiAddress};
  std::string rootDir{fixed::kRootDir};
  size_t maxSessions = fixed::kMaxSessions;
  bool files = false;  // the file mode: command lines interpreted over the files below the root
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name ("--flag VALUE" or "--flag=VALUE"). An unknown
// flag, a missing or malformed value, or a positional argument is an error.
Result<Flags> ParseFlags(std::span<const std::string_view> args);
std::string Usage();

// The key set of an authorized-keys text, and the numbers (from 1) of the lines that are neither
// blank nor comments and yet hold no readable key; those lines are skipped.
struct AuthorizedKeys {
  AuthorizedKeysMap keys;
  std::vector<size_t> unreadableLines;
};
AuthorizedKeys ParseAuthorizedKeys(std::string_view text);

// The wire encoding of the key on one line's content (CR and surrounding white space already
// removed), or an error when the line holds none.
Result<std::string> ParseAuthorizedKeyEntry(std::string_view content);

Result<std::string> ReadWholeFile(const std::string& path);

// An RSA private key held by OpenSSL.
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using RsaPrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Two primes, public exponent 65537, from the system's random source; validated.
Result<RsaPrivateKey> generatePrivateKey(int bitSize);
// The checks generatePrivateKey makes on a new key: OpenSSL's checks of each half, and that the
// numbers belong together (n = p·q, e·d ≡ 1 mod p−1 and q−1, the CRT values).
Status ValidateKey(EVP_PKEY* key);
// One PEM block "RSA PRIVATE KEY" without headers around the key's PKCS#1 DER encoding.
Result<std::string> encodePrivateKeyToPEM(const RsaPrivateKey& key);

// The program: flags, then start-up in order; returns the exit status (1 after a fatal failure,
// 2 for a bad command line, 0 after --help).
int Main(std::span<const std::string_view> args);

}  // namespace mfs
