// The command line and the authorized-keys file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "main/main.h"

namespace mfs {
namespace {

// ---- Command line ----

struct FlagCase {
  std::string name;
  std::vector<std::string_view> args;
  bool ok;
  Flags want;
};

Flags With(std::string Flags::*field, std::string value) {
  Flags flags;
  flags.*field = std::move(value);
  return flags;
}

class FlagsTest : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, Parses) {
  const FlagCase& c = GetParam();
  auto flags = ParseFlags(c.args);
  ASSERT_EQ(flags.has_value(), c.ok) << (flags ? "" : flags.error().Message());
  if (!c.ok) {
    return;
  }
  EXPECT_EQ(flags->authorizedKeys, c.want.authorizedKeys);
  EXPECT_EQ(flags->listen, c.want.listen);
  EXPECT_EQ(flags->ipfsApi, c.want.ipfsApi);
  EXPECT_EQ(flags->rootDir, c.want.rootDir);
  EXPECT_EQ(flags->maxSessions, c.want.maxSessions);
  EXPECT_EQ(flags->maxClients, c.want.maxClients);
  EXPECT_EQ(flags->files, c.want.files);
  EXPECT_EQ(flags->help, c.want.help);
  EXPECT_EQ(flags->version, c.want.version);
}

Flags All() {
  Flags flags;
  flags.authorizedKeys = "/tmp/keys";
  flags.listen = "127.0.0.1:2200";
  flags.ipfsApi = "127.0.0.1:5002";
  flags.rootDir = "/r";
  return flags;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlagsTest,
    testing::Values(FlagCase{"none_gives_fixed_values", {}, true, Flags{}},
                    FlagCase{"separate_value",
                             {"--listen", "127.0.0.1:2200"},
                             true,
                             With(&Flags::listen, "127.0.0.1:2200")},
                    FlagCase{"joined_value",
                             {"--listen=127.0.0.1:2200"},
                             true,
                             With(&Flags::listen, "127.0.0.1:2200")},
                    FlagCase{"bracketed_ipv6",
                             {"--ipfs-api", "[::1]:5001"},
                             true,
                             With(&Flags::ipfsApi, "[::1]:5001")},
                    FlagCase{"all",
                             {"--authorized-keys", "/tmp/keys", "--listen", "127.0.0.1:2200",
                              "--ipfs-api", "127.0.0.1:5002", "--root-dir=/r"},
                             true,
                             All()},
                    FlagCase{"help",
                             {"--help"},
                             true,
                             [] {
                               Flags f;
                               f.help = true;
                               return f;
                             }()},
                    FlagCase{"files",
                             {"--files", "--root-dir", "/r"},
                             true,
                             [] {
                               Flags f;
                               f.files = true;
                               f.rootDir = "/r";
                               return f;
                             }()},
                    FlagCase{"files_takes_no_value", {"--files=yes"}, false, {}},
                    FlagCase{"max_sessions",
                             {"--max-sessions", "3"},
                             true,
                             [] {
                               Flags f;
                               f.maxSessions = 3;
                               return f;
                             }()},
                    FlagCase{"max_sessions_zero", {"--max-sessions=0"}, false, {}},
                    FlagCase{"max_sessions_not_number", {"--max-sessions", "3x"}, false, {}},
                    FlagCase{"max_sessions_negative", {"--max-sessions", "-1"}, false, {}},
                    FlagCase{"max_clients_in_the_file_mode",
                             {"--files", "--max-clients", "4"},
                             true,
                             [] {
                               Flags f;
                               f.files = true;
                               f.maxClients = 4;
                               return f;
                             }()},
                    FlagCase{"max_clients_without_files", {"--max-clients", "4"}, false, {}},
                    FlagCase{"max_clients_zero", {"--files", "--max-clients=0"}, false, {}},
                    FlagCase{"version",
                             {"--version"},
                             true,
                             [] {
                               Flags f;
                               f.version = true;
                               return f;
                             }()},
                    FlagCase{"unknown_flag", {"--port", "22"}, false, {}},
                    FlagCase{"positional", {"serve"}, false, {}},
                    FlagCase{"missing_value", {"--listen"}, false, {}},
                    FlagCase{"no_port", {"--listen", "127.0.0.1"}, false, {}},
                    FlagCase{"no_host", {"--listen", ":2022"}, false, {}},
                    FlagCase{"port_zero", {"--listen", "127.0.0.1:0"}, false, {}},
                    FlagCase{"port_too_big", {"--ipfs-api", "127.0.0.1:65536"}, false, {}},
                    FlagCase{"port_not_number", {"--ipfs-api", "127.0.0.1:http"}, false, {}},
                    FlagCase{"unbracketed_ipv6", {"--listen", "::1:22"}, false, {}},
                    FlagCase{"relative_root", {"--root-dir", "site"}, false, {}},
                    FlagCase{"empty_keys_path", {"--authorized-keys="}, false, {}}),
    [](const auto& param) { return param.param.name; });

// ---- Authorized keys ----

// Public keys of every type libssh reads, as ssh-keygen wrote them (the security-key forms were
// assembled from the ECDSA and Ed25519 keys; certificates signed by a throw-away CA).
constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINftaFZpb53vAdL3JbvQrO48XFIG1a96pQWeqESCfLsk c_ed25519";
constexpr std::string_view kRsa =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDAqS8bI6mGJoGUo47D/YQqVs8V/AxKlNc07vqrxRW9faK2optG/ljAtWPu/"
    "yXqxHDjYCAobw/IJlryw6AgROtr94FMv+bx+5PvuH70tJQu6X/"
    "fvcFKH6HklXo6nBv5Zt+89URlJiZiBiuA2HYoTgnb05OJ1kYM0YZQYFrRtCxhHQ== c_rsa";
constexpr std::string_view kDsa =
    "ssh-dss "
    "AAAAB3NzaC1kc3MAAACBANXMdlFObekw8com5S2eLEuyy5BW8rMr4KAGDxupldd8UZP/"
    "S8LSu+GBDdPzx67Q6ud3yGJaRSVYNENKFLdZ9KkRorCascfieslnVODIxnozLyD3XXZPtdGm0dSqV/"
    "4AHiQDNUHhgmGzz4XXfKGbHzQAilujRjLTV+JvSENcNouLAAAAFQCADZc41rj86bANj+"
    "5bnkNPY3SRhQAAAIAKZkWD8STnUn5WB23nkpr8GfJuIPSM+UZ9Kn8X4wQpwcZ2gGs3QqLRNdUDh32aoCW5P+"
    "kVYSV2s8dyKEDVFf6hKwA/"
    "vvEv9JIQb18Z3sHz4eouVM07TqclHMTdW+Dazyu+aRDvPvTtMDzzRbXfWbNa2hM/eCpi7D3QJU3n6PE+sQAAAIBBeSG/"
    "tYP16nOF1XYNFOzuzgQF+OOePoE2+fSovc/"
    "YDEw8uL70nPKu1DrvzeQGZvY92hhof8WCIpY9UuVElC9bWhTEnn7IHWk+"
    "NoMcItg3qq6E3wS1kf9OQ9maDSsDJffQ341db8anWOHLul+0mO0uzfVhRXVnViaXVmjDKAvS/Q== c_dsa";
constexpr std::string_view kP256 =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBBDYBtLU1FuvvKLaJUsc5IKBC4IqCmGOc857unNtCk"
    "+bFXiZ+XIycZ95HhSb/53PlJuh8ftPlozRcYfcrwLe2q0= p256";
constexpr std::string_view kP384 =
    "ecdsa-sha2-nistp384 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBFjBc/"
    "5MConC2o4FLqZ0baZ8dJXfvoeBslkpURbFYd8fx6h43qEoe7dtaMUOcYcCOvbQwyrDyR8BLw8jOHk3wzTEwXGMrR2V3nTq"
    "QS8mbkQwDsh/UMvYhfu/qnW6pC4RZA== p384";
constexpr std::string_view kP521 =
    "ecdsa-sha2-nistp521 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBACLHVx3UVS242t3Hx6lgMOWk4/"
    "B9KyrgqGz4NmoYItq8vQzsAtYwuH9yA6gmHMKHltIiP4Dnfwvs1xaphqvJdw5VwBYKYoeNI/"
    "1sXXA4qoCC//omUtyfu9QmdfV1wBS4s+QOLDHpKSscaqqW/wrOuCIiB0pdJAUZzfwII6qjPBj15WpXg== p521";
constexpr std::string_view kSkEcdsa =
    "sk-ecdsa-sha2-nistp256@openssh.com "
    "AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAIbmlzdHAyNTYAAABBBBDYBtLU1FuvvKLaJUsc5I"
    "KBC4IqCmGOc857unNtCk+bFXiZ+XIycZ95HhSb/53PlJuh8ftPlozRcYfcrwLe2q0AAAAEc3NoOg== sk1";
constexpr std::string_view kSkEd25519 =
    "sk-ssh-ed25519@openssh.com "
    "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAINftaFZpb53vAdL3JbvQrO48XFIG1a96pQWeqESCfLskAAAABH"
    "NzaDo= sk2";
constexpr std::string_view kEd25519Cert =
    "ssh-ed25519-cert-v01@openssh.com "
    "AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAILECmqkXWKrVE3ze5ZjGAVZ3sjF4NzLnQ5U++"
    "4mI1Vf8AAAAINftaFZpb53vAdL3JbvQrO48XFIG1a96pQWeqESCfLskAAAAAAAAAAAAAAABAAAABWlkZW50AAAACAAAAAR"
    "1c2VyAAAAAAAAAAD//////////"
    "wAAAAAAAACCAAAAFXBlcm1pdC1YMTEtZm9yd2FyZGluZwAAAAAAAAAXcGVybWl0LWFnZW50LWZvcndhcmRpbmcAAAAAAAA"
    "AFnBlcm1pdC1wb3J0LWZvcndhcm"
    "RpbmcAAAAAAAAACnBlcm1pdC1wdHkAAAAAAAAADnBlcm1pdC11c2VyLXJjAAAAAAAAAAAAAAAzAAAAC3NzaC1lZDI1NTE5"
    "AAAAIG1toLMwqfDml6dEPGV6fImr"
    "AlQo8GizaYL7bjoVPmcKAAAAUwAAAAtzc2gtZWQyNTUxOQAAAEBufH7WqRf6s7CyQIkLVl/"
    "rYXYhm85oTFJmHVtRsxnXVS38HX27wQvlkIseW5LxRUudu+mPcnMt6gIlabIotc0P ed-cert";
constexpr std::string_view kRsaCert =
    "ssh-rsa-cert-v01@openssh.com "
    "AAAAHHNzaC1yc2EtY2VydC12MDFAb3BlbnNzaC5jb20AAAAgE6Ne/KEJVY4Ht9v36pYTzLDagBXEbhYIV44w7A+d/"
    "rAAAAADAQABAAAAgQDAqS8bI6mGJoGUo47D/YQqVs8V/AxKlNc07vqrxRW9faK2optG/ljAtWPu/"
    "yXqxHDjYCAobw/IJlryw6AgROtr94FMv+bx+5PvuH70tJQu6X/"
    "fvcFKH6HklXo6nBv5Zt+"
    "89URlJiZiBiuA2HYoTgnb05OJ1kYM0YZQYFrRtCxhHQAAAAAAAAAAAAAAAQAAAAZpZGVudDIAAAAIAAAABHVzZXIAAAAAA"
    "AAAAP//////////"
    "AAAAAAAAAIIAAAAVcGVybWl0LVgxMS1mb3J3YXJkaW5nAAAAAAAAABdwZXJtaXQtYWdlbnQtZm9yd2FyZGluZwAAAAAAAA"
    "AWcGVybWl0LXBvcnQtZm9yd2Fy"
    "ZGluZwAAAAAAAAAKcGVybWl0LXB0eQAAAAAAAAAOcGVybWl0LXVzZXItcmMAAAAAAAAAAAAAADMAAAALc3NoLWVkMjU1MT"
    "kAAAAgbW2gszCp8OaXp0Q8ZXp8"
    "iasCVCjwaLNpgvtuOhU+ZwoAAABTAAAAC3NzaC1lZDI1NTE5AAAAQG/"
    "AL1PjffbQ4B1tWSsCZahMnyR7Sc61vpAVEK5ncXF69Hmazm4IjKHawCWa80W5y5Kj5sLth/"
    "54GVjk68+/Bgo= rsa-cert";

std::string Field(std::string_view line, int index) {
  for (int i = 0; i < index; ++i) {
    line = line.substr(line.find(' ') + 1);
  }
  return std::string(line.substr(0, line.find(' ')));
}

// The wire encoding a key line stands for: its base64 field, decoded.
std::string Wire(std::string_view line) {
  return *DecodeBase64(Field(line, 1));
}

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) {
    text += part;
  }
  return text;
}

struct KeysCase {
  std::string name;
  std::string text;
  std::vector<std::string_view> keys;
  std::vector<size_t> unreadable;
};

class AuthorizedKeysTest : public testing::TestWithParam<KeysCase> {};

TEST_P(AuthorizedKeysTest, Parses) {
  const KeysCase& c = GetParam();
  const AuthorizedKeys parsed = ParseAuthorizedKeys(c.text);
  std::set<std::string> want;
  for (const auto line : c.keys) {
    want.insert(Wire(line));
  }
  std::set<std::string> got;
  for (const auto& [wire, present] : parsed.keys) {
    EXPECT_TRUE(present);
    got.insert(wire);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(parsed.keys.size(), want.size());
  EXPECT_EQ(parsed.unreadableLines, c.unreadable);
}

// Replaces the key-type word of a line with another.
std::string Retyped(std::string_view line, std::string_view type) {
  return Cat({type, " ", Field(line, 1)});
}

INSTANTIATE_TEST_SUITE_P(
    Table, AuthorizedKeysTest,
    testing::Values(
        KeysCase{"empty", "", {}, {}},
        KeysCase{"one_key_line_feed", Cat({kEd25519, "\n"}), {kEd25519}, {}},
        KeysCase{"one_key_no_line_feed", std::string(kEd25519), {kEd25519}, {}},
        KeysCase{"trailing_blank_line", Cat({kEd25519, "\n\n"}), {kEd25519}, {}},
        KeysCase{"trailing_comment", Cat({kEd25519, "\n# old key\n"}), {kEd25519}, {}},
        KeysCase{"trailing_unreadable_line", Cat({kEd25519, "\nnot a key\n\n"}), {kEd25519}, {2}},
        KeysCase{"only_unreadable_lines", "garbage\nssh-ed25519 AAAA\n", {}, {1, 2}},
        KeysCase{"crlf_comments_blanks_between",
                 Cat({"# keys\r\n\r\n", kEd25519, "\r\n  \t\r\n#x\r\n", kRsa, "\r\n"}),
                 {kEd25519, kRsa},
                 {}},
        KeysCase{"carriage_return_ends_content", Cat({kEd25519, "\rjunk after\n"}), {kEd25519}, {}},
        KeysCase{"surrounding_white_space", Cat({" \t", kEd25519, " \t\n"}), {kEd25519}, {}},
        KeysCase{"key_without_comment", Retyped(kEd25519, "ssh-ed25519"), {kEd25519}, {}},
        KeysCase{"option_word", Cat({"no-pty ", kEd25519}), {kEd25519}, {}},
        KeysCase{"options_with_quoted_blanks",
                 Cat({"command=\"echo a b\",no-pty,from=\"1.2.3.4\" ", kEd25519}),
                 {kEd25519},
                 {}},
        KeysCase{"options_with_escaped_quote",
                 Cat({"command=\"say \\\"a b\\\" now\"\t ", kEd25519}),
                 {kEd25519},
                 {}},
        KeysCase{"options_to_end_of_line", "command=\"no key here\",no-pty\n", {}, {1}},
        KeysCase{"key_type_word_ignored", Retyped(kEd25519, "ssh-rsa"), {kEd25519}, {}},
        KeysCase{"unknown_type_word_ignored", Retyped(kP384, "whatever"), {kP384}, {}},
        KeysCase{
            "bad_base64", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINftaFZpb53vAdL3Jb!Q\n", {}, {1}},
        KeysCase{"duplicates_once",
                 Cat({kEd25519, "\n", Retyped(kEd25519, "ssh-ed25519"), " other\nno-pty ", kEd25519,
                      "\n"}),
                 {kEd25519},
                 {}},
        KeysCase{"every_type",
                 Cat({kEd25519,   "\n",  kRsa,         "\n",  kDsa,     "\n",     kP256,
                      "\n",       kP384, "\n",         kP521, "\n",     kSkEcdsa, "\n",
                      kSkEd25519, "\n",  kEd25519Cert, "\n",  kRsaCert, "\n"}),
                 {kEd25519, kRsa, kDsa, kP256, kP384, kP521, kSkEcdsa, kSkEd25519, kEd25519Cert,
                  kRsaCert},
                 {}}),
    [](const auto& param) { return param.param.name; });

TEST(AuthorizedKeysTest, CertificateIsStoredApartFromItsKey) {
  const AuthorizedKeys parsed = ParseAuthorizedKeys(Cat({kEd25519Cert, "\n"}));
  EXPECT_TRUE(parsed.keys.contains(Wire(kEd25519Cert)));
  EXPECT_FALSE(parsed.keys.contains(Wire(kEd25519)));
}

TEST(AuthorizedKeysTest, MissingFileNamesOperationPathAndReason) {
  auto text = ReadWholeFile("/nonexistent/authorized_keys");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "open /nonexistent/authorized_keys: no such file or directory");
}

}  // namespace
}  // namespace mfs
