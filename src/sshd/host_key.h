// The daemon's RSA host key: made anew at every start, validated, and encoded as PEM for the SSH
// layer to parse.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace mfs {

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

}  // namespace mfs
