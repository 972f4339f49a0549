// The SFTP server over a file tree in memory: each request's answer, the status codes of the
// tree's failures, files written only on close, and reads and listings in pieces.
#include "sftp/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "filetree/links.h"
#include "support/counting_tree.h"
#include "support/log_capture.h"
#include "support/test_readers.h"

namespace mfs::sftp {
namespace {

using namespace std::string_literals;

std::string U32(uint32_t value) {
  return Encoder(0, value).Finish().substr(5);
}
std::string U64(uint64_t value) {
  return U32(static_cast<uint32_t>(value >> 32)) + U32(static_cast<uint32_t>(value));
}
std::string Str(std::string_view text) {
  return U32(static_cast<uint32_t>(text.size())) + std::string(text);
}
std::string Packet(uint8_t type, uint32_t id, const std::string& fields) {
  return std::string(1, static_cast<char>(type)) + U32(id) + fields;
}
const std::string kNoAttrs = U32(0);

// A reply read field by field, as the client reads it.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string rest;

  uint32_t TakeU32() {
    const uint32_t value = static_cast<uint8_t>(rest[0]) << 24 |
                           static_cast<uint8_t>(rest[1]) << 16 |
                           static_cast<uint8_t>(rest[2]) << 8 | static_cast<uint8_t>(rest[3]);
    rest.erase(0, 4);
    return value;
  }
  std::string TakeString() {
    const uint32_t n = TakeU32();
    std::string text = rest.substr(0, n);
    rest.erase(0, n);
    return text;
  }
  uint32_t Code() {
    EXPECT_EQ(type, kStatusReply);
    return type == kStatusReply ? TakeU32() : 0xffffffff;
  }
  uint64_t TakeU64() {
    const uint64_t high = TakeU32();
    return high << 32 | TakeU32();
  }
  Attrs TakeAttrs() {
    const uint32_t flags = TakeU32();
    Attrs attrs;
    if (flags & 1) {
      attrs.size = TakeU64();
    }
    if (flags & 2) {
      attrs.uid = TakeU32();
      attrs.gid = TakeU32();
    }
    if (flags & 4) {
      attrs.permissions = TakeU32();
    }
    if (flags & 8) {
      attrs.atime = TakeU32();
      attrs.mtime = TakeU32();
    }
    return attrs;
  }
};

class SftpServerTest : public ::testing::Test {
 protected:
  SftpServerTest() : tree_(NewMemoryFileTree()), server_(std::make_unique<Server>(*tree_)) {
    Put("/a.txt", "hello");
    EXPECT_TRUE(tree_->MakeFolder("/dir", false));
  }

  void Put(const std::string& path, const std::string& contents) {
    auto upload = StartUpload(*tree_, path, WriteOptions{}, false);
    ASSERT_TRUE(upload);
    ASSERT_TRUE((*upload)->Write(contents));
    ASSERT_TRUE((*upload)->Finish(std::nullopt));
  }
  std::string Contents(const std::string& path) {
    auto reader = tree_->Read(path, 0, std::nullopt);
    EXPECT_TRUE(reader) << path;
    std::string text;
    char buffer[4096];
    while (reader) {
      auto n = (*reader)->Read(buffer);
      if (!n) {
        break;
      }
      text.append(buffer, *n);
    }
    return text;
  }
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    auto entries = tree_->List(folder);
    EXPECT_TRUE(entries) << folder;
    for (const Entry& entry : entries.value_or(std::vector<Entry>{})) {
      names.push_back(entry.Name);
    }
    return names;
  }

  Reply Ask(uint8_t type, const std::string& fields) {
    const std::string framed = Str(Packet(type, ++id_, fields));
    server_->Append(framed);
    auto answer = server_->Step();
    EXPECT_TRUE(answer && *answer);
    Reply reply;
    if (answer && *answer) {
      const std::string& bytes = **answer;
      EXPECT_EQ(bytes.size(), 4 + static_cast<size_t>(Reply{0, 0, bytes}.TakeU32()));
      reply.type = static_cast<uint8_t>(bytes[4]);
      reply.rest = bytes.substr(5);
      reply.id = reply.TakeU32();
      if (type != kInit) {
        EXPECT_EQ(reply.id, id_);
      }
    }
    return reply;
  }
  std::string OpenHandle(const std::string& path, uint32_t pflags) {
    Reply reply = Ask(kOpen, Str(path) + U32(pflags) + kNoAttrs);
    EXPECT_EQ(reply.type, kHandleReply) << path;
    return reply.TakeString();
  }
  uint32_t WriteAt(const std::string& handle, uint64_t offset, const std::string& bytes) {
    return Ask(kWrite, Str(handle) + U64(offset) + Str(bytes)).Code();
  }
  std::string ReadAt(const std::string& handle, uint64_t offset, uint32_t length) {
    Reply reply = Ask(kRead, Str(handle) + U64(offset) + U32(length));
    if (reply.type != kDataReply) {
      return "status " + std::to_string(reply.Code());
    }
    return reply.TakeString();
  }
  uint32_t Close(const std::string& handle) { return Ask(kClose, Str(handle)).Code(); }

  std::unique_ptr<FileTree> tree_;
  std::unique_ptr<Server> server_;
  uint32_t id_ = 0;
};

TEST_F(SftpServerTest, AnswersFailuresWithTheirStatusCode) {
  struct Case {
    uint8_t type;
    std::string fields;
    uint32_t code;
    std::string message;  // a part of it
  };
  const Case cases[] = {
      {kStat, Str("/missing"), kNoSuchFile, "no such file"},
      {kLstat, Str("/../etc/passwd"), kPermissionDenied, "outside the root"},
      {kRealpath, Str(".."), kPermissionDenied, "outside the root"},
      {kOpen, Str("/missing") + U32(kOpenRead) + kNoAttrs, kNoSuchFile, "no such file"},
      {kOpen, Str("/dir") + U32(kOpenRead) + kNoAttrs, kFailure, "is a directory"},
      {kOpen, Str("/a.txt") + U32(kOpenWrite | kOpenCreate | kOpenExclusive) + kNoAttrs, kFailure,
       "file exists"},
      {kOpen, Str("/nowhere/new") + U32(kOpenWrite | kOpenCreate) + kNoAttrs, kNoSuchFile,
       "no such file"},
      {kOpendir, Str("/a.txt"), kFailure, "not a directory"},
      {kRemove, Str("/dir"), kFailure, "is a directory"},
      {kRmdir, Str("/a.txt"), kFailure, "not a directory"},
      {kMkdir, Str("/dir") + kNoAttrs, kFailure, "file exists"},
      {kRename, Str("/a.txt") + Str("/dir"), kFailure, "file exists"},
      {kRead, Str("no-handle") + U64(0) + U32(10), kFailure, "no such handle"},
      {kReadlink, Str("/a.txt"), kFailure, "is not a symbolic link"},
      {kSymlink, Str("/a.txt") + Str("/l"), kOpUnsupported, "operation not supported"},
      {kExtended, Str("hardlink@openssh.com") + Str("/a.txt") + Str("/b"), kOpUnsupported,
       "links are not supported"},
      {kExtended, Str("copy-data@example.com"), kOpUnsupported, "operation unsupported"},
      {99, "", kOpUnsupported, "request type 99"},
      {kOpen, Str("/a.txt"), kBadMessage, "bad SFTP packet"},
  };
  for (const Case& c : cases) {
    Reply reply = Ask(c.type, c.fields);
    EXPECT_EQ(reply.Code(), c.code) << int(c.type) << " " << c.fields;
    EXPECT_NE(reply.TakeString().find(c.message), std::string::npos) << int(c.type) << c.fields;
  }
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"a.txt", "dir"}));
}

TEST_F(SftpServerTest, AnswersPathsAndAttributes) {
  Reply version = Ask(kInit, "");
  EXPECT_EQ(version.type, kVersionReply);
  EXPECT_EQ(version.id, kVersion);
  std::vector<std::string> offered;
  while (!version.rest.empty()) {
    offered.push_back(version.TakeString());
    version.TakeString();
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"posix-rename@openssh.com", "statvfs@openssh.com",
                                               "fstatvfs@openssh.com", "fsync@openssh.com",
                                               "hardlink@openssh.com", "limits@openssh.com"}));

  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"}, {".", "/"}, {"dir/../a.txt", "/a.txt"}, {"/dir//x/", "/dir/x"}}) {
    Reply reply = Ask(kRealpath, Str(name));
    ASSERT_EQ(reply.type, kNameReply) << name;
    EXPECT_EQ(reply.TakeU32(), 1u);
    EXPECT_EQ(reply.TakeString(), path);
  }

  ASSERT_TRUE(tree_->Touch("/a.txt", 1700000000));
  Reply stat = Ask(kStat, Str("/a.txt"));
  ASSERT_EQ(stat.type, kAttrsReply);
  EXPECT_EQ(stat.TakeAttrs(), (Attrs{.size = 5,
                                     .uid = 1000,
                                     .gid = 1000,
                                     .permissions = 0100644,
                                     .atime = 1700000000,
                                     .mtime = 1700000000}));

  // SETSTAT: permissions, mtime and size (cut and grown); owners are ignored.
  const std::string attrs = U32(0x0f) + U64(3) + U32(0) + U32(0) + U32(0600) + U32(1) + U32(2);
  EXPECT_EQ(Ask(kSetstat, Str("/a.txt") + attrs).Code(), kOk);
  EXPECT_EQ(
      Ask(kStat, Str("/a.txt")).TakeAttrs(),
      (Attrs{.size = 3, .uid = 1000, .gid = 1000, .permissions = 0100600, .atime = 2, .mtime = 2}));
  EXPECT_EQ(Contents("/a.txt"), "hel");
  EXPECT_EQ(Ask(kSetstat, Str("/a.txt") + U32(1) + U64(6)).Code(), kOk);
  EXPECT_EQ(Contents("/a.txt"), "hel\0\0\0"s);

  Reply statvfs = Ask(kExtended, Str("statvfs@openssh.com") + Str("/"));
  EXPECT_EQ(statvfs.type, kExtendedReply);
  EXPECT_EQ(statvfs.rest.size(), 11 * 8u);
}

TEST_F(SftpServerTest, FoldersMadeListedRenamedAndRemoved) {
  for (int i = 0; i < 300; ++i) {
    Put("/dir/f" + std::to_string(1000 + i), std::string(i, 'x'));
  }
  const std::string handle = [&] {
    Reply reply = Ask(kOpendir, Str("/dir"));
    EXPECT_EQ(reply.type, kHandleReply);
    return reply.TakeString();
  }();
  std::vector<std::string> names;
  std::vector<std::string> dots;
  for (;;) {
    Reply reply = Ask(kReaddir, Str(handle));
    if (reply.type == kStatusReply) {
      EXPECT_EQ(reply.Code(), kEof);
      break;
    }
    ASSERT_EQ(reply.type, kNameReply);
    for (uint32_t n = reply.TakeU32(); n > 0; --n) {
      const std::string name = reply.TakeString();
      if (name == "." || name == "..") {
        EXPECT_TRUE(reply.TakeString().starts_with("drwxr-xr-x"));
        (void)reply.TakeAttrs();
        dots.push_back(name);
        continue;
      }
      names.push_back(name);
      const std::string longName = reply.TakeString();
      EXPECT_TRUE(longName.starts_with("-rw-r--r--    1 vorlan   vorlan   ")) << longName;
      EXPECT_TRUE(longName.ends_with(" " + names.back())) << longName;
      EXPECT_EQ(reply.TakeAttrs().size, std::stoul(names.back().substr(1)) - 1000);
    }
    EXPECT_EQ(reply.rest, "");
  }
  EXPECT_EQ(dots, (std::vector<std::string>{".", ".."}));
  ASSERT_EQ(names.size(), 300u);
  EXPECT_EQ(names.front(), "f1000");
  EXPECT_EQ(names.back(), "f1299");
  EXPECT_EQ(Close(handle), kOk);

  EXPECT_EQ(Ask(kMkdir, Str("/dir/sub") + kNoAttrs).Code(), kOk);
  EXPECT_EQ(Ask(kRmdir, Str("/dir")).Code(), kFailure);
  EXPECT_EQ(Ask(kRmdir, Str("/dir/sub")).Code(), kOk);
  EXPECT_EQ(
      Ask(kExtended, Str("posix-rename@openssh.com") + Str("/a.txt") + Str("/dir/f1001")).Code(),
      kOk);
  EXPECT_EQ(Contents("/dir/f1001"), "hello");
  EXPECT_EQ(Ask(kRename, Str("/dir/f1001") + Str("/b.txt")).Code(), kOk);
  EXPECT_EQ(Ask(kRemove, Str("/b.txt")).Code(), kOk);
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"dir"}));
}

// MKDIR's mode less the umask, as mkdir(2) makes it; the mode a new folder has already costs no
// change of the store. RMDIR leaves a folder that is not empty to the tree's own refusal.
TEST_F(SftpServerTest, FoldersCostNoChangeOrListingTheTreeDoesWithout) {
  struct Case {
    std::string attrs;
    uint32_t shown;
    int chmods;
  };
  const Case cases[] = {
      {kNoAttrs, 040755, 0},
      {U32(0x04) + U32(0755), 040755, 0},
      {U32(0x04) + U32(040777), 040755, 0},  // sshfs sends the type bits too
      {U32(0x04) + U32(02755), 040755, 0},   // no set-id bits on a new folder
      {U32(0x04) + U32(0700), 040700, 1},
      {U32(0x04) + U32(0751), 040751, 1},
  };
  auto counting = std::make_unique<testing::CountingTree>();
  testing::CountingTree& tree = *counting;
  tree_ = std::move(counting);
  server_ = std::make_unique<Server>(*tree_);
  for (const Case& c : cases) {
    tree.calls["chmod"] = 0;
    EXPECT_EQ(Ask(kMkdir, Str("/made") + c.attrs).Code(), kOk);
    EXPECT_EQ(Ask(kStat, Str("/made")).TakeAttrs().permissions, c.shown) << std::oct << c.shown;
    EXPECT_EQ(tree.Count("chmod"), c.chmods) << std::oct << c.shown;
    EXPECT_EQ(Ask(kRmdir, Str("/made")).Code(), kOk);
  }
  EXPECT_EQ(Ask(kMkdir, Str("/made") + kNoAttrs).Code(), kOk);
  Put("/made/kept", "kept");
  Reply full = Ask(kRmdir, Str("/made"));
  EXPECT_EQ(full.Code(), kFailure);
  EXPECT_NE(full.TakeString().find("directory not empty"), std::string::npos);
  EXPECT_EQ(Contents("/made/kept"), "kept");
  EXPECT_EQ(tree.Count("ls"), 0);
}

TEST_F(SftpServerTest, WrittenFileReplacesTheOldOneOnlyOnClose) {
  LogCapture log;
  const std::string handle = OpenHandle("/a.txt", kOpenWrite | kOpenCreate | kOpenTruncate);
  EXPECT_EQ(WriteAt(handle, 0, "new "), kOk);
  EXPECT_EQ(WriteAt(handle, 4, "contents"), kOk);
  EXPECT_EQ(Contents("/a.txt"), "hello");
  Reply fstat = Ask(kFstat, Str(handle));
  EXPECT_EQ(fstat.TakeAttrs().size, 12u);
  // A write elsewhere, then one that goes on from there.
  EXPECT_EQ(WriteAt(handle, 0, "N"), kOk);
  EXPECT_EQ(WriteAt(handle, 1, "EW"), kOk);
  EXPECT_EQ(ReadAt(handle, 2, 100), "W contents");
  EXPECT_EQ(Close(handle), kOk);
  EXPECT_EQ(Contents("/a.txt"), "NEW contents");
  EXPECT_EQ(Names("/"), (std::vector<std::string>{"a.txt", "dir"}));

  // Without truncation the file is written in place, at offsets or at its end.
  const std::string inPlace = OpenHandle("/a.txt", kOpenWrite);
  EXPECT_EQ(WriteAt(inPlace, 4, "CON"), kOk);
  EXPECT_EQ(Close(inPlace), kOk);
  const std::string appended = OpenHandle("/a.txt", kOpenWrite | kOpenAppend);
  EXPECT_EQ(WriteAt(appended, 0, "!"), kOk);
  EXPECT_EQ(Close(appended), kOk);
  EXPECT_EQ(Contents("/a.txt"), "NEW CONtents!");

  const std::string fresh = OpenHandle("/dir/new", kOpenWrite | kOpenCreate | kOpenTruncate);
  EXPECT_EQ(Close(fresh), kOk);
  EXPECT_EQ(Contents("/dir/new"), "");
  EXPECT_EQ(Ask(kRemove, Str("/dir/new")).Code(), kOk);

  const std::string text = log.Text();
  EXPECT_NE(text.find("sftp: opened for writing \"/a.txt\""), std::string::npos) << text;
  EXPECT_NE(text.find("sftp: removed \"/dir/new\""), std::string::npos) << text;
  EXPECT_EQ(text.find("contents"), std::string::npos) << text;
}

// What scp and sftp -p send before closing an upload: the size written so far and a mode, either
// of which may be what the file has already or not.
TEST_F(SftpServerTest, FsetstatOnAnUploadChangesOnlyWhatDiffers) {
  struct Case {
    uint32_t pflags;
    std::string written;  // at offset 0
    uint32_t attrs;       // 0x01 size, 0x04 permissions
    uint64_t size;
    uint32_t permissions;
    std::string contents;
    uint32_t mode;
  };
  const uint32_t kTruncating = kOpenWrite | kOpenCreate | kOpenTruncate;
  const Case cases[] = {
      {kTruncating, "new bytes", 0x05, 9, 0644, "new bytes", 0644},
      {kTruncating, "new bytes", 0x05, 3, 0600, "new", 0600},
      {kTruncating, "new", 0x01, 5, 0, "new\0\0"s, 0600},  // the old file's mode stays
      {kOpenWrite, "HE", 0x01, 5, 0, "HEllo", 0600},       // in place: the size of the old file
      {kOpenWrite, "HE", 0x05, 2, 0644, "HE", 0644},
  };
  for (const Case& c : cases) {
    Put("/a.txt", "hello");
    ASSERT_TRUE(tree_->Chmod("/a.txt", 0600));
    const std::string handle = OpenHandle("/a.txt", c.pflags);
    EXPECT_EQ(WriteAt(handle, 0, c.written), kOk);
    EXPECT_EQ(Ask(kFsetstat, Str(handle) + U32(c.attrs) + U64(c.size) +
                                 (c.attrs & 0x04 ? U32(c.permissions) : ""))
                  .Code(),
              kOk);
    EXPECT_EQ(Close(handle), kOk);
    EXPECT_EQ(Contents("/a.txt"), c.contents) << c.written << " " << c.size;
    EXPECT_EQ(tree_->Stat("/a.txt")->Mode, c.mode) << c.written << " " << c.size;
  }
  // A new file takes the mode it is given, the default one too.
  for (const uint32_t mode : {0644u, 0640u}) {
    const std::string handle = OpenHandle("/dir/new", kTruncating);
    EXPECT_EQ(WriteAt(handle, 0, "x"), kOk);
    EXPECT_EQ(Ask(kFsetstat, Str(handle) + U32(0x05) + U64(1) + U32(mode)).Code(), kOk);
    EXPECT_EQ(Close(handle), kOk);
    EXPECT_EQ(tree_->Stat("/dir/new")->Mode, mode);
    EXPECT_EQ(Ask(kRemove, Str("/dir/new")).Code(), kOk);
  }
}

// What an fsync answered is the file's; anything else written before the client vanished is not.
TEST_F(SftpServerTest, VanishedClientLeavesTheOldFileWhole) {
  for (uint32_t pflags : {kOpenWrite | kOpenCreate | kOpenTruncate, kOpenWrite | kOpenCreate}) {
    for (const bool synced : {false, true}) {
      Put("/a.txt", "hello");
      const std::string handle = OpenHandle("/a.txt", pflags);
      EXPECT_EQ(WriteAt(handle, 0, "half of the new"), kOk);
      if (synced) {
        EXPECT_EQ(Ask(kExtended, Str("fsync@openssh.com") + Str(handle)).Code(), kOk);
      }
      EXPECT_EQ(WriteAt(handle, 15, " and the rest"), kOk);
      server_ = std::make_unique<Server>(*tree_);
      EXPECT_EQ(Contents("/a.txt"), synced ? "half of the new" : "hello") << pflags;
      EXPECT_EQ(Names("/"), (std::vector<std::string>{"a.txt", "dir"}));
    }
  }
  // A file that the open made shows at once, and goes again with the client.
  const std::string handle = OpenHandle("/dir/new", kOpenWrite | kOpenCreate | kOpenTruncate);
  EXPECT_EQ(WriteAt(handle, 0, "partial"), kOk);
  EXPECT_EQ(Ask(kStat, Str("/dir/new")).TakeAttrs().size, 7u);  // what the client wrote so far
  EXPECT_EQ(Contents("/dir/new"), "");  // while the store holds the empty file until Close
  server_ = std::make_unique<Server>(*tree_);
  EXPECT_EQ(Names("/dir"), std::vector<std::string>{});
}

TEST_F(SftpServerTest, ReadsInPiecesAtAnyOffset) {
  std::string contents;
  for (int i = 0; i < 20000; ++i) {
    contents += static_cast<char>('a' + i % 26);
  }
  Put("/big", contents);
  const std::string handle = OpenHandle("/big", kOpenRead);
  std::string sequential;
  for (uint64_t offset = 0;; offset += 4096) {
    const std::string piece = ReadAt(handle, offset, 4096);
    if (piece == "status 1") {
      break;
    }
    sequential += piece;
  }
  EXPECT_EQ(sequential, contents);
  for (uint64_t offset : {19999u, 7u, 12345u, 0u}) {
    EXPECT_EQ(ReadAt(handle, offset, 10), contents.substr(offset, 10)) << offset;
  }
  EXPECT_EQ(ReadAt(handle, 20000, 10), "status 1");
  EXPECT_EQ(Close(handle), kOk);
}

// A client that sizes its requests to the limits gets them served whole: a WRITE of the most
// it may carry, and a READ of the most it may ask for, whose DATA reply stays within the 256 KiB
// packet that clients take. Asking for more reads no more.
TEST_F(SftpServerTest, LimitsAreWhatReadsAndWritesTakeAtMost) {
  Reply limits = Ask(kExtended, Str("limits@openssh.com"));
  ASSERT_EQ(limits.type, kExtendedReply);
  const uint64_t maxPacket = limits.TakeU64();
  const uint64_t maxRead = limits.TakeU64();
  const uint64_t maxWrite = limits.TakeU64();
  EXPECT_EQ(limits.TakeU64(), SessionBounds{}.maxHandles);
  EXPECT_TRUE(limits.rest.empty());
  EXPECT_GE(maxRead, 32 * 1024u);
  EXPECT_LE(maxRead + 13, 256 * 1024u);
  EXPECT_GT(maxPacket, maxWrite);

  std::string contents(maxWrite, '\0');
  for (size_t i = 0; i < contents.size(); ++i) {
    contents[i] = static_cast<char>(i * 7 + i / 251);
  }
  const std::string written = OpenHandle("/big", kOpenWrite | kOpenCreate | kOpenTruncate);
  ASSERT_EQ(WriteAt(written, 0, contents), kOk);
  ASSERT_EQ(WriteAt(written, maxWrite, contents), kOk);
  ASSERT_EQ(Close(written), kOk);

  const std::string handle = OpenHandle("/big", kOpenRead);
  const std::string both = contents + contents;
  EXPECT_TRUE(ReadAt(handle, 0, static_cast<uint32_t>(maxRead)) == both.substr(0, maxRead));
  EXPECT_TRUE(ReadAt(handle, maxRead, 1024 * 1024) == both.substr(maxRead, maxRead));
  EXPECT_EQ(Close(handle), kOk);
}

// Over a tree that keeps links (as Kubo's): SYMLINK takes the target first, as OpenSSH sends
// it; READLINK and LSTAT show the link itself, STAT what it names inside the tree only.
TEST(SftpLinks, MakeReadAndFollowLinksInsideTheTree) {
  const std::shared_ptr<FileTree> tree = NewLinkFollowingTree(NewMemoryFileTree(true));
  Server server(*tree);
  {
    testing::TextReader hello("hello");
    ASSERT_TRUE(tree->Write("/a.txt", hello, WriteOptions{}));
  }
  uint32_t id = 0;
  const auto ask = [&](uint8_t type, const std::string& fields) {
    server.Append(Str(Packet(type, ++id, fields)));
    auto answer = server.Step();
    EXPECT_TRUE(answer && *answer);
    Reply reply{0, 0, answer && *answer ? **answer : std::string(9, '\0')};
    reply.TakeU32();
    reply.type = static_cast<uint8_t>(reply.rest[0]);
    reply.rest.erase(0, 1);
    reply.id = reply.TakeU32();
    return reply;
  };
  EXPECT_EQ(ask(kSymlink, Str("a.txt") + Str("/l")).Code(), kOk);
  EXPECT_EQ(ask(kSymlink, Str("../../../a.txt") + Str("/up")).Code(), kOk);
  EXPECT_EQ(ask(kSymlink, Str("x") + Str("/l")).Code(), kFailure);  // taken
  EXPECT_EQ(ask(kSymlink, Str("x") + Str("/../outside")).Code(), kPermissionDenied);

  Reply target = ask(kReadlink, Str("/l"));
  ASSERT_EQ(target.type, kNameReply);
  EXPECT_EQ(target.TakeU32(), 1u);
  EXPECT_EQ(target.TakeString(), "a.txt");

  struct Case {
    uint8_t type;
    std::string path;
    uint32_t fileType;
    uint64_t size;
  };
  const Case cases[] = {
      {kLstat, "/l", S_IFLNK, 5},  // the target's text, "a.txt"
      {kStat, "/l", S_IFREG, 5},
      {kLstat, "/up", S_IFLNK, 14},
      {kStat, "/up", S_IFREG, 5},  // ".." stops at the root: /a.txt
  };
  for (const Case& c : cases) {
    Reply reply = ask(c.type, Str(c.path));
    ASSERT_EQ(reply.type, kAttrsReply) << c.path;
    const Attrs attrs = reply.TakeAttrs();
    EXPECT_EQ(attrs.permissions.value_or(0) & S_IFMT, c.fileType) << int(c.type) << " " << c.path;
    EXPECT_EQ(attrs.size.value_or(0), c.size) << int(c.type) << " " << c.path;
  }
  EXPECT_EQ(ask(kRemove, Str("/l")).Code(), kOk);
  EXPECT_EQ(ask(kLstat, Str("/l")).Code(), kNoSuchFile);
  EXPECT_TRUE(tree->Stat("/a.txt"));
}

}  // namespace
}  // namespace mfs::sftp
