#include <gtest/gtest.h>

#include <string>

#include "filestore/daemon_dialect.h"

namespace mfs {
namespace {

// Which daemon a version answer names, and which Kubo releases are refused for losing data.
TEST(DaemonDialectTest, VersionAnswerNamesTheDaemonAndRefusesUnsafeKubo) {
  struct Case {
    std::string answer;
    std::string shown;  // "name version", or the start of the error
  };
  const Case cases[] = {
      {R"({"Version":"0.66.1","Commit":"","Repo":"12"})", "js-ipfs 0.66.1"},
      {R"({"Version":"0.43.1","Repo":"18","Golang":"go1.26.8"})", "kubo 0.43.1"},
      {R"({"Version":"0.41.0","Golang":"go1.25"})", "kubo 0.41.0"},
      {R"({"Version":"0.44.0-rc1","Golang":"go1.26"})", "kubo 0.44.0-rc1"},
      {R"({"Version":"1.0.0","Golang":"go1.26"})", "kubo 1.0.0"},
      {R"({"Version":"0.40.9","Golang":"go1.25"})", "error: IPFS daemon: kubo 0.40.9 loses"},
      {R"({"Version":"0.30.0","Golang":"go1.23"})", "error: IPFS daemon: kubo 0.30.0 loses"},
      {R"({"Version":"0.29.0","Golang":"go1.22"})", "error: IPFS daemon: kubo 0.29.0 loses"},
      {R"({"Version":"0.43","Golang":"go1.26"})", "error: IPFS daemon: kubo \"0.43\" is a"},
      {R"({"Version":"v0.43.1x","Golang":"go1.26"})", "error: IPFS daemon: kubo \"v0.43.1x\""},
      {R"({"Version":43,"Golang":"go1.26"})", "error: version: the answer names no version"},
      {R"(["0.43.1"])", "error: version: the answer names no version"},
      {"not json", "error: version: the answer names no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Result<DaemonIdentity> identity = IdentityFromVersion(c.answer);
    const std::string shown = identity
                                  ? std::string(identity->dialect->name) + " " + identity->version
                                  : "error: " + identity.error().Message();
    EXPECT_TRUE(shown.starts_with(c.shown)) << shown;
  }
}

// The two tables differ where the daemons do; chmod's arguments come in each daemon's order, and
// each daemon's form of a mode reads back as the mode it was given, 0 among them.
TEST(DaemonDialectTest, ModesTakeEachDaemonsForm) {
  EXPECT_EQ(JsIpfsDialect().chmodQuery("/site/a", 0600),
            (QueryPairs{{"arg", "/site/a"}, {"mode", "0600"}}));
  EXPECT_EQ(KuboDialect().chmodQuery("/site/a", 0600),
            (QueryPairs{{"arg", "0600"}, {"arg", "/site/a"}}));
  const struct {
    uint32_t mode;
    std::string kubo;  // the mode as Kubo's chmod takes it (Go's os.FileMode in octal)
    std::string js;
  } cases[] = {
      {0, "4000000", "0000"},     {0644, "0644", "0644"},      {0400, "0400", "0400"},
      {01777, "4000777", "1777"}, {04755, "40000755", "4755"}, {02070, "20000070", "2070"},
      {0100644, "0644", "0644"},  // only the bits a mode keeps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const QueryPairs kubo = KuboDialect().chmodQuery("/a", c.mode);
    const QueryPairs js = JsIpfsDialect().chmodQuery("/a", c.mode);
    EXPECT_EQ(kubo[0].second, c.kubo);
    EXPECT_EQ(js[1].second, c.js);
    EXPECT_EQ(KuboDialect().modeOfAnswer(std::stoull(c.kubo, nullptr, 8)), c.mode & 07777);
    EXPECT_EQ(JsIpfsDialect().modeOfAnswer(std::stoull(c.js, nullptr, 8)), c.mode & 07777);
  }
  // Kubo's answer for a folder carries Go's folder flag as well.
  EXPECT_EQ(KuboDialect().modeOfAnswer(020000000755), 0755u);
  EXPECT_EQ(KuboDialect().modeOfAnswer(020004000000), 0u);
}

}  // namespace
}  // namespace mfs
