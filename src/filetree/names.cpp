#include "filetree/names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"

namespace mfs {

const Error& ErrInvalidName() {
  static const Error kind("invalid argument");
  return kind;
}

namespace tree {
namespace {

// The code point that starts `text` and its length in bytes; nothing for bytes that are not
// the shortest UTF-8 form of a scalar value.
std::optional<std::pair<char32_t, size_t>> DecodeOne(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return std::pair{char32_t{lead}, size_t{1}};
  }
  size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    code = code << 6 | (next & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{code, length};
}

// What JavaScript's String.prototype.trim takes off: its WhiteSpace and LineTerminator sets.
bool IsJavaScriptSpace(char32_t code) {
  static constexpr std::array<char32_t, 8> kOthers = {0x00A0, 0x1680, 0x2028, 0x2029,
                                                      0x202F, 0x205F, 0x3000, 0xFEFF};
  if (code == ' ' || (code >= '\t' && code <= '\r') || (code >= 0x2000 && code <= 0x200A)) {
    return true;
  }
  return std::find(kOthers.begin(), kOthers.end(), code) != kOthers.end();
}

// Why `daemon` would read `segment` differently, or nothing when it reads it as written.
std::optional<std::string_view> Refusal(std::string_view segment, const DaemonDialect& daemon) {
  std::optional<char32_t> last;
  for (size_t at = 0; at < segment.size();) {
    const auto decoded = DecodeOne(segment.substr(at));
    if (!decoded) {
      return "the name is not UTF-8";
    }
    if (daemon.splitsAtBackslashAndCaret && (decoded->first == '\\' || decoded->first == '^')) {
      return "the store reads '\\' and '^' as separators";
    }
    last = decoded->first;
    at += decoded->second;
  }
  if (daemon.trimsTrailingSpace && last && IsJavaScriptSpace(*last)) {
    return "the store drops white space at the end of a name";
  }
  return std::nullopt;
}

}  // namespace

Status CheckName(std::string_view path, const DaemonDialect& daemon) {
  for (size_t start = 0; start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (const auto why = Refusal(path.substr(start, end - start), daemon)) {
      return Fail(Error::Wrap(Quote(path) + ": " + std::string(*why), ErrInvalidName()));
    }
    start = end + 1;
  }
  return {};
}

}  // namespace tree

namespace {

class NameRuleTree final : public FileTree {
 public:
  NameRuleTree(std::unique_ptr<FileTree> inner, const DaemonDialect& daemon)
      : inner_(std::move(inner)), daemon_(daemon) {}

  Result<Entry> Stat(const std::string& path) override {
    return Checked(path, [&] { return inner_->Stat(path); });
  }
  Result<std::vector<Entry>> List(const std::string& path) override {
    return Checked(path, [&] { return inner_->List(path); });
  }
  Status MakeFolder(const std::string& path, bool parents) override {
    return Checked(path, [&] { return inner_->MakeFolder(path, parents); });
  }
  Status Move(const std::string& from, const std::string& to) override {
    return Checked(from, [&] { return Checked(to, [&] { return inner_->Move(from, to); }); });
  }
  bool MoveReplacesInOneStep(const std::string& path) override {
    return inner_->MoveReplacesInOneStep(path);
  }
  Status Copy(const std::string& from, const std::string& to) override {
    return Checked(from, [&] { return Checked(to, [&] { return inner_->Copy(from, to); }); });
  }
  Status Remove(const std::string& path, bool recursive) override {
    return Checked(path, [&] { return inner_->Remove(path, recursive); });
  }
  Status Create(const std::string& path) override {
    return Checked(path, [&] { return inner_->Create(path); });
  }
  Result<std::string> Store(const std::string& path, Reader& contents) override {
    return Checked(path, [&] { return inner_->Store(path, contents); });
  }
  Status Place(const std::string& id, const std::string& path,
               const WriteOptions& options) override {
    return Checked(path, [&] { return inner_->Place(id, path, options); });
  }
  Status MakePipe(const std::string& path) override { return inner_->MakePipe(path); }
  Result<std::shared_ptr<NamedPipe>> PipeAt(const std::string& path) override {
    return inner_->PipeAt(path);
  }
  Result<std::optional<std::string>> WriteStamped(const std::string& path, std::string_view bytes,
                                                  int64_t mtime) override {
    return Checked(path, [&] { return inner_->WriteStamped(path, bytes, mtime); });
  }
  Status Touch(const std::string& path, int64_t mtime) override {
    return Checked(path, [&] { return inner_->Touch(path, mtime); });
  }
  Result<std::string> TouchForNode(const std::string& path, int64_t mtime) override {
    return Checked(path, [&] { return inner_->TouchForNode(path, mtime); });
  }
  Status Chmod(const std::string& path, uint32_t mode) override {
    return Checked(path, [&] { return inner_->Chmod(path, mode); });
  }
  Result<std::unique_ptr<ReadCloser>> Read(const std::string& path, uint64_t offset,
                                           std::optional<uint64_t> count) override {
    return Checked(path, [&] { return inner_->Read(path, offset, count); });
  }
  Status Write(const std::string& path, Reader& contents, const WriteOptions& options) override {
    return Checked(path, [&] { return inner_->Write(path, contents, options); });
  }
  Status MakeLink(const std::string& path, const std::string& target) override {
    return Checked(path, [&] { return inner_->MakeLink(path, target); });
  }

 private:
  template <class F>
  auto Checked(const std::string& path, F operation) const -> decltype(operation()) {
    if (Status valid = tree::CheckName(path, daemon_); !valid) {
      return Fail(valid.error());
    }
    return operation();
  }

  std::unique_ptr<FileTree> inner_;
  const DaemonDialect& daemon_;
};

}  // namespace

std::unique_ptr<FileTree> WithNameRule(std::unique_ptr<FileTree> inner,
                                       const DaemonDialect& daemon) {
  return std::make_unique<NameRuleTree>(std::move(inner), daemon);
}

}  // namespace mfs
