/*
 * Turns a channel packet into one Protocol Buffers message and back, and finds the module's folder
 * and the process id. Every encoding entry point ends in EncodeInto, which first computes the
 * exact header size, then writes the header fields through a raw pointer and appends the payload.
 * HeaderSize and EncodeInto must therefore change together, field by field. Decoding walks the
 * bytes key by key and accepts the fields in any order. The functions share no mutable state.
 */
#include "channels/common.h"

#include "channels/protobuf_reader.h"

#include "platform/platform.h"
#include "platform/process.h"

#include <algorithm>
#include <cstring>

namespace pylox {

namespace {

// Keys of the eight fields: tag * 8 + wire type (2 length-delimited, 0 varint).
constexpr std::uint8_t kKeySessionId = 0x0A;
constexpr std::uint8_t kKeySourceId = 0x12;
constexpr std::uint8_t kKeyName = 0x1A;
constexpr std::uint8_t kKeyMgrHandle = 0x20;
constexpr std::uint8_t kKeyPacketNumber = 0x28;
constexpr std::uint8_t kKeyOrigin = 0x30;
constexpr std::uint8_t kKeyCmd = 0x38;
// Each key is below 0x80, so it is its own one-byte varint and can be stored directly. Here 8 * 8
// + 2 = 66 = 0x42; a field numbered 16 or more would need two bytes.
constexpr std::uint8_t kKeyData = 0x42;

// ----- encoding -----

inline std::uint8_t* PutVarint(std::uint8_t* out, std::uint64_t value) {
  // Seven bits go out per round, lowest first, with the top bit set while more follow: 300 becomes
  // 0xAC, then 300 >> 7 = 2 ends the loop and is written as 0x02.
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

inline std::uint8_t* PutUInt(std::uint8_t* out, std::uint8_t key, std::uint32_t value) {
  *out++ = key;
  return PutVarint(out, value);
}

inline std::uint8_t* PutBytes(std::uint8_t* out, std::uint8_t key, const void* bytes,
                              std::size_t size) {
  *out++ = key;
  out = PutVarint(out, size);
  // memcpy must not be given a null pointer, even for zero bytes.
  if (size != 0) std::memcpy(out, bytes, size);
  return out + size;
}

inline std::size_t StringFieldSize(const std::string& value) {
  return 1 + VarintSize(value.size()) + value.size();
}

// Everything but the payload bytes themselves (their key and count included).
std::size_t HeaderSize(const TFSChannelData& packet, std::size_t payloadSize) {
  // The 4 stands for the one-byte keys of the four integers. With three empty strings and integers
  // below 128 the sum is 3 * 2 + 4 + 4 = 14 bytes.
  std::size_t size = StringFieldSize(packet.SessionId) + StringFieldSize(packet.SourceId) +
                     StringFieldSize(packet.Name) + 4 + VarintSize(packet.MgrHandle) +
                     VarintSize(packet.PacketNumber) + VarintSize(packet.Origin) +
                     VarintSize(packet.Cmd);
  // Must follow the same condition as the payload branch in EncodeInto, or the header would be
  // sized wrongly.
  if (payloadSize != 0) size += 1 + VarintSize(payloadSize);
  return size;
}

// ----- decoding -----

using TReader = TProtobufReader;

// Anything inside this module: its address tells which file the module was loaded from.
const char kModuleAnchor = 0;

} // namespace

std::size_t EncodedPacketSize(const TFSChannelData& packet) {
  return HeaderSize(packet, packet.Data.size()) + packet.Data.size();
}

namespace {
// The header fields of `packet` followed by `payloadSize` bytes at `payload`, appended to out.
std::size_t EncodeInto(const TFSChannelData& packet, const std::uint8_t* payload,
                       std::size_t payloadSize, std::vector<std::uint8_t>& out) {
  const std::size_t header = HeaderSize(packet, payloadSize);
  const std::size_t total = header + payloadSize;
  const std::size_t start = out.size();
  // Growing to at least double keeps repeated appends cheap: with 900 of 1000 bytes used and 300
  // to add, 2000 are reserved. Since the storage may move, `payload` must not point into `out`.
  if (out.capacity() - start < total) out.reserve(std::max(start + total, 2 * out.capacity()));

  // Only the header is sized (and zero-filled) before it is written; the payload, usually the
  // bulk of the packet, is appended straight from its source into the reserved room.
  out.resize(start + header);
  std::uint8_t* w = out.data() + start;
  w = PutBytes(w, kKeySessionId, packet.SessionId.data(), packet.SessionId.size());
  w = PutBytes(w, kKeySourceId, packet.SourceId.data(), packet.SourceId.size());
  w = PutBytes(w, kKeyName, packet.Name.data(), packet.Name.size());
  w = PutUInt(w, kKeyMgrHandle, packet.MgrHandle);
  w = PutUInt(w, kKeyPacketNumber, packet.PacketNumber);
  w = PutUInt(w, kKeyOrigin, packet.Origin);
  w = PutUInt(w, kKeyCmd, packet.Cmd);
  if (payloadSize != 0) {
    *w++ = kKeyData;
    // The advanced pointer is not needed: the header now ends exactly at out.size(), where the
    // payload is appended.
    PutVarint(w, payloadSize);
    ostrel::AppendBytes(out, payload, payloadSize);
  }
  return total;
}
} // namespace

std::size_t EncodePacketTo(const TFSChannelData& packet, std::vector<std::uint8_t>& out) {
  return EncodeInto(packet, packet.Data.data(), packet.Data.size(), out);
}

std::size_t EncodePacketTo(const TFSChannelData& header, const void* payload,
                           std::size_t payloadSize, std::vector<std::uint8_t>& out) {
  return EncodeInto(header, static_cast<const std::uint8_t*>(payload), payloadSize, out);
}

std::vector<std::uint8_t> EncodePacket(const TFSChannelData& packet) {
  std::vector<std::uint8_t> out;
  EncodePacketTo(packet, out);
  return out;
}

std::vector<std::uint8_t> EncodePacket(const TFSChannelData& header, const void* payload,
                                       std::size_t payloadSize) {
  std::vector<std::uint8_t> out;
  EncodeInto(header, static_cast<const std::uint8_t*>(payload), payloadSize, out);
  return out;
}

TFSChannelData DecodePacket(const void* data, std::size_t size) {
  TFSChannelData packet;
  // Empty input is no error: it yields a packet with its default values, and `data` is not
  // touched.
  if (size == 0) return packet;
  TReader in(static_cast<const std::uint8_t*>(data), size);
  while (!in.AtEnd()) {
    const std::uint32_t key = in.Varint32();
    // Known fields are read by their declared type whatever wire type the key names.
    switch (key >> 3) {
    case 1:
      in.String(packet.SessionId);
      break;
    case 2:
      in.String(packet.SourceId);
      break;
    case 3:
      in.String(packet.Name);
      break;
    case 4:
      packet.MgrHandle = in.Varint32();
      break;
    case 5:
      packet.PacketNumber = in.Varint32();
      break;
    case 6:
      packet.Origin = in.Varint32();
      break;
    case 7:
      packet.Cmd = in.Varint32();
      break;
    case 8:
      in.Bytes(packet.Data);
      break;
    default:
      // An unknown field is passed over by its wire type. When Skip returns false, decoding ends
      // early with the fields read so far.
      if (!in.Skip(key & 7)) return packet;
      break;
    }
  }
  return packet;
}

std::string GetModuleFolder() {
  std::string path = platform::ModulePathOf(&kModuleAnchor);
  const std::size_t delimiter = path.rfind(PLATFORM_PATH_DELIMITER);
  if (delimiter == std::string::npos) return {};
  // Keeps the delimiter itself: with "/" as delimiter, "/opt/lib/x.so" becomes "/opt/lib/".
  path.resize(delimiter + 1);
  return path;
}

std::string GetProcessIdString() {
  return std::to_string(platform::CurrentProcessId());
}

} // namespace pylox
