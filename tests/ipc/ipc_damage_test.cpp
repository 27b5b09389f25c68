// A ring damaged on purpose, as a broken or hostile process of the same user could leave it: the
// test opens the real mapping by name, as such a process would, and pokes its header and blocks.
// The reader and the writer must stay inside their views, end their waits in time and go on with
// the packets of sound writers.
#include "ipc/ipc.h"
#include "os_probe.h"
#include "platform/clock.h"
#include "platform/named_mapping.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel;
using namespace std::chrono_literals;
using testsupport::TLogCapture;
using testsupport::UniqueName;

namespace {

constexpr std::uint32_t kBlocks = 4;

// Offsets of the fields of a block.
constexpr std::size_t kState = 4;
constexpr std::size_t kChainPos = 8;
constexpr std::size_t kDueTime = 12;
constexpr std::size_t kPacketNumber = 20;
constexpr std::size_t kSize = 40;
constexpr std::size_t kData = 44;

// A server and a client of one fresh name, and a second view of their mapping opened by name.
struct TDamagedRing {
  std::string Name;
  TIPCServer Server;
  TIPCClient Client;
  platform::TNamedMapping Peer;
  explicit TDamagedRing(std::uint32_t blocks = kBlocks)
      : Name(UniqueName("damaged")), Server(Name, false, blocks), Client(Name, false, blocks) {
    Server.SetActive(true);
    Client.SetActive(true);
    Client.SetWriteTimeout(2000);
    EXPECT_TRUE(Peer.Open(Name, IPCMappingSize(blocks))) << Peer.ErrorText();
  }
  std::uint8_t* Base() const { return static_cast<std::uint8_t*>(Peer.Data()); }
  std::uint8_t* Block(std::uint32_t index) const {
    return Base() + sizeof(TMemBuff) + std::size_t{index} * sizeof(TMemBlock);
  }
  template <typename T> void Poke(std::uint8_t* at, T value) const {
    std::memcpy(at, &value, sizeof value);
  }
  void SetNextWrite(std::uint32_t value) const { Poke(Base(), value); }
  void SetNextRead(std::uint32_t value) const { Poke(Base() + 4, value); }
  // A full block, as a writer publishes it.
  void FillBlock(std::uint32_t index, std::uint32_t chainPos, std::uint32_t number,
                 const std::string& data, std::uint32_t state = IPC_STATE_FOR_READING) const {
    std::memcpy(Block(index) + kData, data.data(), data.size());
    Poke(Block(index) + kSize, static_cast<std::uint32_t>(data.size()));
    Poke(Block(index) + kChainPos, chainPos);
    Poke(Block(index) + kPacketNumber, number);
    Poke(Block(index) + kDueTime, 0.0);
    Poke(Block(index) + kState, state);
  }
};

std::string Text(const IPacketDataPtr& packet) {
  auto& stream = packet->Stream();
  return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
}

// Reads until a whole packet comes or the bound passes.
IPacketDataPtr ReadWhole(TIPCServer& server, std::chrono::milliseconds bound = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      IPacketDataPtr packet = server.Read(200);
      if (packet != nullptr && packet->Last()) return packet;
    } catch (const tolvik::EAbort&) {
      // A read that ended early has been logged; look again.
    }
  }
  return nullptr;
}

} // namespace

// What a reader meets at its index, and the line it logs. Afterwards a sound writer's packet
// arrives whole and alone.
struct TReaderCase {
  const char* Name;
  void (*Damage)(const TDamagedRing&);
  const char* Logged;
};

const TReaderCase kReaderCases[] = {
    {"read index far outside the view", [](const TDamagedRing& r) { r.SetNextRead(0x10000); },
     "NextReadBlock 65536 is outside"},
    {"read index one past the last block", [](const TDamagedRing& r) { r.SetNextRead(kBlocks); },
     "NextReadBlock 4 is outside"},
    {"read index at the top of the range", [](const TDamagedRing& r) { r.SetNextRead(0xFFFFFFFF); },
     "NextReadBlock 4294967295"},
    {"block state neither empty nor full",
     [](const TDamagedRing& r) {
       r.FillBlock(0, IPC_CHAIN_FIRST | IPC_CHAIN_LAST, 7, "junk", 7);
       r.SetNextWrite(1);
     },
     "block 0 has the state 7"},
    {"every block in a state of its own",
     [](const TDamagedRing& r) {
       for (std::uint32_t i = 0; i < kBlocks; ++i)
         r.FillBlock(i, 0, 7, "junk", 0x55 + i);
     },
     "has the state 85"},
    {"tail of a packet without its first block",
     [](const TDamagedRing& r) {
       r.FillBlock(0, 0, 9, "middle");
       r.FillBlock(1, IPC_CHAIN_LAST, 9, "end");
       r.SetNextWrite(2);
     },
     "block 0 of packet 9 does not start a packet"},
};

TEST(IPCDamagedRing, ReaderStaysInsideAndRecovers) {
  for (const TReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.Name);
    TLogCapture log;
    TDamagedRing ring;
    c.Damage(ring);
    std::thread writer([&] {
      // The reader may have to put the ring right first; the writer waits for room.
      EXPECT_NE(ring.Client.Write("sound", 5, 3000), 0u);
    });
    IPacketDataPtr packet = ReadWhole(ring.Server);
    writer.join();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(Text(packet), "sound");
    EXPECT_TRUE(log.Contains(c.Logged)) << c.Logged;
    // The ring is sound again: the next packet follows without any further complaint.
    log.Clear();
    ASSERT_NE(ring.Client.Write("again", 5, 1000), 0u);
    packet = ReadWhole(ring.Server);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(Text(packet), "again");
    EXPECT_FALSE(log.Contains("damaged"));
  }
}

// What a writer meets at its index, and the line it logs; the packet still arrives whole.
struct TWriterCase {
  const char* Name;
  std::uint32_t NextWrite;
  const char* Logged;
};

const TWriterCase kWriterCases[] = {
    {"write index far outside the view", 0x10000, "NextWriteBlock 65536 is outside"},
    {"write index one past the last block", kBlocks, "NextWriteBlock 4 is outside"},
    {"write index at the top of the range", 0xFFFFFFFF, "NextWriteBlock 4294967295 is outside"},
};

TEST(IPCDamagedRing, WriterStaysInsideAndRecovers) {
  for (const TWriterCase& c : kWriterCases) {
    SCOPED_TRACE(c.Name);
    TLogCapture log;
    TDamagedRing ring;
    ring.SetNextWrite(c.NextWrite);
    // Two blocks: the second one must follow the first inside the ring too.
    const std::string big(IPC_BLOCK_SIZE + 10, 'x');
    ASSERT_NE(ring.Client.Write(big.data(), big.size(), 1000), 0u);
    EXPECT_TRUE(log.Contains(c.Logged)) << c.Logged;
    IPacketDataPtr packet = ReadWhole(ring.Server);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(Text(packet), big);
  }
}

// A writer that gave up in the middle of a packet leaves its first blocks; the reader gives up
// on them as a cut packet. The tail that the writer still managed to place afterwards is no
// packet of its own.
TEST(IPCDamagedRing, TailOfAGivenUpPacketIsNotDeliveredAsAPacket) {
  TLogCapture log;
  TDamagedRing ring;
  ring.FillBlock(0, IPC_CHAIN_FIRST, 3, "head");
  ring.SetNextWrite(1);
  IPacketDataPtr cut = ring.Server.Read(50);
  ASSERT_NE(cut, nullptr);
  EXPECT_FALSE(cut->Last());
  EXPECT_TRUE(log.Contains("Read Error: PacketNumber 3 Tuncated"));

  ring.FillBlock(1, IPC_CHAIN_LAST, 3, "tail");
  ring.SetNextWrite(2);
  ASSERT_NE(ring.Client.Write("next", 4, 1000), 0u);
  IPacketDataPtr packet = ReadWhole(ring.Server);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(Text(packet), "next");
  EXPECT_TRUE(log.Contains("block 1 of packet 3 does not start a packet"));
}

// A writer that never ends its packet, or one far longer than any real packet, cannot grow the
// reader's memory beyond the bound: the packet is dropped, its remaining blocks with it, and the
// next packet arrives whole.
TEST(IPCDamagedRing, PacketLongerThanTheBoundIsDropped) {
  TLogCapture log;
  TDamagedRing ring;
  ring.Server.SetMaxPacketSize(2 * IPC_BLOCK_SIZE + 100);
  const std::string endless(6 * IPC_BLOCK_SIZE, 'e');
  std::thread writer([&] {
    EXPECT_NE(ring.Client.Write(endless.data(), endless.size(), 3000), 0u);
    EXPECT_NE(ring.Client.Write("after", 5, 3000), 0u);
  });
  IPacketDataPtr packet = ReadWhole(ring.Server);
  writer.join();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(Text(packet), "after");
  EXPECT_EQ(log.Count("is longer than 65636 bytes; dropped"), 1);
  EXPECT_FALSE(log.Contains("does not start a packet")); // the tail goes without a line per block
}

// Due times that no writer of ours writes: the packet carries one that can be turned into a
// count of milliseconds.
TEST(IPCDamagedRing, DueTimesFromTheMappingAreBounded) {
  enum class TExpect { Passed, Latest, Kept };
  struct TCase {
    const char* Name;
    double Offset; // days from now, or the value itself when Absolute
    bool Absolute;
    TExpect Expect;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const TCase cases[] = {
      {"not a number", std::numeric_limits<double>::quiet_NaN(), true, TExpect::Passed},
      {"plus infinity", inf, true, TExpect::Latest},
      {"minus infinity", -inf, true, TExpect::Passed},
      {"1e300", 1e300, true, TExpect::Latest},
      {"-1e300", -1e300, true, TExpect::Passed},
      {"largest double", std::numeric_limits<double>::max(), true, TExpect::Latest},
      {"24 days ahead", 24.0, false, TExpect::Latest},
      {"two seconds ahead", 2000.0 / 86400000.0, false, TExpect::Kept},
  };
  constexpr double kMs = 1.0 / 86400000.0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDamagedRing ring;
    const double due = c.Absolute ? c.Offset : platform::NowOleDate() + c.Offset;
    ring.FillBlock(0, IPC_CHAIN_FIRST | IPC_CHAIN_LAST, 5, "x");
    ring.Poke(ring.Block(0) + kDueTime, due);
    ring.SetNextWrite(1);
    IPacketDataPtr packet = ring.Server.Read(1000);
    const double now = platform::NowOleDate();
    ASSERT_NE(packet, nullptr);
    const double got = packet->DueTime();
    ASSERT_TRUE(std::isfinite(got)) << got;
    switch (c.Expect) {
    case TExpect::Passed:
      EXPECT_LT(got, now - 0.5);
      EXPECT_GT(got, now - 2);
      break;
    case TExpect::Latest:
      EXPECT_NEAR(got, now + IPC_MAX_DUE_TIMEOUT * kMs, 1000 * kMs);
      break;
    case TExpect::Kept:
      EXPECT_EQ(got, due);
      break;
    }
  }
}

// A peer that keeps setting a signal without filling or emptying a block: the wait still ends at
// its time-out, instead of starting again after every wake.
TEST(IPCDamagedRing, SignalsWithoutBlocksDoNotStretchTheWaits) {
  struct TCase {
    const char* Name;
    const char* Signal;
    bool FillFirst;
  };
  const TCase cases[] = {
      {"reader on an empty ring", "_evt_read", false},
      {"writer on a full ring", "_evt_write", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogCapture log;
    TDamagedRing ring;
    if (c.FillFirst) {
      const std::string full(kBlocks * IPC_BLOCK_SIZE, 'f');
      ASSERT_NE(ring.Client.Write(full.data(), full.size(), 1000), 0u);
    }
    std::atomic<bool> stop{false};
    std::thread hammer([&] {
      platform::TNamedEvent signal;
      if (!signal.Open(ring.Name + c.Signal)) return;
      while (!stop.load()) {
        signal.Set();
        std::this_thread::yield();
      }
    });
    auto outcome = std::async(std::launch::async, [&] {
      if (c.FillFirst) return ring.Client.Write("late", 4, 200) != 0;
      return ring.Server.Read(200) != nullptr;
    });
    const bool ended = outcome.wait_for(10s) == std::future_status::ready;
    stop.store(true);
    hammer.join();
    EXPECT_TRUE(ended) << "the wait went on while the peer kept setting the signal";
    EXPECT_FALSE(outcome.get());
  }
}

// A process that shrinks the mapping under both ends: neither dies of SIGBUS; both stop, say why,
// and send or deliver nothing more.
TEST(IPCDamagedRing, MappingCutShortStopsBothEnds) {
  TLogCapture log;
  TDamagedRing ring;
  ASSERT_NE(ring.Client.Write("before", 6, 1000), 0u);
  ASSERT_NE(ReadWhole(ring.Server), nullptr);
  std::string why;
  if (!testsupport::CutMappingShort(ring.Name, why)) GTEST_SKIP() << why;
  EXPECT_EQ(ring.Client.Write("after", 5, 200), 0u);
  EXPECT_EQ(ring.Server.Read(200), nullptr);
  EXPECT_TRUE(ring.Client.Terminated());
  EXPECT_TRUE(ring.Server.Terminated());
  EXPECT_GE(log.Count("the mapping was cut short by another process"), 2);
}
