// The SFTP wire format: packets cut from a stream however it arrives, requests decoded only from
// within their packet, replies as the client reads them.
#include "sftp/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace mfs::sftp {
namespace {

using namespace std::string_literals;

std::string U32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16 & 0xff),
          static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}
std::string Str(std::string_view text) {
  return U32(static_cast<uint32_t>(text.size())) + std::string(text);
}
std::string Packet(uint8_t type, uint32_t id, const std::string& fields) {
  return std::string(1, static_cast<char>(type)) + U32(id) + fields;
}

TEST(FramerTest, CutsPacketsHoweverTheBytesArrive) {
  const std::string stream = U32(3) + "abc" + U32(1) + "d" + U32(2) + "ef";
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    Framer framer;
    std::vector<std::string> packets;
    for (size_t at = 0; at < stream.size(); at += piece) {
      framer.Append(std::string_view(stream).substr(at, piece));
      for (;;) {
        const bool ready = framer.Ready();
        auto next = framer.Next();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(ready, next->has_value()) << piece;
        if (!*next) {
          break;
        }
        packets.push_back(**next);
      }
    }
    EXPECT_EQ(packets, (std::vector<std::string>{"abc", "d", "ef"})) << piece;
    EXPECT_EQ(framer.Pending(), 0u);
  }
}

TEST(FramerTest, RefusesEmptyAndOversizedPackets) {
  for (uint32_t length : {0u, kMaxPacket + 1, 0xffffffffu}) {
    Framer framer;
    framer.Append(U32(length));
    EXPECT_TRUE(framer.Ready()) << length;
    auto next = framer.Next();
    ASSERT_FALSE(next.has_value()) << length;
    EXPECT_NE(next.error().Message().find("SFTP packet of"), std::string::npos);
  }
}

TEST(DecodeTest, ReadsEachTypesFields) {
  const std::string attrs = U32(0x0d) + U32(0) + U32(7) + U32(0100644) + U32(1) + U32(2);
  struct Case {
    std::string packet;
    Request want;
  };
  const Case cases[] = {
      {Packet(kInit, 3, ""), {.type = kInit, .id = 3}},
      {Packet(kOpen, 1, Str("/a") + U32(kOpenWrite | kOpenCreate) + U32(0)),
       {.type = kOpen, .id = 1, .path = "/a", .pflags = kOpenWrite | kOpenCreate}},
      {Packet(kRead, 2, Str("h") + U32(1) + U32(2) + U32(32768)),
       {.type = kRead, .id = 2, .path = "h", .offset = (uint64_t{1} << 32) + 2, .length = 32768}},
      {Packet(kWrite, 3, Str("h") + U32(0) + U32(9) + Str("bytes\0x"s)),
       {.type = kWrite, .id = 3, .path = "h", .offset = 9, .data = "bytes\0x"s}},
      {Packet(kSetstat, 4, Str("/f") + attrs),
       {.type = kSetstat,
        .id = 4,
        .path = "/f",
        .attrs = {.size = 7, .permissions = 0100644, .atime = 1, .mtime = 2}}},
      {Packet(kRename, 5, Str("/x") + Str("/y")),
       {.type = kRename, .id = 5, .path = "/x", .target = "/y"}},
      {Packet(kExtended, 6, Str("posix-rename@openssh.com") + Str("/x") + Str("/y")),
       {.type = kExtended,
        .id = 6,
        .extension = "posix-rename@openssh.com",
        .path = "/x",
        .target = "/y"}},
      {Packet(kExtended, 7, Str("unknown@example.com") + "anything"),
       {.type = kExtended, .id = 7, .extension = "unknown@example.com"}},
      {Packet(99, 8, "whatever"), {.type = 99, .id = 8}},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.packet);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const Request& r = *got;
    EXPECT_EQ(
        std::tie(r.type, r.id, r.extension, r.path, r.target, r.offset, r.length, r.pflags, r.data),
        std::tie(c.want.type, c.want.id, c.want.extension, c.want.path, c.want.target,
                 c.want.offset, c.want.length, c.want.pflags, c.want.data))
        << int(c.want.type);
    EXPECT_EQ(r.attrs, c.want.attrs) << int(c.want.type);
  }
}

// Every cut-off form of a packet is refused, and the id is known as soon as it was sent.
TEST(DecodeTest, RefusesEveryTruncatedPacket) {
  const std::string packets[] = {
      Packet(kOpen, 9, Str("/a") + U32(1) + U32(0x80000000) + U32(1) + Str("k") + Str("v")),
      Packet(kWrite, 9, Str("h") + U32(0) + U32(0) + Str("data")),
      Packet(kExtended, 9, Str("statvfs@openssh.com") + Str("/")),
  };
  for (const std::string& packet : packets) {
    ASSERT_TRUE(Decode(packet).has_value());
    for (size_t cut = 0; cut < packet.size(); ++cut) {
      std::optional<uint32_t> id;
      auto got = Decode(std::string_view(packet).substr(0, cut), &id);
      ASSERT_FALSE(got.has_value()) << cut;
      EXPECT_NE(got.error().Message().find("bad SFTP packet: packet ends inside a"),
                std::string::npos);
      EXPECT_EQ(id, cut >= 5 ? std::optional<uint32_t>(9) : std::nullopt) << cut;
    }
  }
}

TEST(EncoderTest, RepliesAsTheClientReadsThem) {
  EXPECT_EQ(EncodeStatus(7, kNoSuchFile, "gone"),
            Str("\x65"s + U32(7) + U32(2) + Str("gone") + Str("en")));
  EXPECT_EQ(EncodeVersion({{"fsync@openssh.com", "1"}}),
            Str("\x02"s + U32(3) + Str("fsync@openssh.com") + Str("1")));
  const Attrs attrs{.size = 5, .permissions = 040755, .atime = 3, .mtime = 4};
  const std::string reply = Encoder(kAttrsReply, 1).AttrsField(attrs).Finish();
  // Read back as a SETSTAT's attributes.
  auto decoded = Decode(Packet(kSetstat, 1, Str("/") + reply.substr(9)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->attrs, attrs);
}

}  // namespace
}  // namespace mfs::sftp
