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

// The two tables differ where the daemons do; chmod's arguments come in each daemon's order.
TEST(DaemonDialectTest, ChmodTakesEachDaemonsForm) {
  EXPECT_EQ(JsIpfsDialect().chmodQuery("/site/a", "0600"),
            (QueryPairs{{"arg", "/site/a"}, {"mode", "0600"}}));
  EXPECT_EQ(KuboDialect().chmodQuery("/site/a", "0600"),
            (QueryPairs{{"arg", "0600"}, {"arg", "/site/a"}}));
}

}  // namespace
}  // namespace mfs
