// The SSH layer's small pieces the daemon builds itself: base64, key encodings and fingerprints,
// admission of a key, and the pty-req payload.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "base/log.h"
#include "sshd/handles.h"
#include "sshd/sshd.h"

namespace mfs {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Digit(char c) {
  const size_t at = kBase64Alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string EncodeBase64Unpadded(std::string_view bytes) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<uint8_t>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kBase64Alphabet[(bits >> count) & 0x3Fu];
    }
  }
  if (count > 0) {
    out += kBase64Alphabet[(bits << (6 - count)) & 0x3Fu];
  }
  return out;
}

uint32_t ReadU32(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

}  // namespace

// ---- Keys ----

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail("illegal base64 data: length " + std::to_string(text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t bits = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int digit = Base64Digit(c);
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
        digit = 0;
      } else if (digit < 0 || padding > 0) {
        return Fail("illegal base64 data at input byte " + std::to_string(i + j));
      }
      bits = (bits << 6) | static_cast<uint32_t>(digit);
    }
    out += static_cast<char>(bits >> 16);
    if (padding < 2) {
      out += static_cast<char>((bits >> 8) & 0xFFu);
    }
    if (padding < 1) {
      out += static_cast<char>(bits & 0xFFu);
    }
  }
  return out;
}

Result<std::string> PublicKeyWire(ssh_key key) {
  char* base64 = nullptr;
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) {
    return Fail("ssh: cannot encode the public key");
  }
  const std::unique_ptr<char, SshCharFree> owner(base64);
  return DecodeBase64(base64);
}

Result<std::string> WireKeyType(std::string_view wire) {
  if (wire.size() < 4 || ReadU32(wire) > wire.size() - 4) {
    return Fail("ssh: short read");
  }
  return std::string(wire.substr(4, ReadU32(wire)));
}

std::string Fingerprint(std::string_view wire) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(wire.data(), wire.size(), digest, &length, EVP_sha256(), nullptr);
  return "SHA256:" +
         EncodeBase64Unpadded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<Permissions> PublicKeyCallback(const AuthorizedKeysMap& keys, std::string_view user,
                                      std::string_view keyWire) {
  if (!keys.contains(std::string(keyWire))) {
    return Fail("unknown public key for " + Quote(user));
  }
  Permissions permissions;
  permissions.Extensions["pubkey-fp"] = Fingerprint(keyWire);
  return permissions;
}

// ---- pty-req payload ----

std::optional<Dims> parseDims(std::string_view bytes) {
  if (bytes.size() < 8) {
    return std::nullopt;
  }
  return Dims{ReadU32(bytes), ReadU32(bytes.substr(4))};
}

std::optional<PtyRequest> ParsePtyRequest(std::string_view payload) {
  if (payload.size() < 4 || ReadU32(payload) > payload.size() - 4) {
    return std::nullopt;
  }
  const size_t termLength = ReadU32(payload);
  auto dims = parseDims(payload.substr(4 + termLength));
  if (!dims) {
    return std::nullopt;
  }
  return PtyRequest{std::string(payload.substr(4, termLength)), *dims};
}

}  // namespace mfs
