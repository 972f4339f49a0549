/*
 * Joins two file trees into one: paths at or below kVersionsFolder go to the versions' tree with
 * that prefix cut off, and other paths go to the live tree unchanged. Changes below the versions'
 * folder are refused before either tree is asked. Those on the live tree, except for Store, run
 * while the object from changes_->Begin() is held. A copy from a version to the live tree spans
 * both trees, so it is done here entry by entry.
 */
#include "publish/site_tree.h"

#include <string>
#include <utility>
#include <vector>

#include "filetree/rules.h"

namespace mfs::publish {
namespace {

bool InVersions(std::string_view path) {
  return tree::IsAtOrBelow(path, kVersionsFolder);
}

// The path inside the versions' own tree: "/" for /.versions itself.
std::string VersionsPath(std::string_view path) {
  // Callers check InVersions first, because substr throws on a path shorter than the prefix.
  // "/.versions/a/b" becomes "/a/b", while "/.versions" leaves nothing and becomes "/".
  const std::string_view rest = path.substr(kVersionsFolder.size());
  return rest.empty() ? "/" : std::string(rest);
}

Status ReadOnly(const std::string& path) {
  return Fail(tree::PathError(path, ErrReadOnly()));
}

class SiteTree final : public FileTree {
 public:
  SiteTree(std::shared_ptr<FileTree> live, std::shared_ptr<FileTree> versions,
           std::shared_ptr<SiteChanges> changes)
      : live_(std::move(live)), versions_(std::move(versions)), changes_(std::move(changes)) {}

  Result<Entry> Stat(const std::string& path) override {
    if (!InVersions(path)) {
      return live_->Stat(path);
    }
    Result<Entry> entry = versions_->Stat(VersionsPath(path));
    // The versions' tree was asked for its root, so the entry is given the name this folder has
    // here. Entries further down have the same last name in both trees.
    if (entry && path == kVersionsFolder) {
      entry->Name = tree::BaseName(kVersionsFolder);
    }
    return entry;
  }

  // The top folder's listing leaves the versions' folder out, as file servers leave out their
  // snapshot folders: it is there to whoever names it, and walks of the whole site (find, grep
  // -r, du, the search for a save's leftovers at start-up) do not go through every version.
  Result<std::vector<Entry>> List(const std::string& path) override {
    if (InVersions(path)) {
      return versions_->List(VersionsPath(path));
    }
    Result<std::vector<Entry>> entries = live_->List(path);
    // Only the top folder is filtered; an entry of that name deeper down is an ordinary one and
    // stays listed. A live entry of that name at the top could not be reached anyway, since its
    // path leads to the versions.
    if (entries && path == "/") {
      std::erase_if(*entries, [](const Entry& entry) {
        return entry.Name == tree::BaseName(kVersionsFolder);
      });
    }
    return entries;
  }

  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return InVersions(path) ? versions_->Read(VersionsPath(path), offset, count)
                            : live_->Read(path, offset, count);
  }

  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return InVersions(path) ? versions_->PipeAt(VersionsPath(path)) : live_->PipeAt(path);
  }

  bool MoveReplacesInOneStep(const std::string& path) override {
    // Moves that touch the versions' folder are refused, so the answer there is false without
    // asking the live tree.
    return !InVersions(path) && live_->MoveReplacesInOneStep(path);
  }

  Status MakeFolder(const std::string& path, bool parents) override {
    return Change(path, [&] { return live_->MakeFolder(path, parents); });
  }
  Status Move(const std::string& from, const std::string& to) override {
    // A move also takes its source away, so both ends must lie outside the versions: `from` is
    // checked here, `to` in Change.
    if (InVersions(from)) {
      return ReadOnly(from);
    }
    return Change(to, [&] { return live_->Move(from, to); });
  }
  Status Copy(const std::string& from, const std::string& to) override {
    // Only a copy from a version to the live tree is taken here. A target below the versions'
    // folder falls through to Change, which refuses it wherever the source lies.
    if (InVersions(from) && !InVersions(to)) {
      // Held for the whole copy: CopyOut calls the live tree directly, so a folder of many files
      // begins one change, not one per file.
      const auto change = changes_->Begin();
      return CopyOut(VersionsPath(from), to);
    }
    return Change(to, [&] { return live_->Copy(from, to); });
  }
  Status Remove(const std::string& path, bool recursive) override {
    return Change(path, [&] { return live_->Remove(path, recursive); });
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    return Change(path, [&] { return live_->Touch(path, mtime); });
  }
  Result<std::string> TouchForNode(const std::string& path, int64_t mtime) override {
    // Change returns a plain Status, so the methods that return a value repeat its steps by hand:
    // refuse, begin, then run.
    if (InVersions(path)) {
      return Fail(tree::PathError(path, ErrReadOnly()));
    }
    const auto change = changes_->Begin();
    return live_->TouchForNode(path, mtime);
  }
  Result<std::optional<std::string>> WriteStamped(const std::string& path, std::string_view bytes,
                                                  int64_t mtime) override {
    if (InVersions(path)) {
      return Fail(tree::PathError(path, ErrReadOnly()));
    }
    const auto change = changes_->Begin();
    return live_->WriteStamped(path, bytes, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    return Change(path, [&] { return live_->Chmod(path, mode); });
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    return Change(path, [&] { return live_->Write(path, contents, options); });
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    return Change(path, [&] { return live_->MakeLink(path, target); });
  }
  Status Create(const std::string& path) override {
    return Change(path, [&] { return live_->Create(path); });
  }
  // The bytes travel apart from the tree; only their placing is a change.
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    // Refused already here, so that no bytes are taken in for a path that Place would refuse.
    if (InVersions(path)) {
      return Fail(tree::PathError(path, ErrReadOnly()));
    }
    return live_->Store(path, contents);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return Change(path, [&] { return live_->Place(id, path, options); });
  }
  Status MakePipe(const std::string& path) override {
    return Change(path, [&] { return live_->MakePipe(path); });
  }

 private:
  // Runs one change of the live tree. `change` has to be a named local: it lives until run() has
  // returned, where an unnamed temporary would be gone before run() starts.
  template <class Run>
  Status Change(const std::string& path, Run run) {
    if (InVersions(path)) {
      return ReadOnly(path);
    }
    const auto change = changes_->Begin();
    return run();
  }

  // A version's entry at `from` (a path of the versions' tree) copied to `to` in the live tree,
  // folders with everything below them, as the live tree's Copy does within itself.
  Status CopyOut(const std::string& from, const std::string& to) {
    Result<Entry> entry = versions_->Stat(from);
    if (!entry) {
      return Fail(entry.error());
    }
    // Links are made anew with the same target text and not followed, so the recursion stays
    // within the folder being copied.
    if (entry->IsLink()) {
      return live_->MakeLink(to, entry->Target);
    }
    if (!entry->IsFolder()) {
      return CopyFileOut(from, to, *entry);
    }
    // Listed before the folder is made, so that a listing that fails leaves nothing new at `to`.
    Result<std::vector<Entry>> entries = versions_->List(from);
    if (!entries) {
      return Fail(entries.error());
    }
    if (Status made = MakeFolderFor(to); !made) {
      return made;
    }
    // The first failure ends the copy; what was copied before it stays in the live tree.
    for (const Entry& child : *entries) {
      // The root counts as "" here, so its child "a" becomes "/a" and not "//a".
      const std::string below = (from == "/" ? "" : from) + "/" + child.Name;
      if (Status copied = CopyOut(below, to + "/" + child.Name); !copied) {
        return copied;
      }
    }
    // The mode comes last: a folder without write permission could otherwise refuse its own
    // entries.
    return SameMode(to, *entry);
  }

  Status CopyFileOut(const std::string& from, const std::string& to, const Entry& entry) {
    Result<std::unique_ptr<ReadCloser>> bytes = versions_->Read(from, 0, std::nullopt);
    if (!bytes) {
      return Fail(bytes.error());
    }
    // The result is looked at only after the reader is closed, so a failed write closes it too.
    Status written = live_->Write(to, **bytes, WriteOptions{});
    (void)(*bytes)->Close();
    if (!written) {
      return written;
    }
    return SameMode(to, entry);
  }

  // A folder that is there already takes the copy's entries, as an empty one it replaces would.
  Status MakeFolderFor(const std::string& to) {
    Status made = live_->MakeFolder(to, false);
    // Making comes first and looking second. Only "exists" together with a folder at `to` counts
    // as success; if a file is there, or Stat fails, the first error is returned.
    if (!made && made.error().Is(ErrFileExists())) {
      Result<Entry> there = live_->Stat(to);
      if (there && there->IsFolder()) {
        return {};
      }
    }
    return made;
  }

  Status SameMode(const std::string& to, const Entry& entry) {
    // Chmod is left out when the entry has just the mode ModeWithoutOwn gives for its kind.
    if (entry.Mode == ModeWithoutOwn(entry.Kind)) {
      return {};
    }
    return live_->Chmod(to, entry.Mode);
  }

  std::shared_ptr<FileTree> live_;
  // Takes paths that went through VersionsPath, and is only ever read from.
  std::shared_ptr<FileTree> versions_;
  std::shared_ptr<SiteChanges> changes_;
};

}  // namespace

std::shared_ptr<FileTree> NewSiteTree(std::shared_ptr<FileTree> live,
                                      std::shared_ptr<FileTree> versions,
                                      std::shared_ptr<SiteChanges> changes) {
  return std::make_shared<SiteTree>(std::move(live), std::move(versions), std::move(changes));
}

}  // namespace mfs::publish
