// A reader and a writer of one ring whose header and block headers the fuzzer writes, as a broken
// or hostile process of the same user could. Whatever the ring holds, both stay inside the
// mapping, their waits end (libFuzzer's -timeout catches one that does not), and no packet handed
// out is longer than the reader's limit. Once the ring is sound again, nothing of the damage stays
// behind in the reader or the writer: the next packet of the sound writer arrives whole and
// unchanged.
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

std::string Text(const IPacketDataPtr& packet) {
  const auto& stream = packet->Stream();
  return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
}

void Reset(TMemBuff* ring) {
  ring->NextWriteBlock = 0;
  ring->NextReadBlock = 0;
  for (std::uint32_t i = 0; i < kBlocks; ++i)
    std::memset(MemBlock(ring, i), 0, offsetof(TMemBlock, Data) + 64);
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
  // Writes into a ring the damage left full give up after 1 ms instead of the standard 5 s.
  GWriter->SetWriteTimeout(1);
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

  // The sound side goes on against the damage: each round one write and up to two reads, with
  // waits of at most 1 ms. What they carry is not checked here: the damage may cut or join packets.
  for (int round = 0; round < static_cast<int>(kBlocks) + 2; ++round) {
    const std::string text = "packet " + std::to_string(round);
    GWriter->Write(text.data(), text.size(), 1);
    for (int read = 0; read < 2; ++read) {
      const IPacketDataPtr packet = GReader->Read(0);
      if (!packet) break;
      FUZZ_CHECK(packet->Stream().Size() <= kMaxPacket);
    }
  }

  // The ring made sound again: whatever the reader still holds of the damage comes out first,
  // then a packet goes through unchanged.
  Reset(ring);
  for (int i = 0; i < 4 && GReader->Read(0); ++i) {
  }
  const std::string probe = "probe after the damage";
  GWriter->SetWriteTimeout(1000);
  FUZZ_CHECK(GWriter->Write(probe.data(), probe.size(), 1000) != 0);
  GWriter->SetWriteTimeout(1);
  const IPacketDataPtr packet = GReader->Read(1000);
  FUZZ_CHECK(packet && Text(packet) == probe);
  Reset(ring);
  return 0;
}
