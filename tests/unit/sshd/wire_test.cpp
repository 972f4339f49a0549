// The SSH layer's small pieces the daemon builds itself: base64, fingerprints, admission, and the
// pty-req payload.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sshd/sshd.h"

namespace mfs {
namespace {

using namespace std::string_literals;

struct Base64Case {
  std::string text;
  std::optional<std::string> bytes;
};

TEST(Base64Test, DecodesPaddedStandardAlphabetOnly) {
  const Base64Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"s},
      {"Zg=", std::nullopt},
      {"Zg", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=a", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    }
  }
}

constexpr std::string_view kEd25519Base64 =
    "AAAAC3NzaC1lZDI1NTE5AAAAINftaFZpb53vAdL3JbvQrO48XFIG1a96pQWeqESCfLsk";

TEST(FingerprintTest, MatchesSshKeygen) {
  const std::string wire = *DecodeBase64(kEd25519Base64);
  // ssh-keygen -lf of the same key.
  EXPECT_EQ(Fingerprint(wire), "SHA256:UVMEJ3YdlTyMnQ9CgMuLDYsGwqt2yR7YSWBpcHDzQfA");
  EXPECT_EQ(Fingerprint(wire).size(), 50u);
}

TEST(PublicKeyWireTest, IsTheBlobOfTheKey) {
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_base64(kEd25519Base64.data(), SSH_KEYTYPE_ED25519, &key), SSH_OK);
  auto wire = PublicKeyWire(key);
  ssh_key_free(key);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, *DecodeBase64(kEd25519Base64));
  EXPECT_EQ(*WireKeyType(*wire), "ssh-ed25519");
  EXPECT_FALSE(WireKeyType("\x00\x00\x00\x09short"s));
}

TEST(PublicKeyCallbackTest, AdmitsAuthorizedKeysUnderAnyUserOnly) {
  const std::string wire = *DecodeBase64(kEd25519Base64);
  const AuthorizedKeysMap keys{{wire, true}};
  for (const std::string user : {"root", "", "anyone"}) {
    auto admitted = PublicKeyCallback(keys, user, wire);
    ASSERT_TRUE(admitted) << user;
    EXPECT_EQ(admitted->Extensions,
              (std::map<std::string, std::string>{{"pubkey-fp", Fingerprint(wire)}}));
  }
  auto refused = PublicKeyCallback(keys, "bo\"b", wire.substr(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown public key for \"bo\\\"b\"");
  EXPECT_FALSE(PublicKeyCallback({}, "root", wire));
}

TEST(PtyRequestTest, ReadsTermAndSizesWithinThePayload) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<PtyRequest> want;
  };
  const std::string dims = "\x00\x00\x00\x50\x00\x00\x00\x18"s;  // 80 x 24
  const std::string modes = "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00"s;
  const Case cases[] = {
      {"full", "\x00\x00\x00\x05xterm"s + dims + modes, PtyRequest{"xterm", {80, 24}}},
      {"sizes_only", "\x00\x00\x00\x00"s + dims, PtyRequest{"", {80, 24}}},
      {"high_bits_kept", "\x00\x00\x00\x01x\xff\xff\xff\xff\x00\x01\x11\x70"s,
       PtyRequest{"x", {0xFFFFFFFFu, 70000u}}},
      {"empty", "", std::nullopt},
      {"short_length", "\x00\x00\x05"s, std::nullopt},
      {"length_past_end", "\x00\x00\x00\x40xterm"s + dims, std::nullopt},
      {"length_overflows", "\xff\xff\xff\xffxterm"s + dims + modes, std::nullopt},
      {"sizes_cut_short", "\x00\x00\x00\x05xterm"s + dims.substr(0, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParsePtyRequest(c.payload);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->termEnv, c.want->termEnv) << c.name;
      EXPECT_EQ(got->dims.width, c.want->dims.width) << c.name;
      EXPECT_EQ(got->dims.height, c.want->dims.height) << c.name;
    }
  }
  EXPECT_FALSE(parseDims(dims.substr(1)));
  EXPECT_EQ(parseDims(dims + "extra")->width, 80u);
}

}  // namespace
}  // namespace mfs
