#include "filetree/memory_folder.h"

#include <utility>

#include "filetree/held_bytes.h"
#include "filetree/named_pipe.h"
#include "filetree/rules.h"
#include "filetree/size_bounds.h"

namespace mfs {
namespace {

// Passes at most `allowed` bytes of `source` on; past them the read fails with `error`.
class CappedReader : public Reader {
 public:
  CappedReader(Reader& source, uint64_t allowed, Error error)
      : source_(source), allowed_(allowed), error_(std::move(error)) {}
  // The allowance shrinks with each read, and using it up exactly is no failure: with 10 allowed,
  // a read of 10 passes and leaves 0, the source's end then passes through as its own error, but
  // one more byte fails with error_.
  Result<size_t> Read(std::span<char> buffer) override {
    Result<size_t> got = source_.Read(buffer);
    if (got && *got > allowed_) {
      return Fail(error_);
    }
    if (got) {
      allowed_ -= *got;
    }
    return got;
  }

 private:
  Reader& source_;
  uint64_t allowed_;
  Error error_;
};

class MemoryFolderTree final : public FileTree {
 public:
  // The body must use the members, as the parameters have been moved from. Asking for parents also
  // makes an existing folder a success, which a shared `memory` needs from its second tree on.
  MemoryFolderTree(FileTree& site, std::string folder, std::shared_ptr<FileTree> memory,
                   MemoryFolderLimits limits)
      : site_(site), folder_(std::move(folder)), limits_(limits), memory_(std::move(memory)) {
    (void)memory_->MakeFolder(folder_, true);
  }

  Result<Entry> Stat(const std::string& path) override { return For(path).Stat(path); }
  Result<std::vector<Entry>> List(const std::string& path) override { return For(path).List(path); }
  Status MakeFolder(const std::string& path, bool parents) override {
    if (Status fits = Fits(path); !fits) {
      return fits;
    }
    return For(path).MakeFolder(path, parents);
  }
  Status Move(const std::string& from, const std::string& to) override {
    if (Status fits = NameFits(to); !fits) {
      return fits;
    }
    if (InFolder(from) == InFolder(to)) {
      return For(from).Move(from, to);
    }
    if (Status copied = CopyAcross(from, to); !copied) {
      return copied;
    }
    return For(from).Remove(from, false);
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return For(path).MoveReplacesInOneStep(path);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    if (Status fits = NameFits(to); !fits) {
      return fits;
    }
    if (InFolder(from) == InFolder(to)) {
      if (InFolder(to) && !Room(Size(from))) {
        return Fail(Full());
      }
      return For(from).Copy(from, to);
    }
    return CopyAcross(from, to);
  }
  Status Remove(const std::string& path, bool recursive) override {
    if (path == folder_) {
      return Fail(ErrPermissionDenied());
    }
    return For(path).Remove(path, recursive);
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    if (Status fits = NameFits(path); !fits) {
      return fits;
    }
    if (InFolder(path) && !memory_->Stat(path) && !Room(0)) {
      return Fail(Full());
    }
    return For(path).Touch(path, mtime);
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    return For(path).Chmod(path, mode);
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return For(path).Read(path, offset, count);
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    if (!InFolder(path)) {
      return site_.Write(path, contents, options);
    }
    if (Status fits = NameFits(path); !fits) {
      return fits;
    }
    // What crosses a pipe is never held in the folder.
    if (Result<Entry> entry = memory_->Stat(path); entry && entry->IsPipe()) {
      return memory_->Write(path, contents, options);
    }
    // The other files and what this one keeps before the offset stay; the rest may grow.
    const uint64_t used = Used().bytes;
    const uint64_t taken = used - std::min(used, Size(path)) + options.offset;
    const uint64_t free = limits_.bytes > taken ? limits_.bytes - taken : 0;
    if (!memory_->Stat(path) && !Room(0)) {
      return Fail(Full());
    }
    CappedReader capped(contents, free, Full());
    return memory_->Write(path, capped, options);
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    return For(path).MakeLink(path, target);
  }
  // The site's files are made in one step there; a temporary one is checked and made here.
  Status Create(const std::string& path) override {
    return InFolder(path) ? tree::CreateByWriting(*this, path) : site_.Create(path);
  }
  // A temporary file's bytes are held in the identifier, no more of them than the folder holds;
  // placing them is a write here, within the folder's bounds.
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    if (!InFolder(path)) {
      return site_.Store(path, contents);
    }
    CappedReader capped(contents, limits_.bytes, Full());
    return tree::StoreInIdentifier(capped);
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return InFolder(path) ? tree::PlaceFromIdentifier(*this, id, path, options)
                          : site_.Place(id, path, options);
  }
  // Named pipes live in the memory folder only; the site refuses them.
  Status MakePipe(const std::string& path) override {
    if (Status fits = Fits(path); !fits) {
      return fits;
    }
    return For(path).MakePipe(path);
  }
  tree::OpenFiles* OpenFilesAt(const std::string& path) override {
    return InFolder(path) ? nullptr : site_.OpenFilesAt(path);
  }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return For(path).PipeAt(path);
  }

 private:
  struct Usage {
    uint64_t bytes = 0;
    size_t names = 0;
  };

  bool InFolder(const std::string& path) const {
    // The slash test keeps out names that only begin alike: with "/tmp", "/tmp/x" is inside and
    // "/tmpfile" is not.
    return path == folder_ || (path.starts_with(folder_) && path[folder_.size()] == '/');
  }
  FileTree& For(const std::string& path) { return InFolder(path) ? *memory_ : site_; }

  Error Full() const { return tree::PathError(folder_, ErrNoSpace()); }

  // A name the folder would hold: no longer than a file system takes.
  Status NameFits(const std::string& path) const {
    if (!InFolder(path)) {
      return {};
    }
    if (Status lengths = CheckNameLengths(path); !lengths) {
      return Fail(tree::PathError(path, lengths.error()));
    }
    return {};
  }
  // The same, and room for one more name.
  Status Fits(const std::string& path) {
    if (Status fits = NameFits(path); !fits) {
      return fits;
    }
    if (InFolder(path) && !Room(0)) {
      return Fail(Full());
    }
    return {};
  }

  uint64_t Size(const std::string& path) {
    Result<Entry> entry = memory_->Stat(path);
    return entry && !entry->IsFolder() ? entry->Size : 0;
  }

  // Every name below the folder and its bytes (a walk: the folder holds few names).
  Usage Used() {
    Usage usage;
    // Folders still to be listed wait on a stack. The top folder is not counted as a name, and one
    // that cannot be listed counts as empty.
    std::vector<std::string> folders{folder_};
    while (!folders.empty()) {
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      Result<std::vector<Entry>> entries = memory_->List(folder);
      for (const Entry& entry : entries ? *entries : std::vector<Entry>{}) {
        ++usage.names;
        if (entry.IsFolder()) {
          folders.push_back(folder + "/" + entry.Name);
        } else {
          usage.bytes += entry.Size;
        }
      }
    }
    return usage;
  }

  // Room for one more name and `bytes` more bytes.
  bool Room(uint64_t bytes) {
    const Usage usage = Used();
    // The names must be below the limit because one more is coming, whereas the bytes may fill
    // theirs exactly.
    return usage.names < limits_.names && usage.bytes + bytes <= limits_.bytes;
  }

  // A file streamed from one tree to the other (folders are not carried across).
  Status CopyAcross(const std::string& from, const std::string& to) {
    Result<Entry> entry = For(from).Stat(from);
    if (!entry) {
      return Fail(entry.error());
    }
    if (entry->IsFolder()) {
      return Fail(ErrPermissionDenied());
    }
    if (entry->IsPipe()) {
      return Fail(tree::PathError(from, ErrNotSupported()));
    }
    Result<std::unique_ptr<ReadCloser>> source = For(from).Read(from, 0, std::nullopt);
    if (!source) {
      return Fail(source.error());
    }
    Status written = Write(to, **source, WriteOptions{});
    Status closed = (*source)->Close();
    return written ? closed : written;
  }

  FileTree& site_;
  std::string folder_;
  MemoryFolderLimits limits_;
  std::shared_ptr<FileTree> memory_;
};

}  // namespace

std::unique_ptr<FileTree> NewMemoryFolderTree(FileTree& site, std::string folder,
                                              MemoryFolderLimits limits) {
  return NewMemoryFolderTree(site, std::move(folder), NewPipeHoldingTree(NewMemoryFileTree()),
                             limits);
}

std::unique_ptr<FileTree> NewMemoryFolderTree(FileTree& site, std::string folder,
                                              std::shared_ptr<FileTree> memory,
                                              MemoryFolderLimits limits) {
  return std::make_unique<MemoryFolderTree>(site, std::move(folder), std::move(memory), limits);
}

}  // namespace mfs
