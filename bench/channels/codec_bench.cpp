// Packet codec speed: our encoder and decoder beside the libprotobuf-generated code for the same
// message, and beside a plain copy of the payload into a fresh buffer, the least any codec must
// do. Every variant produces a fresh result per iteration, as the library does per packet.
#include "channels/common.h"

#include "channel_packet.pb.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using pylox::TFSChannelData;

// A data packet as an application in the session sends it.
TFSChannelData SamplePacket(std::size_t payload) {
  // Designated initializers have to follow the declaration order of the fields, so reordering
  // TFSChannelData breaks this build. Data is filled in below.
  TFSChannelData packet{.SessionId = "3",
                        .SourceId = "48213",
                        .Name = "print",
                        .MgrHandle = 0x5A3C1F08u,
                        .PacketNumber = 57,
                        .Origin = pylox::oriClient,
                        .Cmd = VC_CMD_DATA};
  packet.Data.resize(payload);
  // The cast keeps the value modulo 256: byte 0 is 7, byte 1 is 38, byte 9 is 286 - 256 = 30. As
  // 31 is odd, the pattern repeats only after 256 bytes.
  for (std::size_t i = 0; i < payload; ++i)
    packet.Data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return packet;
}

// Copies its values from SamplePacket, so both codecs carry the same content; a field added there
// must be set here too or the comparison becomes uneven.
solvanta::test::ChannelPacket SampleMessage(std::size_t payload) {
  const TFSChannelData packet = SamplePacket(payload);
  solvanta::test::ChannelPacket message;
  message.set_session_id(packet.SessionId);
  message.set_source_id(packet.SourceId);
  message.set_name(packet.Name);
  message.set_mgr_handle(packet.MgrHandle);
  message.set_packet_number(packet.PacketNumber);
  message.set_origin(packet.Origin);
  message.set_cmd(packet.Cmd);
  message.set_data(packet.Data.data(), packet.Data.size());
  return message;
}

void BM_EncodeOurs(benchmark::State& state) {
  // Built before the loop, so the timing covers encoding alone.
  const TFSChannelData packet = SamplePacket(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::uint8_t> wire = pylox::EncodePacket(packet);
    benchmark::DoNotOptimize(wire.data());
    // Together with DoNotOptimize on the pointer, this makes the compiler treat the written bytes
    // as observed, so it cannot drop the encoding.
    benchmark::ClobberMemory();
  }
  // Counts payload bytes, not encoded ones; with a payload of 0 the rate is zero and only the time
  // per iteration tells anything.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecodeOurs(benchmark::State& state) {
  const std::vector<std::uint8_t> wire =
      pylox::EncodePacket(SamplePacket(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    TFSChannelData packet = pylox::DecodePacket(wire.data(), wire.size());
    benchmark::DoNotOptimize(packet);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EncodeProtobuf(benchmark::State& state) {
  const solvanta::test::ChannelPacket message =
      SampleMessage(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Declared inside the loop so that no capacity carries over from the previous iteration.
    std::string wire;
    message.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecodeProtobuf(benchmark::State& state) {
  const std::string wire =
      SampleMessage(static_cast<std::size_t>(state.range(0))).SerializeAsString();
  for (auto _ : state) {
    solvanta::test::ChannelPacket message;
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!message.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
      state.SkipWithError("libprotobuf refused the packet");
      break;
    }
    benchmark::DoNotOptimize(message);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: the payload copied once into a fresh buffer of its size.
void BM_CopyPayload(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload = SamplePacket(size).Data;
  for (auto _ : state) {
    // Plain new[] leaves the bytes uninitialized; std::make_unique would zero them first and add a
    // second pass over the buffer.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (size != 0) std::memcpy(copy.get(), payload.data(), size);
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One list for all five benchmarks keeps their rows comparable; size 0 leaves just the cost of the
// other fields.
#define PAYLOAD_SIZES Arg(0)->Arg(64)->Arg(32768)
BENCHMARK(BM_EncodeOurs)->PAYLOAD_SIZES;
BENCHMARK(BM_DecodeOurs)->PAYLOAD_SIZES;
BENCHMARK(BM_EncodeProtobuf)->PAYLOAD_SIZES;
BENCHMARK(BM_DecodeProtobuf)->PAYLOAD_SIZES;
BENCHMARK(BM_CopyPayload)->PAYLOAD_SIZES;

} // namespace

BENCHMARK_MAIN();
