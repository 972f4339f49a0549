// The daemon's error answers: status, content type and body, as an error text. The input's first
// two bytes give the status, then comes the content type up to a line feed, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filestore/filestore.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const long status = 400 + (data[0] << 8 | data[1]) % 200;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t end = rest.find('\n');
  const std::string_view contentType = rest.substr(0, end);
  const std::string body(end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1));

  const mfs::Error error = mfs::ErrorFromAnswer("files/stat", status, contentType, body);
  const std::string& text = error.Message();
  Check(text.starts_with("files/stat: "));
  if (status == 404) {
    Check(text == "files/stat: command not found");
  } else if (contentType.substr(0, contentType.find(';')) == "text/plain") {
    Check(text == "files/stat: " + body);
  }
  return 0;
}
