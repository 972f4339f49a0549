#include "sftp/packet.h"

#include <initializer_list>
#include <span>

namespace mfs::sftp {
namespace {

inline constexpr uint32_t kAttrSize = 0x01;
inline constexpr uint32_t kAttrUidGid = 0x02;
inline constexpr uint32_t kAttrPermissions = 0x04;
inline constexpr uint32_t kAttrTimes = 0x08;
inline constexpr uint32_t kAttrExtended = 0x80000000;

uint32_t BigEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<uint8_t>(bytes[i]);
  }
  return value;
}

// Reads fields front to back; every read checks that the field lies within the packet.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}

  Result<uint8_t> U8() {
    auto bytes = Take(1, "byte");
    if (!bytes) {
      return Fail(bytes.error());
    }
    return static_cast<uint8_t>((*bytes)[0]);
  }
  Result<uint32_t> U32() {
    auto bytes = Take(4, "32-bit number");
    if (!bytes) {
      return Fail(bytes.error());
    }
    return BigEndian32(*bytes);
  }
  Result<uint64_t> U64() {
    auto high = U32();
    auto low = high ? U32() : high;
    if (!low) {
      return Fail(Error("packet ends inside a 64-bit number"));
    }
    return uint64_t{*high} << 32 | *low;
  }
  Result<std::string> String() {
    auto length = U32();
    if (!length) {
      return Fail(Error("packet ends inside a string's length"));
    }
    auto bytes = Take(*length, "string");
    if (!bytes) {
      return Fail(bytes.error());
    }
    return std::string(*bytes);
  }
  Result<Attrs> AttrsField();

 private:
  Result<std::string_view> Take(size_t count, std::string_view what) {
    if (rest_.size() < count) {
      return Fail("packet ends inside a " + std::string(what));
    }
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }

  std::string_view rest_;
};

// Reads the optional field when its flag is set; the first failure sticks.
template <class T, class ReadFn>
Status ReadIf(bool present, std::optional<T>& field, ReadFn read) {
  if (!present) {
    return {};
  }
  auto value = read();
  if (!value) {
    return Fail(value.error());
  }
  field = *value;
  return {};
}

Result<Attrs> FieldReader::AttrsField() {
  auto flags = U32();
  if (!flags) {
    return Fail(flags.error());
  }
  Attrs attrs;
  auto u32 = [this] { return U32(); };
  Status read = ReadIf(*flags & kAttrSize, attrs.size, [this] { return U64(); });
  for (auto* field : {&attrs.uid, &attrs.gid}) {
    read = read ? ReadIf(*flags & kAttrUidGid, *field, u32) : read;
  }
  read = read ? ReadIf(*flags & kAttrPermissions, attrs.permissions, u32) : read;
  for (auto* field : {&attrs.atime, &attrs.mtime}) {
    read = read ? ReadIf(*flags & kAttrTimes, *field, u32) : read;
  }
  if (!read) {
    return Fail(read.error());
  }
  if (*flags & kAttrExtended) {
    auto count = U32();
    if (!count) {
      return Fail(count.error());
    }
    // Extended attributes are read past and dropped.
    for (uint32_t i = 0; i < 2 * *count; ++i) {
      if (auto skipped = String(); !skipped) {
        return Fail(skipped.error());
      }
    }
  }
  return attrs;
}

enum class Field { kPath, kTarget, kOffset, kLength, kPflags, kData, kAttrs };

struct Layout {
  uint8_t type;
  std::initializer_list<Field> fields;
};

// The fields after the id, by request type.
constexpr Layout kRequestLayouts[] = {
    {kOpen, {Field::kPath, Field::kPflags, Field::kAttrs}},
    {kClose, {Field::kPath}},
    {kRead, {Field::kPath, Field::kOffset, Field::kLength}},
    {kWrite, {Field::kPath, Field::kOffset, Field::kData}},
    {kLstat, {Field::kPath}},
    {kFstat, {Field::kPath}},
    {kSetstat, {Field::kPath, Field::kAttrs}},
    {kFsetstat, {Field::kPath, Field::kAttrs}},
    {kOpendir, {Field::kPath}},
    {kReaddir, {Field::kPath}},
    {kRemove, {Field::kPath}},
    {kMkdir, {Field::kPath, Field::kAttrs}},
    {kRmdir, {Field::kPath}},
    {kRealpath, {Field::kPath}},
    {kStat, {Field::kPath}},
    {kRename, {Field::kPath, Field::kTarget}},
    {kReadlink, {Field::kPath}},
    {kSymlink, {Field::kPath, Field::kTarget}},
};

struct ExtensionLayout {
  std::string_view name;
  std::initializer_list<Field> fields;
};

// The fields after an EXTENDED request's name; an extension not listed carries none that the
// server reads.
constexpr ExtensionLayout kExtensionLayouts[] = {
    {"posix-rename@openssh.com", {Field::kPath, Field::kTarget}},
    {"hardlink@openssh.com", {Field::kPath, Field::kTarget}},
    {"statvfs@openssh.com", {Field::kPath}},
    {"fstatvfs@openssh.com", {Field::kPath}},
    {"fsync@openssh.com", {Field::kPath}},
};

template <class Rows, class Key, class Column>
std::span<const Field> FieldsOf(const Rows& rows, Key key, Column column) {
  for (const auto& row : rows) {
    if (row.*column == key) {
      return {row.fields.begin(), row.fields.size()};
    }
  }
  return {};
}

Status ReadField(FieldReader& reader, Field field, Request& request) {
  auto store = [](auto value, auto& into) -> Status {
    if (!value) {
      return Fail(value.error());
    }
    into = std::move(*value);
    return {};
  };
  switch (field) {
    case Field::kPath:
      return store(reader.String(), request.path);
    case Field::kTarget:
      return store(reader.String(), request.target);
    case Field::kOffset:
      return store(reader.U64(), request.offset);
    case Field::kLength:
      return store(reader.U32(), request.length);
    case Field::kPflags:
      return store(reader.U32(), request.pflags);
    case Field::kData:
      return store(reader.String(), request.data);
    case Field::kAttrs:
      return store(reader.AttrsField(), request.attrs);
  }
  return {};
}

Status ReadFields(FieldReader& reader, std::span<const Field> fields, Request& request) {
  for (Field field : fields) {
    if (auto read = ReadField(reader, field, request); !read) {
      return read;
    }
  }
  return {};
}

void PutU32(std::string& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>(value >> shift & 0xff));
  }
}

}  // namespace

void Framer::Append(std::string_view bytes) {
  // Consumed bytes are dropped once they make up most of the buffer, so that it stays about one
  // packet and one read long.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

bool Framer::Ready() const {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.size() < 4) {
    return false;
  }
  const uint32_t length = BigEndian32(rest);
  return length == 0 || length > kMaxPacket || rest.size() - 4 >= length;
}

Result<std::optional<std::string>> Framer::Next() {
  if (!Ready()) {
    return std::nullopt;
  }
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  const uint32_t length = BigEndian32(rest);
  if (length == 0 || length > kMaxPacket) {
    return Fail("SFTP packet of " + std::to_string(length) + " bytes (at most " +
                std::to_string(kMaxPacket) + " taken)");
  }
  start_ += 4 + length;
  return std::string(rest.substr(4, length));
}

Result<Request> Decode(std::string_view packet, std::optional<uint32_t>* id) {
  FieldReader reader(packet);
  Request request;
  auto type = reader.U8();
  auto number = type ? reader.U32() : Result<uint32_t>(Fail(type.error()));
  if (!number) {
    return Fail(Error::Wrap("bad SFTP packet", number.error()));
  }
  request.type = *type;
  request.id = *number;
  if (id != nullptr && request.type != kInit) {
    *id = request.id;
  }
  Status read = ReadFields(reader, FieldsOf(kRequestLayouts, *type, &Layout::type), request);
  if (read && request.type == kExtended) {
    auto name = reader.String();
    read = name ? ReadFields(
                      reader,
                      FieldsOf(kExtensionLayouts, std::string_view(*name), &ExtensionLayout::name),
                      request)
                : Status(Fail(name.error()));
    if (name) {
      request.extension = std::move(*name);
    }
  }
  if (!read) {
    return Fail(Error::Wrap("bad SFTP packet", read.error()));
  }
  return request;
}

Encoder::Encoder(uint8_t type, uint32_t id) {
  bytes_.assign(4, '\0');
  bytes_.push_back(static_cast<char>(type));
  PutU32(bytes_, id);
}

Encoder& Encoder::U32(uint32_t value) {
  PutU32(bytes_, value);
  return *this;
}

Encoder& Encoder::U64(uint64_t value) {
  PutU32(bytes_, static_cast<uint32_t>(value >> 32));
  PutU32(bytes_, static_cast<uint32_t>(value));
  return *this;
}

Encoder& Encoder::String(std::string_view value) {
  PutU32(bytes_, static_cast<uint32_t>(value.size()));
  bytes_.append(value);
  return *this;
}

Encoder& Encoder::AttrsField(const Attrs& attrs) {
  const uint32_t flags = (attrs.size ? kAttrSize : 0) | (attrs.uid && attrs.gid ? kAttrUidGid : 0) |
                         (attrs.permissions ? kAttrPermissions : 0) |
                         (attrs.atime && attrs.mtime ? kAttrTimes : 0);
  U32(flags);
  if (attrs.size) {
    U64(*attrs.size);
  }
  if (flags & kAttrUidGid) {
    U32(*attrs.uid).U32(*attrs.gid);
  }
  if (attrs.permissions) {
    U32(*attrs.permissions);
  }
  if (flags & kAttrTimes) {
    U32(*attrs.atime).U32(*attrs.mtime);
  }
  return *this;
}

std::string Encoder::Finish() {
  const auto length = static_cast<uint32_t>(bytes_.size() - 4);
  std::string prefix;
  PutU32(prefix, length);
  bytes_.replace(0, 4, prefix);
  return std::move(bytes_);
}

std::string EncodeVersion(const std::vector<std::pair<std::string, std::string>>& extensions) {
  // VERSION carries the version where other replies carry an id.
  Encoder reply(kVersionReply, kVersion);
  for (const auto& [name, data] : extensions) {
    reply.String(name).String(data);
  }
  return reply.Finish();
}

std::string EncodeStatus(uint32_t id, uint32_t code, std::string_view message) {
  return Encoder(kStatusReply, id).U32(code).String(message).String("en").Finish();
}

}  // namespace mfs::sftp
