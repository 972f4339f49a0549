/*
 * Implements the file store on top of the RPC client, and the error values that its callers tell
 * apart by type or text. Each name is turned into an absolute path below the root folder before
 * the daemon sees it. Get checks that the file exists but transfers no contents; these are
 * requested at the first Read of the File it returns. NewIPFSFilestore makes sure of the root
 * folder before it hands out the store.
 */
#include "filestore/filestore.h"

#include <optional>
#include <string_view>
#include <vector>

#include "filestore/ipfsclient.h"
#include "filestore/normalize_path.h"

namespace mfs {

// ---------------------------------------------------------------------------------------------
// Error values

namespace {
constexpr std::string_view kFailedFileExistsCheckType = "ErrFailedFileExistsCheck";
constexpr std::string_view kFailedFileExistsCheckText = "Failed to determine whether file exists";
constexpr std::string_view kDaemonUnreachable = "ErrDaemonUnreachable";
}  // namespace

Error ErrDaemonUnreachable(std::string_view address, std::string_view reason) {
  return Error::Typed(
      kDaemonUnreachable,
      "the IPFS daemon does not answer at " + std::string(address) + ": " + std::string(reason),
      std::nullopt);
}

std::optional<Error> UnreachableDaemon(const Error& error) {
  if (!error.IsType(kDaemonUnreachable)) {
    return std::nullopt;
  }
  // Follows the chain of causes to its end, so that the terminal gets the bare reason without the
  // command and URL texts wrapped round it.
  Error innermost = error;
  while (const std::optional<Error> cause = innermost.Cause()) {
    innermost = *cause;
  }
  return innermost;
}

const Error& ErrFileNotFound() {
  // Built once and returned by reference, so every caller compares against the same value.
  static const Error notFound("File not found");
  return notFound;
}

Error ErrFailedFileExistsCheck(std::optional<Error> parent) {
  std::string message(kFailedFileExistsCheckText);
  if (parent) {
    message += ": ";
    message += parent->Message();
  }
  return Error::Typed(kFailedFileExistsCheckType, std::move(message), std::move(parent));
}

bool IsFailedFileExistsCheck(const Error& error) {
  return error.IsType(kFailedFileExistsCheckType);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Store paths: the name as an absolute path below the root folder, never above it

std::string StorePath(const std::string& rootDir, std::string_view name) {
  return rootDir + NormalizePath("/", name);
}

// ---------------------------------------------------------------------------------------------
// FileReader: opens the contents stream at the first Read

class FileReader final : public ReadCloser {
 public:
  // `file` is borrowed and has to outlive this reader; Get meets that by making the reader the
  // File's own Contents. The path is looked up when the stream is opened, not here.
  FileReader(std::shared_ptr<IpfsClient> ipfs, const File* file)
      : ipfs_(std::move(ipfs)), file_(file) {}

  // A failed opening stores nothing, so the next Read tries again.
  Result<size_t> Read(std::span<char> buffer) override {
    if (!reader_) {
      Result<std::unique_ptr<ReadCloser>> opened = ipfs_->Read(file_->AbsolutePath);
      if (!opened) {
        return Fail(opened.error());
      }
      reader_ = std::move(*opened);
    }
    return reader_->Read(buffer);
  }

  // The stream stays attached after closing, so a later Read fails instead of reopening.
  Status Close() override {
    if (!reader_) {
      return {};
    }
    return reader_->Close();
  }

 private:
  std::shared_ptr<IpfsClient> ipfs_;
  const File* file_;
  std::unique_ptr<ReadCloser> reader_;
};

// ---------------------------------------------------------------------------------------------
// The IPFS-backed store

class IPFSFilestore final : public Filestore {
 public:
  IPFSFilestore(std::shared_ptr<IpfsClient> ipfs, std::string rootDir)
      : ipfs_(std::move(ipfs)), rootDir_(std::move(rootDir)) {}

  Status Delete(const File& file) override { return ipfs_->Remove(file.AbsolutePath); }

  // Absence is the daemon's answer for a missing path: the generic text, or js-ipfs's text
  // naming the path that was asked about.
  Result<bool> Exists(const std::string& name) override {
    // The path is kept in a variable because js-ipfs's answer has to be compared with exactly the
    // path that was sent.
    const std::string path = StorePath(rootDir_, name);
    const Status stat = ipfs_->Stat(path);
    if (stat) {
      return true;
    }
    const std::string& text = stat.error().Message();
    if (text == "files/stat: file does not exist" ||
        text == "files/stat: " + path + " does not exist") {
      return false;
    }
    // Any other failure, such as an unreachable daemon, must not pass for absence: Get would
    // report "File not found", and start-up would try to make the root folder.
    return Fail(ErrFailedFileExistsCheck(stat.error()));
  }

  Result<std::unique_ptr<File>> Get(const std::string& name) override {
    Result<bool> exists = Exists(name);
    if (!exists) {
      return Fail(exists.error());
    }
    if (!*exists) {
      return Fail(ErrFileNotFound());
    }
    auto file = std::make_unique<File>();
    file->Name = name;
    file->AbsolutePath = StorePath(rootDir_, name);
    // The File lives on the heap, so the pointer given to the reader stays valid when the
    // unique_ptr is moved to the caller.
    file->Contents = std::make_unique<FileReader>(ipfs_, file.get());
    return file;
  }

  Status Set(File& file) override {
    // The path is worked out from Name, so a File that has no AbsolutePath yet can be stored.
    // Delete, in contrast, goes by AbsolutePath.
    return ipfs_->Write(StorePath(rootDir_, file.Name), file.Contents.get());
  }

  Status MakeRootDir() const { return ipfs_->Mkdir(rootDir_); }

 private:
  std::shared_ptr<IpfsClient> ipfs_;
  std::string rootDir_;
};

}  // namespace

Result<std::unique_ptr<Filestore>> NewIPFSFilestore(std::shared_ptr<IpfsClient> ipfs,
                                                    std::string rootDir) {
  auto store = std::make_unique<IPFSFilestore>(std::move(ipfs), std::move(rootDir));
  // The empty name asks about the root folder itself. The folder is made only on a definite
  // "missing"; when the check fails, no store is returned.
  Result<bool> rootExists = store->Exists("");
  if (!rootExists) {
    return Fail(rootExists.error());
  }
  if (!*rootExists) {
    if (Status made = store->MakeRootDir(); !made) {
      return Fail(made.error());
    }
  }
  return store;
}

}  // namespace mfs
