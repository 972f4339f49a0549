// The file tree in the daemon's MFS below the root folder. Every client path is normalised again
// and prefixed with the root folder, so that no call names anything outside it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "filestore/daemon_dialect.h"
#include "filestore/ipfsclient.h"
#include "filetree/filetree.h"
#include "filetree/names.h"
#include "filetree/node_listing.h"
#include "filetree/rules.h"
#include "filetree/saves.h"

namespace mfs {

namespace {

using tree::PathError;

// Reading at or past the end of a file, which js-ipfs refuses while a file system gives nothing.
const Error& ErrPastTheEnd() {
  static const Error kind("offset past the end of the file");
  return kind;
}

// The messages of js-ipfs 0.66 and Kubo (after "command: ") and the kind each one stands for.
struct KnownAnswer {
  enum class Match { kWhole, kPrefix, kSuffix, kContains };
  Match match;
  std::string_view text;
  const Error& (*kind)();
};
constexpr KnownAnswer kKnownAnswers[] = {
    // files/stat, files/rm, files/ls, files/write without create, files/touch, files/mv
    {KnownAnswer::Match::kSuffix, " does not exist", ErrNoSuchFile},
    {KnownAnswer::Match::kPrefix, "Intermediate directory path ", ErrNoSuchFile},  // files/mkdir
    {KnownAnswer::Match::kPrefix, "destination did not exist", ErrNoSuchFile},     // mv, cp
    {KnownAnswer::Match::kWhole, "directory already has entry by that name", ErrFileExists},
    {KnownAnswer::Match::kWhole, "file already exists", ErrFileExists},  // files/mkdir
    {KnownAnswer::Match::kSuffix, ": Not a directory", ErrNotAFolder},   // files/write
    {KnownAnswer::Match::kSuffix, " is a directory, use -r to remove directories", ErrIsAFolder},
    {KnownAnswer::Match::kSuffix, " was not a file or raw bytes", ErrIsAFolder},  // files/read
    {KnownAnswer::Match::kWhole, "not a file", ErrIsAFolder},                     // files/write
    {KnownAnswer::Match::kWhole, "Offset must be less than the file size", ErrPastTheEnd},
    // Kubo: files/read and files/write of a folder, files/mkdir below a file, files/read at or
    // past the end ("offset was past end of file (N > M)")
    {KnownAnswer::Match::kSuffix, " was not a file", ErrIsAFolder},
    {KnownAnswer::Match::kSuffix, " was not a directory", ErrNotAFolder},
    {KnownAnswer::Match::kPrefix, "offset was past end of file (", ErrPastTheEnd},
    // Kubo: files/mv into a folder that is a symbolic link ("PATH/ is not a directory")
    {KnownAnswer::Match::kSuffix, " is not a directory", ErrNotAFolder},
    // Kubo: files/rm below a symbolic link (a bare JSON string: "PATH: expected *mfs.Directory,
    // didn't get it. This is likely a race condition")
    {KnownAnswer::Match::kContains, "expected *mfs.Directory, didn't get it", ErrNotAFolder},
    // Kubo: files/read and files/write of a symbolic link
    {KnownAnswer::Match::kWhole, "symlinks not yet supported", ErrNotSupported},
};

bool Matches(const KnownAnswer& known, std::string_view message) {
  switch (known.match) {
    case KnownAnswer::Match::kWhole:
      return message == known.text;
    case KnownAnswer::Match::kPrefix:
      return message.starts_with(known.text);
    case KnownAnswer::Match::kSuffix:
      return message.ends_with(known.text);
    case KnownAnswer::Match::kContains:
      return message.contains(known.text);
  }
  return false;
}

// The daemon's error for a call on `path` as one of the tree's kinds, when it stands for one;
// otherwise the daemon's error itself, a failure of the store.
Error StoreError(const std::string& path, const Error& error) {
  std::string_view message = error.Message();
  if (const size_t colon = message.find(": "); colon != std::string_view::npos) {
    message.remove_prefix(colon + 2);
  }
  for (const KnownAnswer& known : kKnownAnswers) {
    if (Matches(known, message)) {
      return PathError(path, known.kind());
    }
  }
  return error;
}

// Go's os.ModeSymlink, which Kubo's files/stat carries in its Mode for a symbolic link.
constexpr unsigned long kGoLinkBit = 1ul << 27;

// A link's target is text of at most this many bytes, as a file system's PATH_MAX - 1.
constexpr uint64_t kMaxTargetBytes = 4095;

bool IsLinkMode(const nlohmann::json& answer) {
  const auto mode = answer.find("Mode");
  if (mode == answer.end() || !mode->is_string()) {
    return false;
  }
  return (std::strtoul(mode->get_ref<const std::string&>().c_str(), nullptr, 8) & kGoLinkBit) != 0;
}

uint32_t ModeOf(const nlohmann::json& answer, EntryKind kind, const DaemonDialect& dialect) {
  if (kind == EntryKind::kLink) {
    return 0777;
  }
  if (const auto mode = answer.find("Mode"); mode != answer.end() && mode->is_string()) {
    const std::string& text = mode->get_ref<const std::string&>();
    char* end = nullptr;
    const unsigned long long bits = std::strtoull(text.c_str(), &end, 8);
    if (!text.empty() && *end == '\0') {
      return dialect.modeOfAnswer(bits);
    }
  }
  return kind == EntryKind::kFolder ? 0755 : 0644;
}

Entry EntryOf(std::string name, const nlohmann::json& answer, EntryKind kind,
              const DaemonDialect& dialect) {
  Entry entry{std::move(name), kind, 0, ModeOf(answer, kind, dialect), std::nullopt, "", ""};
  if (const auto size = answer.find("Size"); size != answer.end() && size->is_number_unsigned()) {
    entry.Size = kind == EntryKind::kFolder ? 0 : size->get<uint64_t>();
  }
  if (const auto mtime = answer.find("Mtime"); mtime != answer.end() && mtime->is_number()) {
    entry.Mtime = mtime->get<int64_t>();
  }
  if (const auto hash = answer.find("Hash"); hash != answer.end() && hash->is_string()) {
    entry.Hash = hash->get<std::string>();
  }
  return entry;
}

Result<nlohmann::json> ParseObject(std::string_view command, const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) {
    return Fail(std::string(command) + ": the answer is not a JSON object: " + Quote(body));
  }
  return json;
}

class EmptyReader final : public ReadCloser {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail(ErrEOF()); }
  Status Close() override { return {}; }
};

// A link's target as the body of the `add` that makes the link.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (text_.empty()) {
      return Fail(ErrEOF());
    }
    const size_t n = std::min(buffer.size(), text_.size());
    std::copy_n(text_.data(), n, buffer.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

class IpfsFileTree final : public FileTree {
 public:
  IpfsFileTree(std::shared_ptr<IpfsClient> ipfs, std::string rootDir, const DaemonDialect& dialect)
      : ipfs_(std::move(ipfs)), root_(NormalizePath("/", rootDir)), dialect_(dialect) {
    if (root_ == "/") {
      root_.clear();
    }
  }

  // A path below a file is missing to a stat, as js-ipfs has it, though Kubo says its parent is
  // not a folder.
  Result<Entry> Stat(const std::string& path) override {
    Result<nlohmann::json> answer = CallForObject("files/stat", path, {});
    if (!answer) {
      if (answer.error().Is(ErrNotAFolder())) {
        return Fail(PathError(path, ErrNoSuchFile()));
      }
      return Fail(answer.error());
    }
    const auto type = answer->find("Type");
    const bool folder = type != answer->end() && *type == "directory";
    const bool link = !folder && dialect_.keepsLinks && IsLinkMode(*answer);
    Entry entry = EntryOf(path == "/" ? "" : tree::BaseName(path), *answer,
                          folder ? EntryKind::kFolder
                          : link ? EntryKind::kLink
                                 : EntryKind::kFile,
                          dialect_);
    if (link) {
      Result<std::string> target = TargetOf(path, entry);
      if (!target) {
        return Fail(target.error());
      }
      entry.Target = std::move(*target);
    }
    return entry;
  }

  Result<std::vector<Entry>> List(const std::string& path) override {
    if (!dialect_.listingCarriesModes && dialect_.nodeListingCarriesModes) {
      return ListNode(path);
    }
    return ListFolder(path);
  }

  // js-ipfs makes a folder below a file without complaint and leaves the tree broken there, so
  // the nearest existing ancestor is checked first: a stat per missing level, then the mkdir.
  Status MakeFolder(const std::string& path, bool parents) override {
    if (Result<Entry> existing = Stat(path); existing) {
      if (parents && existing->IsFolder()) {
        return {};
      }
      return Fail(PathError(path, ErrFileExists()));
    } else if (!existing.error().Is(ErrNoSuchFile())) {
      return Fail(existing.error());
    }
    for (std::string ancestor = tree::ParentOf(path);; ancestor = tree::ParentOf(ancestor)) {
      Result<Entry> found = Stat(ancestor);
      if (found) {
        if (!found->IsFolder()) {
          return Fail(PathError(ancestor, ErrNotAFolder()));
        }
        break;
      }
      if (!found.error().Is(ErrNoSuchFile()) || !parents || ancestor == "/") {
        return Fail(found.error());
      }
    }
    return Run("files/mkdir", path, {{"parents", parents ? "true" : "false"}});
  }

  Status Move(const std::string& from, const std::string& to) override {
    return Transfer("files/mv", from, to, /*keepSource=*/false);
  }

  // Kubo's files/cp of a link fails though it leaves the copy in place: a link is copied by
  // making a new one with its target.
  Status Copy(const std::string& from, const std::string& to) override {
    if (dialect_.keepsLinks) {
      if (Result<Entry> source = Stat(from); source && source->IsLink()) {
        return CopyLink(*source, from, to);
      }
    }
    return Transfer("files/cp", from, to, /*keepSource=*/true);
  }

  // js-ipfs removes a folder only with recursive, empty or not: without it, an empty folder is
  // found out with a listing and then removed.
  Status Remove(const std::string& path, bool recursive) override {
    if (Status root = tree::CheckNotRoot(path); !root) {
      return root;
    }
    Status removed = Run("files/rm", path, {{"recursive", recursive ? "true" : "false"}});
    if (removed || recursive || !removed.error().Is(ErrIsAFolder())) {
      return removed;
    }
    Result<std::vector<Entry>> entries = List(path);
    if (!entries) {
      return Fail(entries.error());
    }
    if (!entries->empty()) {
      return Fail(PathError(path, ErrFolderNotEmpty()));
    }
    return Run("files/rm", path, {{"recursive", "true"}});
  }

  // As touch(1), js-ipfs makes a missing file, empty; for Kubo an empty file is written first.
  Status Touch(const std::string& path, int64_t mtime) override {
    const QueryPairs time = {{"mtime", std::to_string(mtime)}};
    Status touched = Run("files/touch", path, time);
    if (!touched && !dialect_.touchMakesFile && touched.error().Is(ErrNoSuchFile())) {
      EmptyReader nothing;
      if (Status made = ipfs_->Upload("files/write", {{"arg", StorePath(path)}, {"create", "true"}},
                                      &nothing);
          !made) {
        return Fail(StoreError(path, made.error()));
      }
      touched = Run("files/touch", path, time);
    }
    return touched ? FlushMetadata(path) : touched;
  }

  // js-ipfs answers a chmod of a missing path with a script error of its own: a stat then says
  // whether the path was missing.
  Status Chmod(const std::string& path, uint32_t mode) override {
    Status changed = ipfs_->Run("files/chmod", dialect_.chmodQuery(StorePath(path), mode));
    if (!changed) {
      if (Result<Entry> entry = Stat(path); !entry && entry.error().Is(ErrNoSuchFile())) {
        return Fail(entry.error());
      }
      return Fail(StoreError(path, changed.error()));
    }
    return FlushMetadata(path);
  }

  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    QueryPairs query = {{"arg", StorePath(path)}, {"offset", std::to_string(offset)}};
    if (count) {
      query.emplace_back("count", std::to_string(*count));
    }
    Result<std::unique_ptr<ReadCloser>> stream = ipfs_->Stream("files/read", std::move(query));
    if (!stream) {
      Error error = StoreError(path, stream.error());
      if (error.Is(ErrPastTheEnd())) {
        return std::make_unique<EmptyReader>();
      }
      if (error.Is(ErrNoSuchFile())) {
        return Fail(BelowAFileOr(path, error));
      }
      return Fail(error);
    }
    return stream;
  }

  // `add` with `to-files` puts the link in place, yet quietly does nothing where the name is
  // taken or the folder is missing: both are checked before, and the link after.
  Status MakeLink(const std::string& path, const std::string& target) override {
    if (!dialect_.keepsLinks) {
      return FileTree::MakeLink(path, target);
    }
    if (target.empty() || target.size() > kMaxTargetBytes || target.contains('\0')) {
      return Fail(PathError(path, ErrInvalidName()));
    }
    if (Status root = tree::CheckNotRoot(path); !root) {
      return root;
    }
    Result<Entry> folder = Stat(tree::ParentOf(path));
    if (!folder) {
      return Fail(
          PathError(path, folder.error().Is(ErrNoSuchFile()) ? ErrNoSuchFile() : folder.error()));
    }
    if (!folder->IsFolder()) {
      return Fail(PathError(path, ErrNotAFolder()));
    }
    if (Result<Entry> existing = Stat(path); existing) {
      return Fail(PathError(path, ErrFileExists()));
    } else if (!existing.error().Is(ErrNoSuchFile())) {
      return Fail(existing.error());
    }
    TextReader text(target);
    if (Status added = ipfs_->UploadPart(
            "add", {{"to-files", StorePath(path)}, {"pin", "false"}, {"quieter", "true"}}, &text,
            "link", "application/symlink");
        !added) {
      return Fail(StoreError(path, added.error()));
    }
    Result<Entry> made = Stat(path);
    if (!made) {
      return Fail(made.error());
    }
    if (!made->IsLink() || made->Target != target) {
      return Fail(PathError(path, ErrFileExists()));  // another client's entry came first
    }
    return {};
  }

  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    if (options.truncate && options.offset > 0 && !dialect_.truncateKeepsPrefix) {
      return WriteAfterPrefix(path, contents, options);
    }
    const char* create = options.create ? "true" : "false";
    QueryPairs query = {{"arg", StorePath(path)},
                        {"create", create},
                        {"parents", create},
                        {"truncate", options.truncate ? "true" : "false"},
                        {"offset", std::to_string(options.offset)}};
    const auto onFailure = dialect_.brokenWriteOutlivesCall ? IpfsClient::UploadFailure::kEndTheBody
                                                            : IpfsClient::UploadFailure::kBreakOff;
    if (Status written = ipfs_->Upload("files/write", std::move(query), &contents, onFailure);
        !written) {
      const Error error = StoreError(path, written.error());
      // Kubo makes the missing folders first and finds a file in their place "already existing".
      if (error.Is(ErrFileExists())) {
        return Fail(PathError(path, ErrNotAFolder()));
      }
      return Fail(error);
    }
    return {};
  }

  // The bytes go in with `add`, which makes their blocks without touching MFS; the answer's last
  // line names the root of what was added.
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    Result<std::string> answer =
        ipfs_->UploadForAnswer("add", {{"pin", "false"}, {"quieter", "true"}}, &contents);
    if (!answer) {
      return Fail(StoreError(path, answer.error()));
    }
    const size_t end = answer->find_last_not_of("\r\n");
    const size_t start = end == std::string::npos ? 0 : answer->rfind('\n', end);
    Result<nlohmann::json> added =
        ParseObject("add", answer->substr(start == std::string::npos ? 0 : start + 1));
    if (!added) {
      return Fail(added.error());
    }
    const auto hash = added->find("Hash");
    if (hash == added->end() || !hash->is_string() || hash->get<std::string>().empty()) {
      return Fail("add: the answer names no content: " + Quote(*answer));
    }
    return hash->get<std::string>();
  }

  // A new whole file is a copy of the stored node; anything else is written from it.
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    const std::string stored = "/ipfs/" + id;
    if (options.create && options.truncate && options.offset == 0) {
      Result<Entry> there = Stat(path);
      Result<Entry> folder = Stat(tree::ParentOf(path));
      if (!there && there.error().Is(ErrNoSuchFile()) && folder && folder->IsFolder()) {
        return Run("files/cp", path, {{"arg", stored}});
      }
    }
    Result<std::unique_ptr<ReadCloser>> bytes = ipfs_->Stream("cat", {{"arg", stored}});
    if (!bytes) {
      return Fail(StoreError(path, bytes.error()));
    }
    Status written = Write(path, **bytes, options);
    (void)(*bytes)->Close();
    return written;
  }

 private:
  std::string StorePath(const std::string& path) const {
    const std::string normal = NormalizePath("/", path);
    if (normal == "/") {
      return root_.empty() ? "/" : root_;
    }
    return root_ + normal;
  }

  Status Run(std::string_view command, const std::string& path, QueryPairs options) {
    options.emplace_back("arg", StorePath(path));
    if (Status done = ipfs_->Run(command, std::move(options)); !done) {
      return Fail(StoreError(path, done.error()));
    }
    return {};
  }

  // js-ipfs calls a path below a file missing, where Kubo and a file system say that its parent
  // is not a folder.
  Error BelowAFileOr(const std::string& path, const Error& missing) {
    if (Result<Entry> parent = Stat(tree::ParentOf(path)); parent && !parent->IsFolder()) {
      return PathError(path, ErrNotAFolder());
    }
    return missing;
  }

  // Fills in each entry's mode and time from a stat of its own, for a daemon whose listing lacks
  // them, so that a listing and a stat never disagree.
  Status FillModes(const std::string& folder, std::vector<Entry>& entries) {
    for (Entry& entry : entries) {
      Result<Entry> own = Stat(folder == "/" ? "/" + entry.Name : folder + "/" + entry.Name);
      if (!own) {
        return Fail(own.error());
      }
      if (own->IsLink()) {
        entry.Kind = own->Kind;
        entry.Size = own->Size;
      }
      entry.Mode = own->Mode;
      entry.Mtime = own->Mtime;
      entry.Target = std::move(own->Target);
    }
    return {};
  }

  // js-ipfs lists a file as a folder holding just that file: only then a stat tells them apart.
  Result<std::vector<Entry>> ListFolder(const std::string& path) {
    Result<nlohmann::json> answer = CallForObject("files/ls", path, {{"long", "true"}});
    if (!answer) {
      return Fail(answer.error());
    }
    std::vector<Entry> entries;
    if (const auto listed = answer->find("Entries");
        listed != answer->end() && listed->is_array()) {
      for (const auto& item : *listed) {
        const auto name = item.find("Name");  // end() for an item that is not an object
        if (name == item.end() || !name->is_string()) {
          return Fail("files/ls: an entry without a name: " +
                      Quote(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        }
        const auto type = item.find("Type");
        const bool folder = type != item.end() && *type == 1;
        entries.push_back(EntryOf(name->get<std::string>(), item,
                                  folder ? EntryKind::kFolder : EntryKind::kFile, dialect_));
      }
    }
    if (entries.size() == 1 && !entries[0].IsFolder() && entries[0].Name == tree::BaseName(path)) {
      Result<Entry> self = Stat(path);
      if (!self) {
        return Fail(self.error());
      }
      if (!self->IsFolder()) {
        return Fail(PathError(path, ErrNotAFolder()));
      }
    }
    if (!dialect_.listingCarriesModes) {
      if (Status filled = FillModes(path, entries); !filled) {
        return Fail(filled.error());
      }
    }
    return entries;
  }

  // The folder's node as it is now, then that node's listing (filetree/node_listing.h); a
  // folder whose node has no links is empty without asking further. Should the node be gone
  // already (the daemon collected it between the two calls), the folder is listed anew.
  Result<std::vector<Entry>> ListNode(const std::string& path) {
    Result<nlohmann::json> folder = CallForObject("files/stat", path, {});
    if (!folder) {
      return Fail(folder.error());
    }
    if (const auto type = folder->find("Type"); type == folder->end() || *type != "directory") {
      return Fail(PathError(path, ErrNotAFolder()));
    }
    if (const auto blocks = folder->find("Blocks"); blocks != folder->end() && *blocks == 0) {
      return std::vector<Entry>{};
    }
    const auto hash = folder->find("Hash");
    if (hash == folder->end() || !hash->is_string()) {
      return Fail("files/stat: a folder without a node: " + Quote(folder->dump()));
    }
    Result<std::string> listed = ipfs_->Call("ls", {{"arg", "/ipfs/" + hash->get<std::string>()}});
    if (!listed) {
      Log("listing " + Quote(path) + " entry by entry: " + listed.error().Message());
      return ListFolder(path);
    }
    Result<std::vector<Entry>> entries = tree::EntriesOfNodeListing(*listed, dialect_);
    if (!entries) {
      return Fail(entries.error());
    }
    if (Status read = ReadTargets(path, *entries); !read) {
      return Fail(read.error());
    }
    return entries;
  }

  // A listed link carries its node but not its text.
  Status ReadTargets(const std::string& folder, std::vector<Entry>& entries) {
    for (Entry& entry : entries) {
      if (!entry.IsLink()) {
        continue;
      }
      if (!dialect_.keepsLinks) {
        entry.Kind = EntryKind::kFile;
        continue;
      }
      Result<std::string> target =
          TargetOf(folder == "/" ? "/" + entry.Name : folder + "/" + entry.Name, entry);
      if (!target) {
        return Fail(target.error());
      }
      entry.Target = std::move(*target);
    }
    return {};
  }

  // The link's text, which `cat` of its node gives.
  Result<std::string> TargetOf(const std::string& path, const Entry& link) {
    if (link.Size > kMaxTargetBytes || link.Hash.empty()) {
      return Fail(PathError(path, Error("the link's target is too long or unnamed")));
    }
    Result<std::string> text = ipfs_->Call("cat", {{"arg", "/ipfs/" + link.Hash}});
    if (!text) {
      return Fail(StoreError(path, text.error()));
    }
    return text;
  }

  Status CopyLink(const Entry& link, const std::string& from, const std::string& to) {
    if (Status allowed = tree::CheckTransfer(from, to, /*keepSource=*/true); !allowed) {
      return allowed;
    }
    if (from == to) {
      return {};
    }
    if (Result<Entry> target = Stat(to); target) {
      if (Status replaceable = tree::CheckReplaceable(to, link, *target, /*empty=*/false);
          !replaceable) {
        return replaceable;
      }
      if (Status removed = Run("files/rm", to, {}); !removed) {
        return removed;
      }
    }
    return MakeLink(to, link.Target);
  }

  // A file still being staged is flushed by the move that puts it in place (files/mv flushes
  // the folders on both ends), and is only a leftover to remove should the daemon stop before:
  // its mode and time need no flush of their own.
  Status FlushMetadata(const std::string& path) {
    if (!dialect_.metadataNeedsFlush) {
      return {};
    }
    if (const std::optional<tree::Leftover> staged = tree::LeftoverOf(path);
        staged && !staged->ready) {
      return {};
    }
    return Run("files/flush", path, {});
  }

  // A daemon that empties a file it cuts gets a staged copy instead: the file's first bytes up to
  // the offset, then the new bytes, and the copy takes the file's place as a save's does, so the
  // old file stays whole until the new one is complete.
  Status WriteAfterPrefix(const std::string& path, Reader& contents, const WriteOptions& options) {
    Result<std::unique_ptr<ReadCloser>> prefix = Read(path, 0, options.offset);
    if (!prefix) {
      if (!options.create || !prefix.error().Is(ErrNoSuchFile())) {
        return Fail(prefix.error());
      }
      prefix = std::make_unique<EmptyReader>();
    }
    Result<tree::SavePlan> plan = tree::PlanSave(*this, path);
    if (!plan) {
      return Fail(plan.error());
    }
    Status staged = Write(plan->temporary, **prefix, WriteOptions{});
    if (staged) {
      staged = Write(plan->temporary, contents,
                     WriteOptions{.create = false, .truncate = false, .offset = options.offset});
    }
    if (!staged) {
      tree::AbandonSave(*this, *plan);
      return staged;
    }
    return tree::CommitSave(*this, *plan);
  }

  Result<nlohmann::json> CallForObject(std::string_view command, const std::string& path,
                                       QueryPairs options) {
    options.emplace_back("arg", StorePath(path));
    Result<std::string> body = ipfs_->Call(command, std::move(options));
    if (!body) {
      return Fail(StoreError(path, body.error()));
    }
    return ParseObject(command, *body);
  }

  // js-ipfs refuses to move or copy onto an existing entry and moves into an existing folder
  // instead of onto it, so an existing target is checked and removed first (up to four calls).
  // Between the removal and the move the target's path is absent, yet nothing is lost: the
  // source still holds the bytes.
  Status Transfer(std::string_view command, const std::string& from, const std::string& to,
                  bool keepSource) {
    if (Status allowed = tree::CheckTransfer(from, to, keepSource); !allowed) {
      return allowed;
    }
    if (from == to) {
      Result<Entry> same = Stat(from);
      return same ? Status{} : Fail(same.error());
    }
    if (Status cleared = ClearTarget(command, from, to); !cleared) {
      return cleared;
    }
    if (Status done = ipfs_->Run(command, {{"arg", StorePath(from)}, {"arg", StorePath(to)}});
        !done) {
      const Error error = StoreError(from, done.error());
      // "destination did not exist" names the target's folder, not the source.
      if (error.Is(ErrNoSuchFile()) && Stat(from)) {
        return Fail(PathError(to, ErrNoSuchFile()));
      }
      return Fail(error);
    }
    return {};
  }

  // A daemon whose move replaces a file in one step keeps a file under the target's name all along.
  Status ClearTarget(std::string_view command, const std::string& from, const std::string& to) {
    Result<Entry> target = Stat(to);
    if (!target) {
      return target.error().Is(ErrNoSuchFile()) ? Status{} : Fail(target.error());
    }
    Result<Entry> source = Stat(from);
    if (!source) {
      return Fail(source.error());
    }
    bool empty = true;
    if (target->IsFolder()) {
      Result<std::vector<Entry>> entries = List(to);
      if (!entries) {
        return Fail(entries.error());
      }
      empty = entries->empty();
    }
    if (Status replaceable = tree::CheckReplaceable(to, *source, *target, empty); !replaceable) {
      return replaceable;
    }
    if (!target->IsFolder() && dialect_.moveReplacesFile && command == "files/mv") {
      return {};
    }
    return Run("files/rm", to, {{"recursive", "true"}});
  }

  std::shared_ptr<IpfsClient> ipfs_;
  std::string root_;  // "" for the daemon's own root
  const DaemonDialect& dialect_;
};

}  // namespace

std::unique_ptr<FileTree> NewIpfsFileTree(std::shared_ptr<IpfsClient> ipfs, std::string rootDir,
                                          const DaemonDialect& dialect) {
  return WithNameRule(std::make_unique<IpfsFileTree>(std::move(ipfs), std::move(rootDir), dialect),
                      dialect);
}

}  // namespace mfs
