// The channel packet shared by the library, the Agent and the plug-ins: the record, its wire
// encoding (one Protocol Buffers message per packet) and two small helpers.
#pragma once

#include "runtime/exceptions.h"
#include "solvanta/channels.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pylox {

// Who sent a packet, as its ordinal on the wire.
enum TOrigin : std::uint8_t {
  oriClient = 0, // a manager in client mode: an application in the session
  oriServer = 1, // a manager not in client mode (a plug-in at the Agent) or a server-side connector
};

// One channel packet. Strings are UTF-8, exactly as they travel. A packet is a value: copying it
// copies the strings and the payload. Every member has an initializer so that designated
// initializers may name only the fields they set.
struct TFSChannelData {
  std::string SessionId{};
  std::string SourceId{};
  std::string Name{};
  std::uint32_t MgrHandle = 0;
  std::uint32_t PacketNumber = 0;
  std::uint32_t Origin = oriClient; // a TOrigin ordinal; kept as received
  std::uint32_t Cmd = VC_CMD_INTERNAL;
  std::vector<std::uint8_t> Data{};

  bool operator==(const TFSChannelData&) const = default;
};

// Raised when bytes are not a valid channel packet. The message is one of the two texts below.
class EProtocolBuffer : public tolvik::Exception {
public:
  using tolvik::Exception::Exception;
  std::string ClassName() const override { return "EProtocolBuffer"; }
};

inline constexpr const char* kUnsupportedWireType = "Unsupported wire type in protocol buffer";
inline constexpr const char* kUnexpectedEnd = "Unexpected end of protocol buffer";

// Exact number of bytes EncodePacket produces for `packet`.
std::size_t EncodedPacketSize(const TFSChannelData& packet);

// The packet as one Protocol Buffers message: fields 1 to 8 in order, every string and integer
// always present, the payload only when it is not empty.
std::vector<std::uint8_t> EncodePacket(const TFSChannelData& packet);

// The packet with the `payloadSize` bytes at `payload` in place of header.Data, which is not
// used: a sender's bytes go into the encoded packet without an intermediate copy.
std::vector<std::uint8_t> EncodePacket(const TFSChannelData& header, const void* payload,
                                       std::size_t payloadSize);

// Appends the encoded packet to `out` (one reallocation at most) and returns its size.
std::size_t EncodePacketTo(const TFSChannelData& packet, std::vector<std::uint8_t>& out);
// The same with the payload taken from `payload` in place of header.Data.
std::size_t EncodePacketTo(const TFSChannelData& header, const void* payload,
                           std::size_t payloadSize, std::vector<std::uint8_t>& out);

// Reads one packet from `size` bytes at `data`; throws EProtocolBuffer on malformed input. Never
// reads outside the given bytes.
TFSChannelData DecodePacket(const void* data, std::size_t size);
inline TFSChannelData DecodePacket(const std::vector<std::uint8_t>& bytes) {
  return DecodePacket(bytes.data(), bytes.size());
}

// Folder, with a trailing path delimiter, of the module that holds this code: inside the channel
// library that is the library's own folder, not the host program's. Empty if it cannot be found.
std::string GetModuleFolder();

// The current process id in decimal, without padding.
std::string GetProcessIdString();

} // namespace pylox
