// Reading Protocol Buffers messages from untrusted bytes: the channel packet and the print
// messages share it. Every length is checked against the bytes left before anything is copied or
// skipped, so no input can make it read outside the buffer; malformed input raises
// EProtocolBuffer with one of the two texts of channels/common.h.
#pragma once

#include "channels/common.h"
#include "ipc/copy_bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pylox {

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLength = 2;
constexpr std::uint32_t kWireFixed32 = 5;

// Bytes a value takes as a varint.
constexpr std::size_t VarintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

class TProtobufReader {
public:
  TProtobufReader(const std::uint8_t* begin, std::size_t size) : FPos(begin), FEnd(begin + size) {}

  bool AtEnd() const { return FPos == FEnd; }
  std::size_t Remaining() const { return static_cast<std::size_t>(FEnd - FPos); }

  // A 32-bit value takes at most five bytes; bits beyond the 32nd are dropped, a fifth byte
  // that still announces a follower is malformed.
  std::uint32_t Varint32() {
    if (FPos != FEnd && *FPos < 0x80) return *FPos++;
    std::uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (FPos == FEnd) throw EProtocolBuffer(kUnexpectedEnd);
      const std::uint8_t byte = *FPos++;
      value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw EProtocolBuffer(kUnexpectedEnd);
  }

  // Keys, byte counts and skipped varints: up to ten bytes, 64 bits.
  std::uint64_t Varint64() {
    if (FPos != FEnd && *FPos < 0x80) return *FPos++;
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (FPos == FEnd) throw EProtocolBuffer(kUnexpectedEnd);
      const std::uint8_t byte = *FPos++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw EProtocolBuffer(kUnexpectedEnd);
  }

  // Count and bytes of a known length-delimited field; the bytes must all be there.
  const std::uint8_t* LengthDelimited(std::size_t& size) {
    const std::uint64_t count = Varint64();
    if (count > Remaining()) throw EProtocolBuffer(kUnexpectedEnd);
    const std::uint8_t* bytes = FPos;
    size = static_cast<std::size_t>(count);
    FPos += size;
    return bytes;
  }

  void String(std::string& value) {
    std::size_t size = 0;
    const std::uint8_t* bytes = LengthDelimited(size);
    ostrel::AssignBytes(value, bytes, size);
  }

  void Bytes(std::vector<std::uint8_t>& value) {
    std::size_t size = 0;
    const std::uint8_t* bytes = LengthDelimited(size);
    ostrel::AssignBytes(value, bytes, size);
  }

  // Passes over a field the reader does not know. Returns false when the field claims more
  // bytes than are left: decoding then ends with the fields read so far, which lets a newer
  // peer's trailing extension be cut without losing the message.
  bool Skip(std::uint32_t wireType) {
    switch (wireType) {
    case kWireVarint:
      Varint64();
      return true;
    case kWireFixed64:
      return Advance(8);
    case kWireLength:
      return Advance(Varint64());
    case kWireFixed32:
      return Advance(4);
    default:
      throw EProtocolBuffer(kUnsupportedWireType);
    }
  }

private:
  bool Advance(std::uint64_t count) {
    if (count > Remaining()) return false;
    FPos += static_cast<std::size_t>(count);
    return true;
  }

  const std::uint8_t* FPos;
  const std::uint8_t* const FEnd;
};

} // namespace pylox
