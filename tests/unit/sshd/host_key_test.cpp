// The host key: RSA with two primes, e = 65537, PKCS#1 PEM that libssh reads.
#include "sshd/host_key.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "base/fixed.h"
#include "sshd/rsa_key_search.h"

namespace mfs {
namespace {

class HostKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = generatePrivateKey(fixed::kHostKeyBits);
    ASSERT_TRUE(key) << key.error().Message();
    auto pem = encodePrivateKeyToPEM(*key);
    ASSERT_TRUE(pem) << pem.error().Message();
    pem_ = new std::string(*pem);
  }
  static void TearDownTestSuite() { delete pem_; }
  static std::string* pem_;
};
std::string* HostKeyTest::pem_ = nullptr;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};

TEST_F(HostKeyTest, PemIsOnePkcs1BlockWithoutHeaders) {
  const std::string& pem = *pem_;
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem.substr(0, 80);
  EXPECT_TRUE(pem.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(pem.find("Proc-Type"), std::string::npos);
  EXPECT_EQ(pem.find("BEGIN", 6), std::string::npos);

  // The DER inside is an RSAPrivateKey of version 0, which has exactly two primes.
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &der, &length), 1);
  const std::string type = name;
  const std::string headers = header;
  const bool version0 =
      length > 7 && der[0] == 0x30 && der[4] == 0x02 && der[5] == 0x01 && der[6] == 0x00;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  EXPECT_EQ(type, "RSA PRIVATE KEY");
  EXPECT_EQ(headers, "");
  EXPECT_TRUE(version0);
}

TEST_F(HostKeyTest, KeyHas4096BitsAndExponent65537) {
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem_->data(), static_cast<int>(pem_->size())));
  const RsaPrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 4096);
  BIGNUM* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &raw), 1);
  const std::unique_ptr<BIGNUM, BnFree> e(raw);
  EXPECT_EQ(BN_get_word(e.get()), 65537u);
  BIGNUM* third = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third), 0);
  BN_free(third);
}

TEST_F(HostKeyTest, LibsshReadsItAsRsaHostKey) {
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_base64(pem_->c_str(), nullptr, nullptr, nullptr, &key), SSH_OK);
  EXPECT_EQ(ssh_key_type(key), SSH_KEYTYPE_RSA);
  EXPECT_EQ(ssh_key_is_private(key), 1);
  ssh_key_free(key);
}

TEST_F(HostKeyTest, EveryKeyIsNew) {
  auto other = generatePrivateKey(fixed::kHostKeyBits);
  ASSERT_TRUE(other);
  EXPECT_NE(*encodePrivateKeyToPEM(*other), *pem_);
}

TEST(HostKeyGenerationTest, ImpossibleSizeIsAnError) {
  EXPECT_FALSE(generatePrivateKey(64));
}

// However many searches race, the one key kept is whole and of the size asked for.
TEST(KeySearchTest, EveryNumberOfSearchesGivesOneValidKey) {
  for (const unsigned searches : {1U, 3U}) {
    SCOPED_TRACE(searches);
    auto key = SearchRsaKey(2048, searches);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
    EXPECT_TRUE(ValidateKey(key->get()));
  }
}

TEST(KeySearchTest, WhenEverySearchFailsItsReasonIsTheError) {
  auto key = SearchRsaKey(64, 3);
  ASSERT_FALSE(key);
  // OpenSSL's reason, kept by the thread that failed, reaches the caller.
  EXPECT_NE(key.error().Message().find("key size too small"), std::string::npos)
      << key.error().Message();
}

}  // namespace
}  // namespace mfs
