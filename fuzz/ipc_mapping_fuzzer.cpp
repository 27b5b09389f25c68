// A reader and a writer of one ring whose header and block headers the fuzzer writes, as a broken
// or hostile process of the same user could. Whatever the ring holds, both stay inside the
// mapping, their waits end, no packet handed out is longer than the reader's limit, and packets
// of the sound writer keep arriving whole and unchanged: a run of writes and reads after the
// damage gets at least one of them through. The ring is emptied again after every input.
//
// Input: the ring header (8 bytes), then per block its 44 header bytes and the first 16 bytes of
// its data; missing bytes are zero.
#include "fuzz/fuzz_support.h"
#include "ipc/ipc.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

using namespace ostrel;

namespace {

constexpr std::uint32_t kBlocks = 4;
constexpr std::size_t kDataBytes = 16;
constexpr std::size_t kMaxPacket = 3 * IPC_BLOCK_SIZE;

std::unique_ptr<TIPCServer> GReader;
std::unique_ptr<TIPCClient> GWriter;

// The probe packets of the sound writer: a marker the damage cannot start with by chance (the
// fuzzer writes only 16 bytes of each block's data), then the round number.
std::string Probe(int round) {
  return std::string(24, '\x5A') + "probe-" + std::to_string(round);
}

bool IsProbe(const IPacketDataPtr& packet, int& round) {
  const auto& stream = packet->Stream();
  const std::string text(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
  for (int r = 0; r <= round; ++r)
    if (text == Probe(r)) {
      round = r;
      return true;
    }
  // Anything else is what the damage left; it may not pretend to be a probe.
  FUZZ_CHECK(text.rfind(std::string(24, '\x5A'), 0) != 0);
  return false;
}

void Reset(TMemBuff* ring) {
  ring->NextWriteBlock = 0;
  ring->NextReadBlock = 0;
  for (std::uint32_t i = 0; i < kBlocks; ++i)
    std::memset(MemBlock(ring, i), 0, offsetof(TMemBlock, Data));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string name = "fuzz_ring_" + std::to_string(::getpid());
  GReader = std::make_unique<TIPCServer>(name, false, kBlocks);
  GWriter = std::make_unique<TIPCClient>(name, false, kBlocks);
  GReader->SetActive(true);
  GWriter->SetActive(true);
  FUZZ_CHECK(GReader->Active() && GWriter->Active());
  GReader->SetMaxPacketSize(kMaxPacket);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMemBuff* ring = GReader->BlockBuffer();
  FUZZ_CHECK(ring != nullptr);
  std::size_t at = 0;
  const auto take = [&](void* to, std::size_t count) {
    const std::size_t n = std::min(count, size - at);
    std::memset(to, 0, count);
    std::memcpy(to, data + at, n);
    at += n;
  };
  TMemBuff header{};
  take(&header, sizeof header);
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    TMemBlock* block = MemBlock(ring, i);
    std::uint8_t bytes[offsetof(TMemBlock, Data) + kDataBytes];
    take(bytes, sizeof bytes);
    std::memcpy(block, bytes, sizeof bytes);
  }
  std::memcpy(ring, &header, sizeof header);

  // The sound side goes on: each round one write and one read, both with short waits.
  int received = -1;
  const int rounds = 2 * kBlocks + 2;
  for (int round = 0; round < rounds; ++round) {
    const std::string probe = Probe(round);
    GWriter->Write(probe.data(), probe.size(), 5);
    for (int read = 0; read < 2; ++read) {
      const IPacketDataPtr packet = GReader->Read(1);
      if (!packet) break;
      FUZZ_CHECK(packet->Stream().Size() <= kMaxPacket);
      int seen = round;
      if (IsProbe(packet, seen)) received = seen;
    }
  }
  FUZZ_CHECK(received >= 0);
  Reset(ring);
  // Whatever the damage left in the reader is read out before the next input.
  while (GReader->Read(0)) {
  }
  return 0;
}
