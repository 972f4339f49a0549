// A client's bytes to scp's remote ends: the sink (with -r -p, so that every line kind is
// read) and the source read only what they are given, end with status 0 or 1, and the sink
// leaves no staged file behind, whatever the client sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filetree/filetree.h"
#include "scp/scp.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

class BytesStream : public mfs::scp::Stream {
 public:
  explicit BytesStream(std::string_view input) : input_(input) {}
  mfs::Result<size_t> Read(std::span<char> buffer) override {
    if (input_.empty()) {
      return mfs::Fail(mfs::ErrEOF());
    }
    const size_t n = std::min({buffer.size(), input_.size(), size_t{7}});
    std::copy_n(input_.data(), n, buffer.data());
    input_.remove_prefix(n);
    return n;
  }
  mfs::Status Write(std::string_view) override { return {}; }

 private:
  std::string_view input_;
};

// The name the tree stages a file under: ".NAME.saving-" and 16 hex digits.
bool IsStagingName(std::string_view name) {
  const size_t mark = name.rfind(".saving-");
  return name.starts_with(".") && mark != std::string_view::npos && name.size() - mark - 8 == 16 &&
         name.substr(mark + 8).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether a staged file is left anywhere below `folder`.
bool HoldsStagedFile(mfs::FileTree& tree, const std::string& folder) {
  auto entries = tree.List(folder);
  if (!entries) {
    return false;
  }
  for (const mfs::Entry& entry : *entries) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + entry.Name;
    if ((!entry.IsFolder() && IsStagingName(entry.Name)) ||
        (entry.IsFolder() && HoldsStagedFile(tree, path))) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    auto tree = mfs::NewMemoryFileTree();
    BytesStream stream(bytes);
    auto options = mfs::scp::ParseCommand("scp -r -p -t /");
    Check(options.has_value());
    const int status = mfs::scp::Serve(*tree, *options, stream);
    Check(status == 0 || status == 1);
    Check(!HoldsStagedFile(*tree, "/"));
  }
  {
    auto tree = mfs::NewMemoryFileTree();
    (void)tree->MakeFolder("/d", false);
    (void)tree->Touch("/d/f", 1);
    BytesStream stream(bytes);
    auto options = mfs::scp::ParseCommand("scp -r -p -f /d /missing");
    Check(options.has_value());
    const int status = mfs::scp::Serve(*tree, *options, stream);
    Check(status == 0 || status == 1);
  }
  return 0;
}
