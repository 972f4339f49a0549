// The file tree's operations from one table, run against the tree in memory and against the real
// development daemon, so that both answer alike; and the faults of saving and uploading.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "filestore/daemon_dialect.h"
#include "filestore/ipfsclient.h"
#include "filetree/filetree.h"
#include "filetree/held_bytes.h"
#include "filetree/rules.h"
#include "support/dev_daemon.h"
#include "support/plain_tree.h"
#include "support/test_readers.h"

namespace mfs {
namespace {

using testing::ReadToEnd;
using testing::TextReader;

const std::string kOdd = "/q \"'\xc3\xa4\n.txt";  // blanks, quotes, a non-ASCII letter, a newline

Status WriteText(FileTree& tree, const std::string& path, std::string text,
                 WriteOptions options = {}) {
  TextReader reader(std::move(text));
  return tree.Write(path, reader, options);
}

Result<std::string> ReadText(FileTree& tree, const std::string& path, uint64_t offset = 0,
                             std::optional<uint64_t> count = std::nullopt) {
  Result<std::unique_ptr<ReadCloser>> stream = tree.Read(path, offset, count);
  if (!stream) {
    return Fail(stream.error());
  }
  return ReadToEnd(**stream);
}

// The same few entries in every tree a case starts from.
Status Seed(FileTree& tree) {
  for (const Status& step : {
           WriteText(tree, "/a.txt", "alpha"),
           WriteText(tree, "/d/b.txt", "beta"),
           tree.MakeFolder("/d/e", false),
           tree.MakeFolder("/f", false),
           WriteText(tree, kOdd, "odd"),
       }) {
    if (!step) {
      return step;
    }
  }
  return {};
}

std::string Describe(const Entry& entry, const std::string& contents) {
  std::string text = entry.IsFolder() ? "dir" : "file:" + Quote(contents);
  if (entry.Mode != (entry.IsFolder() ? 0755u : 0644u)) {
    char mode[16];
    std::snprintf(mode, sizeof mode, " mode=%o", entry.Mode);
    text += mode;
  }
  if (entry.Mtime) {
    text += " mtime=" + std::to_string(*entry.Mtime);
  }
  return text;
}

// Every entry below "/" with what it holds, read back through List and Read.
using Snapshot = std::map<std::string, std::string>;
Status TakeSnapshot(FileTree& tree, const std::string& folder, Snapshot& out) {
  Result<std::vector<Entry>> entries = tree.List(folder);
  if (!entries) {
    return Fail(entries.error());
  }
  for (const Entry& entry : *entries) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
    std::string contents;
    if (entry.IsFolder()) {
      if (Status inner = TakeSnapshot(tree, path, out); !inner) {
        return inner;
      }
    } else if (Result<std::string> text = ReadText(tree, path); text) {
      contents = *text;
    } else {
      return Fail(text.error());
    }
    out[path] = Describe(entry, contents);
  }
  return {};
}

// "+path what" for a new or changed entry, "-path" for one that went away.
std::vector<std::string> Changes(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> changes;
  for (const auto& [path, what] : after) {
    const auto old = before.find(path);
    if (old == before.end() || old->second != what) {
      changes.push_back("+" + path + " " + what);
    }
  }
  for (const auto& [path, what] : before) {
    if (!after.contains(path)) {
      changes.push_back("-" + path);
    }
  }
  return changes;
}

// What an operation shows on success (a listing, contents), compared as text.
using Operation = std::function<Result<std::string>(FileTree&)>;

Operation Done(std::function<Status(FileTree&)> step) {
  return [step](FileTree& tree) -> Result<std::string> {
    if (Status done = step(tree); !done) {
      return Fail(done.error());
    }
    return std::string();
  };
}

Result<std::string> StatText(FileTree& tree, const std::string& path) {
  Result<Entry> entry = tree.Stat(path);
  if (!entry) {
    return Fail(entry.error());
  }
  return Quote(entry->Name) + " " + Describe(*entry, "") + " size=" + std::to_string(entry->Size);
}

Result<std::string> ListText(FileTree& tree, const std::string& path) {
  Result<std::vector<Entry>> entries = tree.List(path);
  if (!entries) {
    return Fail(entries.error());
  }
  std::string text;
  for (const Entry& entry : *entries) {
    text += Quote(entry.Name) + (entry.IsFolder() ? "/ " : ":" + std::to_string(entry.Size) + " ");
  }
  return text;
}

// A failure that stands for none of the kinds.
const Error& OtherFailure() {
  static const Error other("(a failure of no kind)");
  return other;
}

struct Case {
  std::string_view name;
  Operation run;
  const Error* kind;  // the expected error's kind; nullptr for success
  std::string shown = {};
  std::vector<std::string> changes = {};
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Stat and List
      {"stat file", [](FileTree& t) { return StatText(t, "/a.txt"); }, nullptr,
       "\"a.txt\" file:\"\" size=5"},
      {"stat root", [](FileTree& t) { return StatText(t, "/"); }, nullptr, "\"\" dir size=0"},
      {"stat odd name", [](FileTree& t) { return StatText(t, kOdd); }, nullptr,
       "\"q \\\"'\xc3\xa4\\n.txt\" file:\"\" size=3"},
      {"stat missing", [](FileTree& t) { return StatText(t, "/nope"); }, &ErrNoSuchFile()},
      {"stat below a file", [](FileTree& t) { return StatText(t, "/a.txt/x"); }, &ErrNoSuchFile()},
      {"list root", [](FileTree& t) { return ListText(t, "/"); }, nullptr,
       "\"a.txt\":5 \"d\"/ \"f\"/ \"q \\\"'\xc3\xa4\\n.txt\":3 "},
      {"list empty folder", [](FileTree& t) { return ListText(t, "/f"); }, nullptr, ""},
      {"list a file", [](FileTree& t) { return ListText(t, "/a.txt"); }, &ErrNotAFolder()},
      {"list missing", [](FileTree& t) { return ListText(t, "/nope"); }, &ErrNoSuchFile()},
      // MakeFolder
      {"mkdir",
       Done([](FileTree& t) { return t.MakeFolder("/n", false); }),
       nullptr,
       "",
       {"+/n dir"}},
      {"mkdir existing", Done([](FileTree& t) { return t.MakeFolder("/d", false); }),
       &ErrFileExists()},
      {"mkdir -p existing", Done([](FileTree& t) { return t.MakeFolder("/d", true); }), nullptr},
      {"mkdir -p on a file", Done([](FileTree& t) { return t.MakeFolder("/a.txt", true); }),
       &ErrFileExists()},
      {"mkdir without parent", Done([](FileTree& t) { return t.MakeFolder("/x/y", false); }),
       &ErrNoSuchFile()},
      {"mkdir -p with parents",
       Done([](FileTree& t) { return t.MakeFolder("/x/y", true); }),
       nullptr,
       "",
       {"+/x dir", "+/x/y dir"}},
      {"mkdir below a file", Done([](FileTree& t) { return t.MakeFolder("/a.txt/y", false); }),
       &ErrNotAFolder()},
      {"mkdir -p below a file", Done([](FileTree& t) { return t.MakeFolder("/a.txt/y/z", true); }),
       &ErrNotAFolder()},
      // Move
      {"mv into another folder",
       Done([](FileTree& t) { return t.Move("/a.txt", "/d/a2"); }),
       nullptr,
       "",
       {"+/d/a2 file:\"alpha\"", "-/a.txt"}},
      {"mv onto a file",
       Done([](FileTree& t) { return t.Move("/a.txt", "/d/b.txt"); }),
       nullptr,
       "",
       {"+/d/b.txt file:\"alpha\"", "-/a.txt"}},
      {"mv a file onto a folder", Done([](FileTree& t) { return t.Move("/a.txt", "/f"); }),
       &ErrIsAFolder()},
      {"mv a folder onto an empty folder",
       Done([](FileTree& t) { return t.Move("/d", "/f"); }),
       nullptr,
       "",
       {"+/f/b.txt file:\"beta\"", "+/f/e dir", "-/d", "-/d/b.txt", "-/d/e"}},
      {"mv onto a full folder", Done([](FileTree& t) { return t.Move("/f", "/d"); }),
       &ErrFolderNotEmpty()},
      {"mv a folder onto a file", Done([](FileTree& t) { return t.Move("/d", "/a.txt"); }),
       &ErrNotAFolder()},
      {"mv a folder below itself", Done([](FileTree& t) { return t.Move("/d", "/d/e/x"); }),
       &OtherFailure()},
      {"mv missing", Done([](FileTree& t) { return t.Move("/nope", "/z"); }), &ErrNoSuchFile()},
      {"mv into a missing folder", Done([](FileTree& t) { return t.Move("/a.txt", "/no/z"); }),
       &ErrNoSuchFile()},
      {"mv onto itself", Done([](FileTree& t) { return t.Move("/a.txt", "/a.txt"); }), nullptr},
      {"mv the root", Done([](FileTree& t) { return t.Move("/", "/z"); }), &ErrPermissionDenied()},
      {"mv an odd name",
       Done([](FileTree& t) { return t.Move(kOdd, "/d/" + kOdd.substr(1)); }),
       nullptr,
       "",
       {"+/d/q \"'\xc3\xa4\n.txt file:\"odd\"", "-/q \"'\xc3\xa4\n.txt"}},
      // Copy
      {"cp",
       Done([](FileTree& t) { return t.Copy("/a.txt", "/c"); }),
       nullptr,
       "",
       {"+/c file:\"alpha\""}},
      {"cp onto a file",
       Done([](FileTree& t) { return t.Copy("/a.txt", "/d/b.txt"); }),
       nullptr,
       "",
       {"+/d/b.txt file:\"alpha\""}},
      {"cp a folder",
       Done([](FileTree& t) { return t.Copy("/d", "/g"); }),
       nullptr,
       "",
       {"+/g dir", "+/g/b.txt file:\"beta\"", "+/g/e dir"}},
      {"cp a folder below itself", Done([](FileTree& t) { return t.Copy("/d", "/d/e/x"); }),
       &OtherFailure()},
      // Remove
      {"rm a file",
       Done([](FileTree& t) { return t.Remove("/a.txt", false); }),
       nullptr,
       "",
       {"-/a.txt"}},
      {"rm a full folder", Done([](FileTree& t) { return t.Remove("/d", false); }),
       &ErrFolderNotEmpty()},
      {"rm an empty folder",
       Done([](FileTree& t) { return t.Remove("/f", false); }),
       nullptr,
       "",
       {"-/f"}},
      {"rm -r",
       Done([](FileTree& t) { return t.Remove("/d", true); }),
       nullptr,
       "",
       {"-/d", "-/d/b.txt", "-/d/e"}},
      {"rm missing", Done([](FileTree& t) { return t.Remove("/nope", true); }), &ErrNoSuchFile()},
      {"rm the root", Done([](FileTree& t) { return t.Remove("/", true); }),
       &ErrPermissionDenied()},
      // Touch and Chmod
      {"touch",
       Done([](FileTree& t) { return t.Touch("/a.txt", 1700000000); }),
       nullptr,
       "",
       {"+/a.txt file:\"alpha\" mtime=1700000000"}},
      {"touch makes a file",
       Done([](FileTree& t) { return t.Touch("/t", 1700000000); }),
       nullptr,
       "",
       {"+/t file:\"\" mtime=1700000000"}},
      {"touch in a missing folder", Done([](FileTree& t) { return t.Touch("/no/t", 1); }),
       &ErrNoSuchFile()},
      {"chmod",
       Done([](FileTree& t) { return t.Chmod("/a.txt", 0600); }),
       nullptr,
       "",
       {"+/a.txt file:\"alpha\" mode=600"}},
      {"chmod a folder",
       Done([](FileTree& t) { return t.Chmod("/f", 0700); }),
       nullptr,
       "",
       {"+/f dir mode=700"}},
      {"chmod missing", Done([](FileTree& t) { return t.Chmod("/nope", 0600); }), &ErrNoSuchFile()},
      // Read
      {"read a range", [](FileTree& t) { return ReadText(t, "/a.txt", 1, 3); }, nullptr, "lph"},
      {"read at the end", [](FileTree& t) { return ReadText(t, "/a.txt", 5); }, nullptr, ""},
      {"read past the end", [](FileTree& t) { return ReadText(t, "/a.txt", 9); }, nullptr, ""},
      {"read a folder", [](FileTree& t) { return ReadText(t, "/d"); }, &ErrIsAFolder()},
      {"read missing", [](FileTree& t) { return ReadText(t, "/nope"); }, &ErrNoSuchFile()},
      // Write
      {"write in place",
       Done([](FileTree& t) {
         return WriteText(t, "/a.txt", "XY", {false, false, 1});
       }),
       nullptr,
       "",
       {"+/a.txt file:\"aXYha\""}},
      {"write and cut off",
       Done([](FileTree& t) {
         return WriteText(t, "/a.txt", "XY", {false, true, 1});
       }),
       nullptr,
       "",
       {"+/a.txt file:\"aXY\""}},
      {"write past the end",
       Done([](FileTree& t) {
         return WriteText(t, "/a.txt", "Z", {false, false, 7});
       }),
       nullptr,
       "",
       {"+/a.txt file:\"alpha\\x00\\x00Z\""}},
      {"write makes parents",
       Done([](FileTree& t) { return WriteText(t, "/n/m/w", "w"); }),
       nullptr,
       "",
       {"+/n dir", "+/n/m dir", "+/n/m/w file:\"w\""}},
      {"write without create", Done([](FileTree& t) {
         return WriteText(t, "/nope", "w", {false, true, 0});
       }),
       &ErrNoSuchFile()},
      {"write onto a folder", Done([](FileTree& t) { return WriteText(t, "/d", "w"); }),
       &ErrIsAFolder()},
      {"write below a file", Done([](FileTree& t) { return WriteText(t, "/a.txt/x", "w"); }),
       &ErrNotAFolder()},
      // ReplaceFile
      {"replace keeps the mode",
       Done([](FileTree& t) -> Status {
         if (Status changed = t.Chmod("/a.txt", 0600); !changed) {
           return changed;
         }
         TextReader reader("new");
         return ReplaceFile(t, "/a.txt", reader);
       }),
       nullptr,
       "",
       {"+/a.txt file:\"new\" mode=600"}},
      {"replace makes a file",
       Done([](FileTree& t) {
         TextReader reader("new");
         return ReplaceFile(t, kOdd + "2", reader);
       }),
       nullptr,
       "",
       {"+/q \"'\xc3\xa4\n.txt2 file:\"new\""}},
      {"replace a folder", Done([](FileTree& t) {
         TextReader reader("new");
         return ReplaceFile(t, "/d", reader);
       }),
       &ErrIsAFolder()},
  };
  return cases;
}

bool HasKind(const Error& error, const Error* kind) {
  if (kind != &OtherFailure()) {
    return error.Is(*kind);
  }
  for (const Error* any : {&ErrNoSuchFile(), &ErrFileExists(), &ErrNotAFolder(), &ErrIsAFolder(),
                           &ErrFolderNotEmpty(), &ErrPermissionDenied()}) {
    if (error.Is(*any)) {
      return false;
    }
  }
  return true;
}

// Runs every case on a fresh tree that `makeTree` gives for it.
void RunCases(const std::function<std::unique_ptr<FileTree>(size_t)>& makeTree) {
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    SCOPED_TRACE(std::string(c.name));
    std::unique_ptr<FileTree> tree = makeTree(i);
    ASSERT_TRUE(Seed(*tree));
    Snapshot before;
    ASSERT_TRUE(TakeSnapshot(*tree, "/", before));
    Result<std::string> shown = c.run(*tree);
    if (c.kind == nullptr) {
      ASSERT_TRUE(shown) << shown.error().Message();
      EXPECT_EQ(*shown, c.shown);
    } else {
      ASSERT_FALSE(shown) << "succeeded with " << Quote(*shown);
      EXPECT_TRUE(HasKind(shown.error(), c.kind)) << shown.error().Message();
    }
    Snapshot after;
    Status snapped = TakeSnapshot(*tree, "/", after);
    ASSERT_TRUE(snapped) << snapped.error().Message();
    EXPECT_EQ(Changes(before, after), c.changes);
  }
}

// Passes the first `limit` bytes of the contents on to the tree, then fails as a store that went
// away mid-upload would.
class FailingStore final : public testing::PlainTree {
 public:
  FailingStore(FileTree& inner, size_t limit) : inner_(inner), limit_(limit) {}

  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    CutOff cut(contents, limit_);
    return inner_.Write(path, cut, options);
  }
  Result<Entry> Stat(const std::string& path) override { return inner_.Stat(path); }
  Result<std::vector<Entry>> List(const std::string& path) override { return inner_.List(path); }
  Status MakeFolder(const std::string& path, bool parents) override {
    return inner_.MakeFolder(path, parents);
  }
  Status Move(const std::string& from, const std::string& to) override {
    return inner_.Move(from, to);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return inner_.Copy(from, to);
  }
  Status Remove(const std::string& path, bool recursive) override {
    return inner_.Remove(path, recursive);
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    return inner_.Touch(path, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override { return inner_.Chmod(path, mode); }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return inner_.Read(path, offset, count);
  }

 private:
  class CutOff final : public Reader {
   public:
    CutOff(Reader& inner, size_t limit) : inner_(inner), left_(limit) {}
    Result<size_t> Read(std::span<char> buffer) override {
      if (left_ == 0) {
        return Fail("the store went away");
      }
      Result<size_t> n = inner_.Read(buffer.first(std::min(buffer.size(), left_)));
      if (n) {
        left_ -= *n;
      }
      return n;
    }

   private:
    Reader& inner_;
    size_t left_;
  };

  FileTree& inner_;
  size_t limit_;
};

// Bigger than the upload's pipe, so that the writer has to wait for the store.
constexpr size_t kUploadSize = 3 * 1024 * 1024 + 17;

std::string Pattern(size_t size) {
  testing::PatternReader reader(7, size);
  return ReadToEnd(reader).value_or("");
}

Status WriteInPieces(Upload& upload, const std::string& data) {
  for (size_t at = 0; at < data.size(); at += 100000) {
    if (Status written = upload.Write(std::string_view(data).substr(at, 100000)); !written) {
      return written;
    }
  }
  return {};
}

// Saves that finish, are abandoned, or meet a failing store: afterwards the file holds either
// all of the new bytes or all of the old ones, and no temporary file is left beside it.
void CheckSaves(FileTree& tree) {
  const std::string data = Pattern(kUploadSize);
  ASSERT_TRUE(WriteText(tree, "/page.html", "old"));
  const auto folderHoldsOnly = [&tree](const std::string& contents) {
    EXPECT_EQ(ListText(tree, "/").value_or("?"),
              "\"page.html\":" + std::to_string(contents.size()) + " ");
    EXPECT_EQ(ReadText(tree, "/page.html").value_or("?"), contents);
  };
  {
    SCOPED_TRACE("abandoned upload");
    Result<std::unique_ptr<Upload>> upload = StartUpload(tree, "/page.html", {}, true);
    ASSERT_TRUE(upload);
    ASSERT_TRUE((*upload)->Write(std::string_view(data).substr(0, 1000)));
    (*upload)->Abort();
    folderHoldsOnly("old");
  }
  {
    SCOPED_TRACE("upload destroyed without Finish");
    Result<std::unique_ptr<Upload>> upload = StartUpload(tree, "/page.html", {}, true);
    ASSERT_TRUE(upload);
    ASSERT_TRUE((*upload)->Write("partial"));
    upload->reset();
    folderHoldsOnly("old");
  }
  {
    SCOPED_TRACE("store fails mid-upload");
    FailingStore failing(tree, 1024 * 1024);
    Result<std::unique_ptr<Upload>> upload = StartUpload(failing, "/page.html", {}, true);
    ASSERT_TRUE(upload);
    Status written = WriteInPieces(**upload, data);
    Status finished = (*upload)->Finish(std::nullopt);
    EXPECT_FALSE(written && finished);
    folderHoldsOnly("old");
  }
  {
    SCOPED_TRACE("ReplaceFile with a failing store");
    FailingStore failing(tree, 1000);
    TextReader reader(data);
    EXPECT_FALSE(ReplaceFile(failing, "/page.html", reader));
    folderHoldsOnly("old");
  }
  {
    SCOPED_TRACE("finished upload");
    Result<std::unique_ptr<Upload>> upload = StartUpload(tree, "/page.html", {}, true);
    ASSERT_TRUE(upload);
    ASSERT_TRUE(WriteInPieces(**upload, data));
    Status finished = (*upload)->Finish(std::nullopt);
    ASSERT_TRUE(finished) << finished.error().Message();
    folderHoldsOnly(data);
  }
  {
    SCOPED_TRACE("upload in place at an offset");
    Result<std::unique_ptr<Upload>> upload =
        StartUpload(tree, "/page.html", {false, false, 2}, false);
    ASSERT_TRUE(upload);
    ASSERT_TRUE((*upload)->Write("XY"));
    ASSERT_TRUE((*upload)->Finish(std::nullopt));
    folderHoldsOnly(data.substr(0, 2) + "XY" + data.substr(4));
  }
}

TEST(FiletreeOpsTest, MemoryTreeAnswersTheTable) {
  RunCases([](size_t) { return NewMemoryFileTree(); });
}

// The daemon, started once for the tests of this file that need it.
class FiletreeIpfsTest : public testing::DevDaemonSuite<FiletreeIpfsTest> {
 protected:
  static std::shared_ptr<IpfsClient> Client() {
    return NewIpfsClient(daemon_->address(), std::chrono::seconds(60));
  }
  // The tree below `root`, in the requests of the daemon that runs.
  static std::unique_ptr<FileTree> Tree(const std::string& root) {
    Result<DaemonIdentity> daemon = IdentifyDaemon(*Client());
    EXPECT_TRUE(daemon) << daemon.error().Message();
    return NewIpfsFileTree(Client(), root, daemon ? *daemon->dialect : JsIpfsDialect());
  }
  // The daemon's own MFS, whole, as seen from its root.
  static Snapshot WholeStore() {
    Snapshot all;
    std::unique_ptr<FileTree> everything = Tree("/");
    EXPECT_TRUE(TakeSnapshot(*everything, "/", all));
    return all;
  }
};

TEST_F(FiletreeIpfsTest, DaemonTreeAnswersTheTable) {
  RunCases([](size_t i) {
    const std::string root = "/case" + std::to_string(i);
    EXPECT_TRUE(Tree("/")->MakeFolder(root, false));
    return Tree(root);
  });
}

// Bytes stored apart from the tree and then placed land as the same write would: a new whole
// file, over an old one, and into one at an offset.
void CheckPlacing(FileTree& tree) {
  const std::string big(300 * 1024, 'b');
  const struct {
    const char* name;
    const char* old;  // nullptr: no file there before
    std::string bytes;
    WriteOptions options;
    std::string after;
  } cases[] = {
      {"new", nullptr, big, {}, big},
      {"replaced", "0123456789", "xyz", {}, "xyz"},
      {"at an offset",
       "0123456789",
       "AB",
       {.create = false, .truncate = false, .offset = 4},
       "0123AB6789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + std::string(c.name);
    if (c.old != nullptr) {
      ASSERT_TRUE(WriteText(tree, path, c.old));
    }
    TextReader bytes(c.bytes);
    Result<std::string> id = tree.Store(path, bytes);
    ASSERT_TRUE(id) << id.error().Message();
    Status placed = tree.Place(*id, path, c.options);
    ASSERT_TRUE(placed) << placed.error().Message();
    EXPECT_EQ(ReadText(tree, path).value_or("?"), c.after);
  }
}

TEST(FiletreeOpsTest, MemoryTreePlacesStoredBytes) {
  CheckPlacing(*NewMemoryFileTree());
}

TEST_F(FiletreeIpfsTest, DaemonTreePlacesStoredBytes) {
  ASSERT_TRUE(Tree("/")->MakeFolder("/placing", false));
  CheckPlacing(*Tree("/placing"));
}

TEST(FiletreeOpsTest, MemoryTreeSavesWholeOrNotAtAll) {
  CheckSaves(*NewMemoryFileTree());
}

TEST_F(FiletreeIpfsTest, DaemonTreeSavesWholeOrNotAtAll) {
  ASSERT_TRUE(Tree("/")->MakeFolder("/saves", false));
  CheckSaves(*Tree("/saves"));
}

// Names that climb, however they are spelled, stay below the root folder in the daemon.
TEST_F(FiletreeIpfsTest, NothingReachesTheStoreOutsideTheRootFolder) {
  const Snapshot outsideBefore = WholeStore();
  std::unique_ptr<FileTree> site = Tree("/site");
  for (const std::string name : {"/../escape", "../../escape2", "/a/../../../escape3", "//..//x"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(WriteText(*site, name, "w"));
    EXPECT_TRUE(site->MakeFolder(name + "-dir", true));
  }
  Snapshot added = WholeStore();
  for (const auto& [path, what] : outsideBefore) {
    added.erase(path);
  }
  std::vector<std::string> paths;
  for (const auto& [path, what] : added) {
    paths.push_back(path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/site", "/site/escape", "/site/escape-dir",
                                             "/site/escape2", "/site/escape2-dir", "/site/escape3",
                                             "/site/escape3-dir", "/site/x", "/site/x-dir"}));
}

TEST(FiletreeOpsTest, NormalizePathStaysBelowTheTop) {
  const struct {
    std::string_view cwd, name, normal;
  } cases[] = {
      {"/", "", "/"},
      {"/", "..", "/"},
      {"/a/b", "../c", "/a/c"},
      {"/a", "./x//y/", "/a/x/y"},
      {"/a", "/x/./y//z/..", "/x/y"},
      {"/a/b", "../../../..", "/"},
      {"/a", "b c/\xc3\xa4", "/a/b c/\xc3\xa4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizePath(c.cwd, c.name), c.normal) << c.cwd << " " << c.name;
  }
}

}  // namespace
}  // namespace mfs
