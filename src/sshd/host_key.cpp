#include "sshd/host_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "sshd/rsa_key_search.h"

namespace mfs {
namespace {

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

}  // namespace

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

}  // namespace mfs
