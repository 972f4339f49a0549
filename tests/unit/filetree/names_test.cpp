// The name rule: what the daemon would read as another path is refused, by every operation,
// before the tree is touched; everything else passes as written.
#include "filetree/names.h"

#include <gtest/gtest.h>

#include <string>

#include "filestore/daemon_dialect.h"
#include "support/test_readers.h"

namespace mfs {
namespace {

// js-ipfs splits at '\' and '^' and trims JavaScript's white space off a path's end; Kubo keeps
// these names as written.
const char* const kReadDifferentlyByJsIpfs[] = {
    "/\\",
    "/^",
    "/ ",
    "/\t",
    "/a\\b",
    "/index.html^y",
    "/sub\\x/f",
    "/index.html ",
    "/f\n",
    "/f\r",
    "/f\v",
    "/f\f",
    "/f\xc2\xa0",
    "/f\xe3\x80\x80",
    "/f\xef\xbb\xbf",
    "/f\xe2\x80\xa8",
    "/d /f",
    "/ foo\tbar baz\t",
};

// Both daemons turn bytes that are not UTF-8 into U+FFFD.
const char* const kReadDifferentlyByBoth[] = {
    "/\xff", "/\xc0\xaf", "/\xed\xa0\x80", "/f\xe2\x80", "/\xf4\x90\x80\x80", "/ok\t/\xff",
};

// Near misses of the refused names: a space at the start, or a newline before the end, is not
// trimmed, and U+0085 (\xc2\x85) is no white space to JavaScript, unlike the U+00A0 refused above.
// The four-byte emoji is valid UTF-8, whereas \xf4\x90\x80\x80 lies past U+10FFFF.
const char* const kFine[] = {
    "/",          "/a b",
    "/ lead",     "/q \"'\xc3\xa4\n.txt",
    "/x\xc2\x85", "/\xf0\x9f\x98\x80",
    "/a/b.c",     "/~$#!&*()[]{}|;:,<>?`=+%@",
};

// The ASSERT leaves only this helper, so the caller's loop still tries the remaining names.
// PrintToString escapes control and invalid bytes, which keeps a trailing tab readable in a
// failure.
void ExpectRefused(const char* path, const DaemonDialect& daemon) {
  Status checked = tree::CheckName(path, daemon);
  ASSERT_FALSE(checked) << daemon.name << " " << ::testing::PrintToString(std::string(path));
  EXPECT_TRUE(checked.error().Is(ErrInvalidName())) << checked.error().Message();
}

void ExpectPassed(const char* path, const DaemonDialect& daemon) {
  EXPECT_TRUE(tree::CheckName(path, daemon))
      << daemon.name << " " << ::testing::PrintToString(std::string(path));
}

// Each name is checked against both dialects, so a rule applied to the wrong daemon fails here as
// surely as a missing one.
TEST(NameRule, RefusesWhatTheDaemonReadsDifferentlyAndPassesTheRest) {
  for (const char* path : kReadDifferentlyByJsIpfs) {
    ExpectRefused(path, JsIpfsDialect());
    ExpectPassed(path, KuboDialect());
  }
  for (const char* path : kReadDifferentlyByBoth) {
    ExpectRefused(path, JsIpfsDialect());
    ExpectRefused(path, KuboDialect());
  }
  for (const char* path : kFine) {
    ExpectPassed(path, JsIpfsDialect());
    ExpectPassed(path, KuboDialect());
  }
}

// Every call runs before any outcome is checked, and the listing and size at the end show whether
// one of them got through.
TEST(NameRule, EveryOperationRefusesBeforeTheTreeChanges) {
  std::unique_ptr<FileTree> files = NewMemoryFileTree();
  testing::TextReader content("kept");
  ASSERT_TRUE(files->Write("/index.html", content, WriteOptions{}));
  ASSERT_TRUE(files->MakeFolder("/sub", false));
  // Trimmed, the first name would be the existing /index.html, so a Remove or Write let through
  // could hit a real file.
  for (const std::string bad : {"/index.html ", "/^", "/sub\\x"}) {
    testing::TextReader bytes("lost?");
    const Status outcomes[] = {
        files->Stat(bad) ? Status{} : Fail(files->Stat(bad).error()),
        files->List(bad) ? Status{} : Fail(files->List(bad).error()),
        files->MakeFolder(bad, true),
        files->Move("/sub", bad),
        files->Move(bad, "/moved"),
        files->Copy("/index.html", bad),
        files->Remove(bad, true),
        files->Touch(bad, 1),
        files->Chmod(bad, 0600),
        files->Read(bad, 0, std::nullopt) ? Status{} : Fail(Error("read")),
        files->Write(bad, bytes, WriteOptions{}),
        ReplaceFile(*files, bad, bytes),
    };
    for (const Status& outcome : outcomes) {
      ASSERT_FALSE(outcome) << bad;
    }
    // A missing source would fail too; the error's kind shows that the name itself was refused.
    EXPECT_TRUE(files->Move(bad, "/moved").error().Is(ErrInvalidName()));
  }
  std::vector<std::string> names;
  Result<std::vector<Entry>> listed = files->List("/");
  ASSERT_TRUE(listed);
  for (const Entry& entry : *listed) {
    names.push_back(entry.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"index.html", "sub"}));
  // Four bytes are "kept"; a write let through would have left the five of "lost?".
  EXPECT_EQ(files->Stat("/index.html")->Size, 4u);
}

}  // namespace
}  // namespace mfs
