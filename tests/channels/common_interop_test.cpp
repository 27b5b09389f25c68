// Cross-check of the hand-written packet codec against libprotobuf on many random packets.
#include "channels/common.h"

#include "channel_packet.pb.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pylox {
namespace {

using Bytes = std::vector<std::uint8_t>;

// All values come from one seeded generator in a fixed order, so the index printed by a failing
// test leads to the same packet on the next run. Adding or moving a draw changes every later
// packet.
class TRandomPackets {
public:
  explicit TRandomPackets(std::uint32_t seed) : FRng(seed) {}

  TFSChannelData Next() {
    TFSChannelData p;
    p.SessionId = Text();
    p.SourceId = Text();
    p.Name = Text();
    p.MgrHandle = Integer();
    p.PacketNumber = Integer();
    p.Origin = Integer();
    p.Cmd = Integer();
    p.Data = Payload();
    return p;
  }

  // Gives 0 to bound - 1; bound must not be 0.
  std::uint64_t Below(std::uint64_t bound) { return FRng() % bound; }

  // Spread evenly over the one- to five-byte varint lengths, 0 and the edges included.
  std::uint32_t Integer() {
    const unsigned bytes = 1 + static_cast<unsigned>(Below(5));
    // For two bytes the range is 128 to 16383. Five bytes could hold 35 bits, so that range is cut
    // at the largest 32-bit value. The arithmetic is in 64 bits because the uncut shift would not
    // fit in 32.
    const std::uint64_t low = bytes == 1 ? 0 : std::uint64_t{1} << (7 * (bytes - 1));
    const std::uint64_t high = bytes == 5 ? 0xFFFFFFFFull : (std::uint64_t{1} << (7 * bytes)) - 1;
    // One draw in eight takes the lower edge and one in eight the upper, which plain random
    // numbers would hardly ever hit.
    switch (Below(8)) {
    case 0:
      return static_cast<std::uint32_t>(low);
    case 1:
      return static_cast<std::uint32_t>(high);
    default:
      return static_cast<std::uint32_t>(low + Below(high - low + 1));
    }
  }

  // UTF-8 text mixing one- to four-byte characters; now and then empty or long enough for a
  // two-byte count.
  std::string Text() {
    const std::uint64_t kind = Below(10);
    // One text in ten is empty by choice and one in ten has 60 to 159 characters; the others have
    // 0 to 15.
    const std::size_t chars = kind == 0 ? 0 : kind == 1 ? 60 + Below(100) : Below(16);
    std::string text;
    for (std::size_t i = 0; i < chars; ++i)
      AppendUtf8(text, CodePoint());
    return text;
  }

  Bytes Payload() {
    const std::uint64_t kind = Below(8);
    // Sizes are 0, 1 to 16, 100 to 399, or 16000 to 35999 bytes. A length needs two varint bytes
    // from 128 and three from 16384, so the groups cover one-, two- and three-byte counts.
    const std::size_t size = kind < 2   ? 0
                             : kind < 5 ? 1 + Below(16)
                             : kind < 7 ? 100 + Below(300)
                                        : 16000 + Below(20000);
    Bytes data(size);
    for (auto& b : data)
      b = static_cast<std::uint8_t>(FRng());
    return data;
  }

private:
  char32_t CodePoint() {
    // Each case matches one encoded length, from one byte to four, so long characters are as
    // frequent as short ones. The last range ends at 0x10FFFF, the highest code point.
    switch (Below(4)) {
    case 0:
      return static_cast<char32_t>(0x20 + Below(0x5F));
    case 1:
      return static_cast<char32_t>(0x80 + Below(0x780));
    case 2: {
      char32_t c;
      // Surrogates have no valid UTF-8 form, so a value in that range is drawn again.
      do
        c = static_cast<char32_t>(0x800 + Below(0xF800));
      while (c >= 0xD800 && c <= 0xDFFF);
      return c;
    }
    default:
      return static_cast<char32_t>(0x10000 + Below(0x100000));
    }
  }

  static void AppendUtf8(std::string& out, char32_t c) {
    auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // The first byte carries the top bits and the others six bits each: 0x20AC becomes 0xE2 0x82
      // 0xAC.
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }

  std::mt19937_64 FRng;
};

// A template because the plain message and the one with extra fields share these setters but are
// separate generated types.
template <class Message> void Fill(const TFSChannelData& p, Message& m) {
  m.set_session_id(p.SessionId);
  m.set_source_id(p.SourceId);
  m.set_name(p.Name);
  m.set_mgr_handle(p.MgrHandle);
  m.set_packet_number(p.PacketNumber);
  m.set_origin(p.Origin);
  m.set_cmd(p.Cmd);
  m.set_data(p.Data.data(), p.Data.size());
}

template <class Message> TFSChannelData FromMessage(const Message& m) {
  // A field missing from the wire reads as empty or 0 here, the same as an unset one in the
  // struct, so the results can be compared directly.
  return {.SessionId = m.session_id(),
          .SourceId = m.source_id(),
          .Name = m.name(),
          .MgrHandle = m.mgr_handle(),
          .PacketNumber = m.packet_number(),
          .Origin = m.origin(),
          .Cmd = m.cmd(),
          .Data = Bytes(m.data().begin(), m.data().end())};
}

// A single empty or zero field makes this false, since libprotobuf would then leave that field
// out.
bool NothingAtDefault(const TFSChannelData& p) {
  return !p.SessionId.empty() && !p.SourceId.empty() && !p.Name.empty() && p.MgrHandle != 0 &&
         p.PacketNumber != 0 && p.Origin != 0 && p.Cmd != 0 && !p.Data.empty();
}

constexpr int kPackets = 3000;

TEST(ChannelPacketInterop, OurEncodingParsesWithLibprotobuf) {
  TRandomPackets random(1);
  int identical = 0;
  for (int i = 0; i < kPackets; ++i) {
    const TFSChannelData packet = random.Next();
    const Bytes ours = EncodePacket(packet);
    solvanta::test::ChannelPacket message;
    ASSERT_TRUE(message.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << i;
    ASSERT_EQ(FromMessage(message), packet) << i;
    // libprotobuf leaves out defaults; with none present both writers must agree byte for byte.
    if (NothingAtDefault(packet)) {
      const std::string theirs = message.SerializeAsString();
      ASSERT_EQ(Bytes(theirs.begin(), theirs.end()), ours) << i;
      ++identical;
    }
  }
  // Guards the byte comparison itself: it runs only for some packets, and the test would prove
  // little if 300 or fewer of the 3000 qualified.
  EXPECT_GT(identical, kPackets / 10);
}

TEST(ChannelPacketInterop, LibprotobufEncodingDecodesWithOurs) {
  TRandomPackets random(2);
  for (int i = 0; i < kPackets; ++i) {
    const TFSChannelData packet = random.Next();
    solvanta::test::ChannelPacket message;
    // Fields at their default are absent from this encoding, so decoding must also restore empty
    // and 0 values that were never sent.
    Fill(packet, message);
    const std::string wire = message.SerializeAsString();
    ASSERT_EQ(DecodePacket(wire.data(), wire.size()), packet) << i;
  }
}

// Concatenated messages, some with fields this codec does not know, are what a newer peer or a
// merging relay could produce: ours must read them exactly as libprotobuf does (later fields win,
// unknown ones skipped).
TEST(ChannelPacketInterop, MergedMessagesWithUnknownFieldsReadAsLibprotobufReadsThem) {
  TRandomPackets random(3);
  for (int i = 0; i < kPackets; ++i) {
    std::string wire;
    const int parts = 1 + static_cast<int>(random.Below(3));
    for (int part = 0; part < parts; ++part) {
      TFSChannelData packet = random.Next();
      // Leave some fields out so that earlier parts show through.
      if (random.Below(2) != 0) packet.SessionId.clear();
      // A zero is not written, so the merged result keeps an earlier part's value: handle 7
      // followed by a part with 0 reads as 7.
      if (random.Below(2) != 0) packet.MgrHandle = 0;
      if (random.Below(2) != 0) packet.Data.clear();
      if (random.Below(2) == 0) {
        solvanta::test::ChannelPacket message;
        Fill(packet, message);
        wire += message.SerializeAsString();
        continue;
      }
      solvanta::test::ChannelPacketWithExtras message;
      Fill(packet, message);
      // Half of the values have all 64 bits set, the longest varint at ten bytes, which a decoder
      // has to skip although no known field is that wide.
      message.set_extra_varint(random.Below(2) != 0 ? ~std::uint64_t{0} : random.Below(1000));
      message.set_extra_fixed64(random.Below(1ull << 62));
      message.set_extra_bytes(random.Text());
      message.set_extra_fixed32(static_cast<std::uint32_t>(random.Integer()));
      // Adds 0 to 3 numbers.
      for (std::uint64_t n = random.Below(4); n > 0; --n)
        message.add_extra_packed(random.Integer());
      message.set_extra_negative(-1 - static_cast<std::int32_t>(random.Below(1000)));
      message.set_extra_high_number(random.Integer());
      wire += message.SerializeAsString();
    }
    // The reference type does not declare the extra fields, so libprotobuf meets them as unknown
    // too, and its reading of the joined bytes sets the expected result.
    solvanta::test::ChannelPacket reference;
    ASSERT_TRUE(reference.ParseFromString(wire)) << i;
    ASSERT_EQ(DecodePacket(wire.data(), wire.size()), FromMessage(reference)) << i;
  }
}

} // namespace
} // namespace pylox
