// The validation of a new host key: a consistent key passes; a key with any one number changed is
// refused.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "sshd/host_key.h"

namespace mfs {
namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

const char* const kNumbers[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

class KeyCheckTest : public testing::TestWithParam<std::string> {
 protected:
  // A smaller key than the host key keeps the suite quick; the checks do not depend on the size.
  static void SetUpTestSuite() { key_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  // The key rebuilt from its numbers, with `changed` (if any) increased by two.
  static RsaPrivateKey Rebuilt(const std::string& changed) {
    const std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(
        OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    std::vector<Bignum> numbers;
    for (const char* name : kNumbers) {
      BIGNUM* raw = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(key_, name, &raw), 1) << name;
      numbers.emplace_back(raw);
      if (name == changed) {
        EXPECT_EQ(BN_add_word(raw, 2), 1);
      }
      EXPECT_EQ(OSSL_PARAM_BLD_push_BN(build.get(), name, raw), 1);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build.get());
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params), 1);
    OSSL_PARAM_free(params);
    return RsaPrivateKey(key);
  }

  static EVP_PKEY* key_;
};
EVP_PKEY* KeyCheckTest::key_ = nullptr;

TEST_F(KeyCheckTest, ConsistentKeyPasses) {
  ASSERT_NE(key_, nullptr);
  EXPECT_TRUE(ValidateKey(key_));
  const RsaPrivateKey rebuilt = Rebuilt("");
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(ValidateKey(rebuilt.get()));
}

TEST_P(KeyCheckTest, KeyWithOneNumberChangedIsRefused) {
  const RsaPrivateKey changed = Rebuilt(GetParam());
  ASSERT_TRUE(changed);
  const Status valid = ValidateKey(changed.get());
  ASSERT_FALSE(valid);
  EXPECT_TRUE(valid.error().Message().starts_with("crypto/rsa: invalid generated key"));
}

std::string TestName(const testing::TestParamInfo<std::string>& number) {
  std::string name = number.param;
  std::erase(name, '-');
  return name;
}

INSTANTIATE_TEST_SUITE_P(EachNumber, KeyCheckTest,
                         testing::ValuesIn(std::vector<std::string>(std::begin(kNumbers),
                                                                    std::end(kNumbers))),
                         TestName);

}  // namespace
}  // namespace mfs
