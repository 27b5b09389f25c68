// The channel packet decoder against an independent reading of the wire format: both accept or
// reject the same bytes (with the same error text) and read the same record; an accepted record
// encodes to the canonical form, which decodes back to it and encodes to itself again.
#include "channels/common.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <optional>
#include <string>

namespace {

// A deliberately plain walk over the bytes, written from the format and not from the decoder.
struct TReference {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::string error;

  bool Varint(std::uint64_t& value, int maxBytes) {
    value = 0;
    for (int i = 0; i < maxBytes; ++i) {
      if (p == end) return Fail(pylox::kUnexpectedEnd);
      const std::uint8_t byte = *p++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return Fail(pylox::kUnexpectedEnd);
  }
  bool Fail(const char* text) {
    error = text;
    return false;
  }

  // The record, or nothing with `error` set.
  std::optional<pylox::TFSChannelData> Decode() {
    pylox::TFSChannelData record;
    while (p != end) {
      std::uint64_t key = 0;
      if (!Varint(key, 5)) return std::nullopt;
      key &= 0xFFFFFFFFu;
      const std::uint64_t field = key >> 3;
      const std::uint64_t wire = key & 7;
      if (field >= 1 && field <= 8) {
        if (field == 1 || field == 2 || field == 3 || field == 8) {
          std::uint64_t count = 0;
          if (!Varint(count, 10)) return std::nullopt;
          if (count > static_cast<std::uint64_t>(end - p))
            return Fail(pylox::kUnexpectedEnd), std::nullopt;
          const char* bytes = reinterpret_cast<const char*>(p);
          p += count;
          if (field == 1) record.SessionId.assign(bytes, count);
          if (field == 2) record.SourceId.assign(bytes, count);
          if (field == 3) record.Name.assign(bytes, count);
          if (field == 8) record.Data.assign(bytes, bytes + count);
        } else {
          std::uint64_t value = 0;
          if (!Varint(value, 5)) return std::nullopt;
          const auto v = static_cast<std::uint32_t>(value);
          if (field == 4) record.MgrHandle = v;
          if (field == 5) record.PacketNumber = v;
          if (field == 6) record.Origin = v;
          if (field == 7) record.Cmd = v;
        }
        continue;
      }
      std::uint64_t skip = 0;
      switch (wire) {
      case 0: {
        std::uint64_t ignored = 0;
        if (!Varint(ignored, 10)) return std::nullopt;
        continue;
      }
      case 1:
        skip = 8;
        break;
      case 2:
        if (!Varint(skip, 10)) return std::nullopt;
        break;
      case 5:
        skip = 4;
        break;
      default:
        return Fail(pylox::kUnsupportedWireType), std::nullopt;
      }
      // An unknown field running past the end ends the message with what was read.
      if (skip > static_cast<std::uint64_t>(end - p)) return record;
      p += skip;
    }
    return record;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TReference reference{data, data + size, {}};
  const std::optional<pylox::TFSChannelData> expected = reference.Decode();

  std::optional<pylox::TFSChannelData> decoded;
  std::string error;
  try {
    decoded = pylox::DecodePacket(data, size);
  } catch (const pylox::EProtocolBuffer& e) {
    error = e.what();
  }
  FUZZ_CHECK(decoded.has_value() == expected.has_value());
  if (!decoded) {
    FUZZ_CHECK(error == reference.error);
    return 0;
  }
  FUZZ_CHECK(*decoded == *expected);
  // Nothing read can be longer than the bytes it came from.
  FUZZ_CHECK(decoded->SessionId.size() + decoded->SourceId.size() + decoded->Name.size() +
                 decoded->Data.size() <=
             size);

  const std::vector<std::uint8_t> encoded = pylox::EncodePacket(*decoded);
  FUZZ_CHECK(encoded.size() == pylox::EncodedPacketSize(*decoded));
  FUZZ_CHECK(encoded.size() >= 14 && encoded[0] == 0x0A);
  FUZZ_CHECK(pylox::DecodePacket(encoded) == *decoded);
  FUZZ_CHECK(pylox::EncodePacket(pylox::DecodePacket(encoded)) == encoded);
  // The encoder that takes the payload from the caller's buffer writes the same bytes.
  FUZZ_CHECK(pylox::EncodePacket(*decoded, decoded->Data.data(), decoded->Data.size()) == encoded);
  std::vector<std::uint8_t> appended{0x55};
  FUZZ_CHECK(pylox::EncodePacketTo(*decoded, appended) == encoded.size());
  FUZZ_CHECK(appended.size() == encoded.size() + 1 &&
             std::memcmp(appended.data() + 1, encoded.data(), encoded.size()) == 0);
  return 0;
}
