// The ring of blocks: layout, packet sizes, numbering, time-outs, cut packets, the read thread
// with its pool and back-pressure, and the cross-process paths with real peer processes.
#include "ipc/ipc.h"
#include "platform/named_event.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace ostrel;
using namespace std::chrono_literals;
using testsupport::PatternPacket;
using testsupport::TLogCapture;
using testsupport::TPeer;
using testsupport::UniqueName;

namespace {

// Copies the whole stream from its start, whatever its current position is. An empty packet gives
// an empty vector, so zero-length packets compare like all others.
std::vector<std::uint8_t> Bytes(const IPacketDataPtr& packet) {
  auto& stream = packet->Stream();
  return std::vector<std::uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

// This helper and the two after it read a block at fixed byte offsets: 4 for the state, 8 for the
// chain position, 40 for the size. With the numbers written out here, a field that moves in the
// block makes these tests fail even if writer and reader still agree with each other.
std::uint32_t ChainPosOf(TMemBuff* buff, std::uint32_t index) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<std::uint8_t*>(MemBlock(buff, index)) + 8, 4);
  return value;
}
std::uint32_t SizeOf(TMemBuff* buff, std::uint32_t index) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<std::uint8_t*>(MemBlock(buff, index)) + 40, 4);
  return value;
}
// State 0 means the block is free, 1 that it holds data for the reader.
std::uint32_t StateOf(TMemBuff* buff, std::uint32_t index) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<std::uint8_t*>(MemBlock(buff, index)) + 4, 4);
  return value;
}

// A server and a client of one fresh name in this process.
struct TPair {
  // Declared first because members are initialised in this order and both endpoints are built from
  // Name. The client, declared last, is destroyed before the server.
  std::string Name;
  TIPCServer Server;
  TIPCClient Client;
  TPair(std::uint32_t blocks, const std::string& base = "pair")
      : Name(UniqueName(base)), Server(Name, false, blocks), Client(Name, false, blocks) {
    // The server goes first: it creates the mapping, and a client that finds none stays inactive.
    Server.SetActive(true);
    Client.SetActive(true);
  }
};

} // namespace

TEST(IPCLayout, MappingSizeAndBlockPlaces) {
  struct TCase {
    std::uint32_t Blocks;
    std::size_t Size;
  };
  // The three sizes fit 22536 + 32768 * blocks, where 22536 is 8 bytes of ring header plus 44
  // bytes for each of 512 blocks. For 4 blocks that is 22536 + 131072 = 153608. The 44-byte part
  // is reserved for 512 blocks however few the ring has.
  for (const TCase& c : {TCase{1, 55304}, TCase{4, 153608}, TCase{512, 16799752}}) {
    EXPECT_EQ(IPCMappingSize(c.Blocks), c.Size);
    // The last block ends inside the mapping.
    auto* base = reinterpret_cast<TMemBuff*>(std::uintptr_t{0x10000});
    // No memory stands behind 0x10000; the block addresses are only computed. The tightest case is
    // 512 blocks: 8 + 512 * 32812 = 16799752, exactly the mapping size.
    const auto end = reinterpret_cast<std::uintptr_t>(MemBlock(base, c.Blocks - 1)) +
                     sizeof(TMemBlock) - 0x10000;
    EXPECT_LE(end, c.Size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(MemBlock(base, 1)) - 0x10000, 8u + 32812u);
  }
  // 512 is the largest ring whose blocks still fit the mapping, and a ring needs at least one
  // block. The constructor itself refuses both counts, before anything is opened.
  EXPECT_THROW(TIPCServer(UniqueName("big"), false, 513), EIPCError);
  EXPECT_THROW(TIPCServer(UniqueName("none"), false, 0), EIPCError);
}

TEST(IPCLayout, CreationZeroFillsAndLinksTheBlocks) {
  TPair pair(4);
  ASSERT_TRUE(pair.Server.Active());
  TMemBuff* buff = pair.Server.BlockBuffer();
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint32_t next;
    std::memcpy(&next, MemBlock(buff, i), 4);
    // The first four bytes of a block hold the index of the next one, and the last block links
    // back to 0, which closes the ring.
    EXPECT_EQ(next, (i + 1) % 4);
    EXPECT_EQ(StateOf(buff, i), 0u);
  }
  // Read through the client's view, so this also shows that the client opened the mapping the
  // server made.
  EXPECT_EQ(pair.Client.BlockBuffer()->NextWriteBlock, 0u);
}

// How packets of each size are cut into blocks.
TEST(IPCPackets, SizesAndChainPositions) {
  // Chain holds the expected position marks: 1 for the first block of a packet, 0 for a middle
  // one, 2 for the last, and 3 for a block that is first and last at once. A block carries at most
  // 32768 bytes, so 100000 bytes make three full blocks and one of 100000 - 98304 = 1696. An empty
  // packet still takes one block.
  struct TCase {
    std::size_t Size;
    std::vector<std::uint32_t> Chain;
    std::vector<std::uint32_t> BlockSizes;
  };
  const TCase cases[] = {
      {0, {3}, {0}},
      {1, {3}, {1}},
      {32768, {3}, {32768}},
      {32769, {1, 2}, {32768, 1}},
      {65536, {1, 2}, {32768, 32768}},
      {100000, {1, 0, 0, 2}, {32768, 32768, 32768, 1696}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Size);
    // A fresh pair for each case, so that every packet starts at block 0 and has number 1.
    TPair pair(4);
    auto data = PatternPacket(1, 1, c.Size);
    const double before = pair.Client.CreationTime();
    ASSERT_EQ(pair.Client.Write(data.data(), data.size(), 1000), 1u);
    TMemBuff* buff = pair.Server.BlockBuffer();
    // The blocks are examined before the read, because reading resets their size and state.
    for (std::size_t i = 0; i < c.Chain.size(); ++i) {
      EXPECT_EQ(ChainPosOf(buff, i), c.Chain[i]) << i;
      EXPECT_EQ(SizeOf(buff, i), c.BlockSizes[i]) << i;
      EXPECT_EQ(StateOf(buff, i), 1u);
    }
    // The index moves on by one per block and wraps at the end of the ring: two blocks leave it at
    // 2, four bring it back to 0.
    EXPECT_EQ(buff->NextWriteBlock, c.Chain.size() % 4);
    IPacketDataPtr packet = pair.Server.Read(1000);
    ASSERT_NE(packet, nullptr);
    EXPECT_TRUE(packet->Last());
    EXPECT_EQ(packet->PacketNumber(), 1u);
    EXPECT_EQ(Bytes(packet), data);
    // Due time: the writer's clock plus one second.
    EXPECT_GT(packet->DueTime(), before);
    // Times are counted in days, so 2.0 / 86400 is two seconds: one for the timeout given to Write
    // and one of slack for the time since the clock was read.
    EXPECT_LT(packet->DueTime(), before + 2.0 / 86400);
    EXPECT_EQ(SizeOf(buff, 0), 0u);
    EXPECT_EQ(StateOf(buff, 0), 0u);
    // The reader's index has caught up with the writer's, which leaves the ring empty.
    EXPECT_EQ(buff->NextReadBlock, c.Chain.size() % 4);
  }
}

TEST(IPCPackets, LargePacketsPassThroughSmallRings) {
  for (std::uint32_t blocks : {1u, 2u, 4u}) {
    SCOPED_TRACE(blocks);
    TPair pair(blocks);
    // 1 << 20 bytes are 32 full blocks, 98304 are three full ones, and 32769 just spill into a
    // second. Most of these exceed the small rings, so blocks have to be reused within one packet.
    const std::vector<std::size_t> sizes{1 << 20, 98304, 7, 32769};
    // The writer needs its own thread: a packet longer than the ring can only be finished while
    // somebody takes blocks out at the other end.
    std::thread writer([&] {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto data = PatternPacket(2, i + 1, sizes[i]);
        EXPECT_NE(pair.Client.Write(data.data(), data.size(), 5000), 0u);
      }
    });
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      IPacketDataPtr packet = pair.Server.Read(5000);
      ASSERT_NE(packet, nullptr);
      EXPECT_TRUE(packet->Last());
      EXPECT_EQ(Bytes(packet), PatternPacket(2, i + 1, sizes[i]));
    }
    writer.join();
  }
}

TEST(IPCPackets, NumbersCountFromOneAndRepliesCarryTheRequestNumber) {
  // Eight blocks hold all five one-block packets, so the writes need no reader in between.
  TPair pair(8);
  const char text[] = "x";
  EXPECT_EQ(pair.Client.Write(text, 1, 1000), 1u);
  EXPECT_EQ(pair.Client.Write(text, 1, 1000), 2u);
  TPacketData request;
  request.FPacketNumber = 77;
  // The reply takes over number 77 and leaves the client's own counter alone, which is why the
  // next plain write gets 3 and not 78.
  EXPECT_EQ(pair.Client.Write(text, 1, 1000, &request), 77u);
  EXPECT_EQ(pair.Client.Write(text, 1, 1000), 3u);
  request.FPacketNumber = 0; // never used as a number
  EXPECT_EQ(pair.Client.Write(text, 1, 1000, &request), 4u);
  for (std::uint32_t expected : {1u, 2u, 77u, 3u, 4u}) {
    IPacketDataPtr packet = pair.Server.Read(1000);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->PacketNumber(), expected);
  }
}

TEST(IPCClient, WritesNothingWhenTheServerIsGone) {
  const std::string name = UniqueName("gone");
  auto server = std::make_unique<TIPCServer>(name, false, 2);
  server->SetActive(true);
  TIPCClient client(name, false, 2);
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  EXPECT_TRUE(client.ServerIsListening());
  TMemBuff* buff = client.BlockBuffer();
  server.reset();
  EXPECT_FALSE(client.ServerIsListening());
  EXPECT_EQ(client.Write("abc", 3, 100), 0u);
  EXPECT_EQ(buff->NextWriteBlock, 0u); // the ring was not touched

  // A client whose server never existed does not become active, and leaves no signals behind
  // under the server's names.
  TLogCapture log;
  TIPCClient nobody(UniqueName("nobody"), false, 2);
  nobody.SetActive(true);
  EXPECT_FALSE(nobody.Active());
  EXPECT_TRUE(log.Contains("the signals of " + nobody.Name() + " could not be made or opened"));
  nobody.SetActive(false);
  for (const char* suffix : {"_evt_read", "_evt_write"}) {
    platform::TNamedEvent left;
    EXPECT_FALSE(left.Open(nobody.Name() + suffix)) << suffix;
    EXPECT_TRUE(left.NotFound()) << suffix;
  }
}

TEST(IPCClient, GlobalNamespaceIsReachedOnlyWithTryGlobal) {
  const std::string name = UniqueName("glob");
  // The server's name carries the Global prefix while the clients are given the bare name; only
  // the client built with true as its second argument looks there.
  TIPCServer server("Global\\" + name, false, 2);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());

  TIPCClient local(name, false, 2);
  local.SetActive(true);
  EXPECT_FALSE(local.Active());

  TIPCClient global(name, true, 2);
  global.SetActive(true);
  ASSERT_TRUE(global.Active());
  // FullName tells under which name the mapping was really found.
  EXPECT_EQ(global.FullName(), "Global\\" + name);
  EXPECT_TRUE(global.ServerIsListening());
  EXPECT_EQ(global.Write("g", 1, 1000), 1u);
  IPacketDataPtr packet = server.Read(1000);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(Bytes(packet), std::vector<std::uint8_t>{'g'});
}

// The read would wait 20 seconds on its own. Coming back within 5 shows that Terminate from
// another thread woke it, and the 5 leave room for a slow machine.
TEST(IPCServer, TerminateEndsALongReadAtOnce) {
  TPair pair(2);
  std::thread terminator([&] {
    std::this_thread::sleep_for(100ms);
    pair.Server.Terminate();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.Server.Read(20000), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
  terminator.join();
  EXPECT_TRUE(pair.Server.Terminated());
  // A terminated client writes nothing.
  pair.Client.Terminate();
  EXPECT_EQ(pair.Client.Write("a", 1, 100), 0u);
}

TEST(IPCFailures, InactiveEndpointsAndZeroTimeout) {
  TLogCapture log;
  TIPCServer server(UniqueName("inactive"), false, 1);
  TIPCClient client(server.Name(), false, 1);
  platform::TNamedEvent a, b;
  // Calls the base method directly with a null buffer, as if the endpoint had no mapping. The
  // three operations answer differently: Write returns 0, Read throws EAbort, ReadOne returns
  // null. Each logs that the endpoint is not active.
  EXPECT_EQ(client.TIPCBase::Write(nullptr, a, b, "x", 1, 100, nullptr), 0u);
  EXPECT_TRUE(log.Contains("TIPCClient.Write " + server.Name() + " is not active"));
  EXPECT_THROW(server.TIPCBase::Read(nullptr, a, b, 100), tolvik::EAbort);
  EXPECT_TRUE(log.Contains("TIPCServer.Read " + server.Name() + " is not active"));
  auto packet = std::make_shared<TPacketData>();
  EXPECT_EQ(server.ReadOne(packet, nullptr, a, b, 100), nullptr);
  EXPECT_TRUE(log.Contains("TIPCServer.ReadOne " + server.Name() + " is not active"));

  // From here on the server is active, so what is refused below is the timeout and no longer the
  // endpoint.
  server.SetActive(true);
  log.Clear();
  EXPECT_EQ(server.ReadOne(packet, server.BlockBuffer(), a, b, 0), nullptr);
  EXPECT_TRUE(log.Contains("TIPCServer.ReadOne(): ATimeout=0 is not allowed"));
  // A whole read with timeout 0 gets nothing: its one block read refuses the timeout.
  log.Clear();
  EXPECT_EQ(server.Read(0), nullptr);
  EXPECT_TRUE(log.Contains("TIPCServer.ReadOne(): ATimeout=0 is not allowed"));
  // A read that simply times out returns nothing, quietly.
  log.Clear();
  EXPECT_EQ(server.Read(30), nullptr);
  // An idle reader times out all the time; a log line for each would flood the log.
  EXPECT_FALSE(log.Contains("NULL Packet"));
}

TEST(IPCFailures, WriteTimeoutsWithNoReader) {
  TLogCapture log;
  TPair pair(2);
  // The writes below pass 0 as their timeout. Write accepts that, unlike ReadOne, which refuses
  // it.
  pair.Client.SetWriteTimeout(50);
  auto two = PatternPacket(1, 1, 2 * 32768);
  ASSERT_EQ(pair.Client.Write(two.data(), two.size(), 0), 1u); // fills the ring
  // The first block of the next packet cannot be placed: nothing of it goes into the ring.
  EXPECT_EQ(pair.Client.Write("late", 4, 0), 0u);
  EXPECT_TRUE(log.Contains("Write timeout"));
  // Two blocks in a ring of two had already brought the index round to 0, so the failed write did
  // not move it.
  EXPECT_EQ(pair.Server.BlockBuffer()->NextWriteBlock, 0u);
  IPacketDataPtr packet = pair.Server.Read(1000);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(Bytes(packet), two);

  // A later block that cannot be placed after two retries cuts the packet.
  log.Clear();
  // The read above emptied the ring, so two of these three blocks go in and the third finds no
  // room.
  auto three = PatternPacket(1, 2, 3 * 32768);
  EXPECT_EQ(pair.Client.Write(three.data(), three.size(), 0), 0u);
  // The number is 3 because the failed "late" write had used up 2 without placing a block. The
  // next packet is therefore 4.
  EXPECT_TRUE(log.Contains("Write timeout: PacketNumber 3 Truncated")) << log.Lines().size();

  // The reader still assembling the cut packet delivers the next packet with its own data only.
  std::thread late([&] {
    // The delay lets the reader take the two blocks of packet 3 and wait for its third, so that
    // packet 4 arrives in the middle of the assembly.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(pair.Client.Write("NEW", 3, 1000), 4u);
  });
  packet = pair.Server.Read(2000);
  late.join();
  ASSERT_NE(packet, nullptr);
  EXPECT_TRUE(packet->Last());
  // Packet 3 is dropped as a whole; none of its 65536 bytes may appear before the new data.
  EXPECT_EQ(packet->PacketNumber(), 4u);
  EXPECT_EQ(Bytes(packet), (std::vector<std::uint8_t>{'N', 'E', 'W'}));
}

TEST(IPCFailures, CutPacketIsReportedAndReturnedIncomplete) {
  TLogCapture log;
  TPair pair(2);
  pair.Client.SetWriteTimeout(30);
  auto three = PatternPacket(1, 1, 3 * 32768);
  // Two blocks go in; the third cannot, and the writer gives up.
  EXPECT_EQ(pair.Client.Write(three.data(), three.size(), 0), 0u);
  // Here no later packet follows, so the read runs into its timeout and hands over what it has,
  // with Last() false. A caller must check Last() before it uses the data as complete.
  IPacketDataPtr packet = pair.Server.Read(50);
  ASSERT_NE(packet, nullptr);
  EXPECT_FALSE(packet->Last());
  EXPECT_EQ(packet->PacketNumber(), 1u);
  EXPECT_EQ(Bytes(packet), std::vector<std::uint8_t>(three.begin(), three.begin() + 65536));
  EXPECT_TRUE(log.Contains("Read Error: PacketNumber 1 Tuncated"));
}

TEST(IPCTraces, StepTracesFollowTheMask) {
  {
    // With a mask of 0 the transfer still works but leaves no step traces.
    TLogCapture log(0);
    TPair pair(2);
    ASSERT_EQ(pair.Client.Write("a", 1, 1000), 1u);
    ASSERT_NE(pair.Server.Read(1000), nullptr);
    EXPECT_FALSE(log.Contains("Write 1 bytes on"));
    EXPECT_FALSE(log.Contains("ReadOne Channel:"));
  }
  {
    // The capture has to exist before the pair does, because creating and opening the mapping are
    // among the traced steps checked below.
    TLogCapture log(tolvik::LOG_TYPE_IPC_STEPS);
    TPair pair(2);
    ASSERT_EQ(pair.Client.Write("a", 1, 1000), 1u);
    ASSERT_NE(pair.Server.Read(1000), nullptr);
    EXPECT_TRUE(log.Contains("Write 1 bytes on " + pair.Name + " DueTimeout:1000"));
    EXPECT_TRUE(log.Contains("TIPCClient.Write PacketNumber:1 Size:1 ChainPos:3"));
    EXPECT_TRUE(log.Contains("Block^.State Changed to FForReading = 1: Block^.State: 1"));
    EXPECT_TRUE(log.Contains("ReadOne Channel:" + pair.Name + " Timeout:1000"));
    EXPECT_TRUE(
        log.Contains("TIPCServer.ReadOne PacketNumber:1 Size:1 Last:True Block.ChainPos:3"));
    EXPECT_TRUE(log.Contains("TIPCServer.Read PacketNumber:1 Size:1"));
    EXPECT_TRUE(log.Contains("TIPCBase.CreateMMF: file \"" + pair.Name + "\" was created"));
    EXPECT_TRUE(log.Contains("TIPCBase.OpenMMF: file \"" + pair.Name + "\" was opened"));
    EXPECT_TRUE(log.Contains("TIPCBase.Open: prefix: \"" + pair.Name + "_evt\""));
  }
}

namespace {

// Collects what an AutoRead server hands to its handler.
struct TCollector {
  // Guards both vectors: with a pool of several threads Add can run on more than one at a time.
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::vector<std::uint8_t>> Packets;
  std::vector<std::thread::id> Threads;

  void Add(const IPacketDataPtr& packet) {
    std::lock_guard guard(Lock);
    // Stored as a copy of the bytes, in the order in which the handlers get the lock, which is the
    // order of arrival only when a single thread runs them.
    Packets.push_back(Bytes(packet));
    Threads.push_back(std::this_thread::get_id());
    Changed.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds bound = 10000ms) {
    std::unique_lock lock(Lock);
    // Waits for at least count packets and returns false once the bound has passed. The predicate
    // is tested first, so packets that came before the call are counted too.
    return Changed.wait_for(lock, bound, [&] { return Packets.size() >= count; });
  }
};

} // namespace

TEST(IPCReadThread, DeliversEveryPacketInOrderThroughThePool) {
  // With 0 the handler runs on the read thread itself and with 1 on a single worker, so order is
  // kept. With 3 workers the packets may finish in any order.
  for (int poolSize : {0, 1, 3}) {
    SCOPED_TRACE(poolSize);
    const std::string name = UniqueName("auto");
    // Declared before the server so that it outlives it: handlers on the server's threads still
    // use the collector until the server is destroyed.
    TCollector collector;
    TIPCServer server(name, false, 4);
    server.SetThreadPoolSize(poolSize);
    server.SetAutoRead(true);
    server.SetOnPacketAvailable([&](TIPCBase*, const IPacketDataPtr& p) { collector.Add(p); });
    server.SetActive(true);
    TIPCClient client(name, false, 4);
    client.SetActive(true);
    constexpr int COUNT = 60;
    for (int i = 1; i <= COUNT; ++i) {
      // Sizes jump between one and three blocks: 7919 for i = 1, 15838 for i = 2, 1271 for i = 9.
      // None needs more than the four blocks of the ring.
      auto data = PatternPacket(3, i, (i * 7919) % 70000);
      ASSERT_NE(client.Write(data.data(), data.size(), 5000), 0u);
    }
    ASSERT_TRUE(collector.WaitFor(COUNT));
    std::lock_guard guard(collector.Lock);
    if (poolSize <= 1) {
      for (int i = 1; i <= COUNT; ++i)
        EXPECT_EQ(collector.Packets[i - 1], PatternPacket(3, i, (i * 7919) % 70000)) << i;
    } else {
      std::vector<bool> seen(COUNT + 1);
      for (auto& p : collector.Packets) {
        std::uint32_t seq = 0;
        // PatternPacket begins with the writer number and the sequence number, four bytes each, so
        // a packet of 8 bytes or more says which one it is.
        if (p.size() >= 8) std::memcpy(&seq, p.data() + 4, 4);
        // The range check keeps a damaged number from indexing outside the vector.
        if (seq >= 1 && seq <= COUNT) seen[seq] = true;
      }
      int sized = 0;
      for (int i = 1; i <= COUNT; ++i)
        sized += ((i * 7919) % 70000) >= 8 ? 1 : 0;
      // The smallest size in the series is 1271, at i = 9, so all 60 packets are long enough to
      // carry their number and all 60 must be seen.
      EXPECT_EQ(static_cast<int>(std::count(seen.begin(), seen.end(), true)), sized);
    }
  }
}

TEST(IPCReadThread, FullQueueHoldsTheReadThreadBackUntilWritersTimeOut) {
  const std::string name = UniqueName("pressure");
  // The gate and the counter are declared before the server because its handler uses both until
  // the server is gone.
  std::mutex gate;
  gate.lock(); // the handler blocks until the test opens the gate
  std::atomic<int> handled{0};
  TIPCServer server(name, false, 1);
  server.SetQueueSize(2);
  server.SetAutoRead(true);
  server.SetOnPacketAvailable([&](TIPCBase*, const IPacketDataPtr&) {
    std::lock_guard guard(gate);
    ++handled;
  });
  server.SetActive(true);
  TIPCClient client(name, false, 1);
  client.SetActive(true);
  int written = 0;
  for (int i = 0; i < 20; ++i) {
    // The first write that returns 0 shows that the back-pressure has reached the writer: queue
    // full, read thread held, ring full.
    if (client.Write("p", 1, 1000) == 0) break;
    ++written;
  }
  // One in the handler, two queued (the limit), one held by the read thread, one in the ring.
  EXPECT_LT(written, 20);
  // Only loose bounds are checked, as the exact count depends on how far the threads have come
  // when a write times out.
  EXPECT_GE(written, 3);
  EXPECT_EQ(handled.load(), 0);
  // The checks above are EXPECT and not ASSERT, so this line is reached even when one fails.
  // Leaving with the gate shut would keep the handler blocked while the server closes.
  gate.unlock();
  for (int i = 0; i < 500 && handled.load() < written; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handled.load(), written);
}

TEST(IPCReadThread, CheckAliveRunsWhileIdleAndCloseWaitsForTheHandler) {
  const std::string name = UniqueName("alive");
  std::atomic<int> checks{0};
  std::atomic<bool> handlerEntered{false};
  std::atomic<bool> handlerDone{false};
  auto server = std::make_unique<TIPCServer>(name, false, 1);
  server->SetAutoRead(true);
  server->SetOnCheckAlive([&](TIPCBase*) { ++checks; });
  server->SetOnPacketAvailable([&](TIPCBase*, const IPacketDataPtr&) {
    handlerEntered = true;
    // Far below the 10 seconds that a close waits for a handler at most, so the close has to see
    // it finish.
    std::this_thread::sleep_for(300ms);
    handlerDone = true;
  });
  server->SetActive(true);
  // Idle, the read thread wakes about once a second and asks.
  for (int i = 0; i < 500 && checks.load() < 1; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(checks.load(), 1);
  TIPCClient client(name, false, 1);
  client.SetActive(true);
  ASSERT_EQ(client.Write("x", 1, 1000), 1u);
  for (int i = 0; i < 500 && !handlerEntered.load(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handlerEntered.load());
  // Returns only after the handler has left, so handlerDone is already set when it is checked,
  // with no polling.
  server->SetActive(false);
  EXPECT_TRUE(handlerDone.load());
  EXPECT_FALSE(server->Active());
}

// --- across processes ---------------------------------------------------------------------------

TEST(IPCProcesses, PacketsFromAWriterProcessArriveIntact) {
  const std::string name = UniqueName("xproc");
  TIPCServer server(name, false, 4);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const std::vector<std::size_t> sizes{0, 1, 32768, 32769, 200000, 1 << 20, 5};
  // The peer gets the mode, the name, the number of blocks, the writer number, the packet count
  // and then the sizes. 21 packets go three times through the seven sizes.
  std::vector<std::string> args{"write", name, "4", "7", "21"};
  for (auto s : sizes)
    args.push_back(std::to_string(s));
  // Started only after the server is active, since a writer that finds no server cannot open the
  // ring.
  TPeer peer(IPC_TEST_PEER, args);
  ASSERT_TRUE(peer.Started());
  for (int seq = 1; seq <= 21; ++seq) {
    IPacketDataPtr packet = server.Read(10000);
    ASSERT_NE(packet, nullptr) << seq;
    EXPECT_TRUE(packet->Last());
    EXPECT_EQ(packet->PacketNumber(), static_cast<std::uint32_t>(seq));
    // Sequence numbers start at 1 and the sizes repeat, so packet 8 has size 0 again, like packet
    // 1.
    EXPECT_EQ(Bytes(packet), PatternPacket(7, seq, sizes[(seq - 1) % sizes.size()])) << seq;
  }
  EXPECT_EQ(peer.Join(), 0);
}

TEST(IPCProcesses, AReaderProcessGetsWhatWeWrite) {
  const std::string name = UniqueName("toreader");
  const std::vector<std::size_t> sizes{100000, 0, 32768, 65537};
  std::vector<std::string> args{"read", name, "2", "12"};
  for (auto s : sizes)
    args.push_back(std::to_string(s));
  TPeer peer(IPC_TEST_PEER, args);
  ASSERT_TRUE(peer.Started());
  TIPCClient client(name, false, 2);
  // Here the other process is the server, and it needs time to start. A client that finds no
  // mapping stays inactive, so it is closed and opened again every 10 ms, for about 5 seconds at
  // most.
  for (int i = 0; i < 500 && !(client.Active() && client.ServerIsListening()); ++i) {
    client.SetActive(false);
    client.SetActive(true);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(client.Active());
  for (int seq = 1; seq <= 12; ++seq) {
    auto data = PatternPacket(0, seq, sizes[(seq - 1) % sizes.size()]);
    ASSERT_NE(client.Write(data.data(), data.size(), 10000), 0u) << seq;
  }
  // The packets are checked in the reader process; its exit code is all that comes back here.
  EXPECT_EQ(peer.Join(), 0);
}

TEST(IPCProcesses, WriterProcessesSharingOneMappingNeverInterleave) {
  const std::string name = UniqueName("shared");
  TIPCServer server(name, false, 3);
  server.SetActive(true);
  constexpr int WRITERS = 4;
  constexpr int EACH = 25;
  std::vector<std::unique_ptr<TPeer>> peers;
  // 70000 bytes take three blocks and 40000 take two, so with a ring of three the four writers
  // compete for room in nearly every packet. The smallest size, 9, still holds the 8 bytes that
  // identify a packet.
  for (int w = 1; w <= WRITERS; ++w)
    peers.push_back(std::make_unique<TPeer>(
        IPC_TEST_PEER, std::vector<std::string>{"write", name, "3", std::to_string(w),
                                                std::to_string(EACH), "70000", "40000", "9"}));
  // Indexed by writer number, which starts at 1; entry 0 is not used.
  std::vector<int> nextSeq(WRITERS + 1, 1);
  const std::size_t sizes[] = {70000, 40000, 9};
  for (int i = 0; i < WRITERS * EACH; ++i) {
    IPacketDataPtr packet = server.Read(10000);
    ASSERT_NE(packet, nullptr) << i;
    ASSERT_TRUE(packet->Last());
    auto bytes = Bytes(packet);
    ASSERT_GE(bytes.size(), 8u);
    std::uint32_t writer, seq;
    std::memcpy(&writer, bytes.data(), 4);
    std::memcpy(&seq, bytes.data() + 4, 4);
    // The range is asserted before the number indexes nextSeq, so a mixed-up packet ends the test
    // instead of reading outside the vector.
    ASSERT_GE(writer, 1u);
    ASSERT_LE(writer, static_cast<std::uint32_t>(WRITERS));
    // Each writer's packets arrive whole and in its own order.
    EXPECT_EQ(seq, static_cast<std::uint32_t>(nextSeq[writer]));
    EXPECT_EQ(bytes, PatternPacket(writer, seq, sizes[(seq - 1) % 3]));
    nextSeq[writer] = static_cast<int>(seq) + 1;
  }
  for (auto& peer : peers)
    EXPECT_EQ(peer->Join(), 0);
}

TEST(IPCFaults, WriterKilledInTheMiddleOfAPacket) {
  TLogCapture log;
  const std::string name = UniqueName("killed");
  TIPCServer server(name, false, 2);
  server.SetActive(true);
  TMemBuff* buff = server.BlockBuffer();
  // The writer fills both blocks of the ring with the start of a ten-block packet and waits for
  // room, holding the writer lock, when it is killed.
  TPeer writer(IPC_TEST_PEER, {"write-hang", name, "2", std::to_string(10 * 32768)});
  ASSERT_TRUE(writer.Started());
  // Watches the ring directly instead of reading, since a read would free a block and let the
  // writer go on.
  for (int i = 0; i < 4000 && !(StateOf(buff, 0) == 1 && StateOf(buff, 1) == 1); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(StateOf(buff, 1), 1u);
  writer.Kill();

  // The third block never comes, so after 100 ms the read gives back the two blocks it took,
  // marked as incomplete.
  IPacketDataPtr cut = server.Read(100);
  ASSERT_NE(cut, nullptr);
  EXPECT_FALSE(cut->Last());
  EXPECT_EQ(cut->Stream().Size(), 2u * 32768);
  EXPECT_TRUE(log.Contains("Read Error: PacketNumber 1 Tuncated"));

  // A new writer process takes over the lock the dead one held; its packets arrive intact.
  TPeer next(IPC_TEST_PEER, {"write", name, "2", "5", "6", "70000", "3", "32768"});
  for (int seq = 1; seq <= 6; ++seq) {
    IPacketDataPtr packet = server.Read(10000);
    ASSERT_NE(packet, nullptr) << seq;
    EXPECT_TRUE(packet->Last());
    const std::size_t sizes[] = {70000, 3, 32768};
    EXPECT_EQ(Bytes(packet), PatternPacket(5, seq, sizes[(seq - 1) % 3])) << seq;
  }
  EXPECT_EQ(next.Join(), 0);
}

TEST(IPCFaults, WriterKilledBetweenIndexAndPublishIsRepaired) {
  const std::string name = UniqueName("gap");
  TIPCServer server(name, false, 4);
  server.SetActive(true);
  TMemBuff* buff = server.BlockBuffer();
  TPeer dead(IPC_TEST_PEER, {"gap", name, "4"});
  for (int i = 0; i < 4000 && buff->NextWriteBlock == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // The write index has moved to 1 while no packet was delivered. If the next writer just went on
  // from there, the reader would keep waiting at block 0.
  ASSERT_EQ(buff->NextWriteBlock, 1u);
  dead.Kill();
  TIPCClient client(name, false, 4);
  client.SetActive(true);
  // The client numbers its packets itself, so its first one is 1 whatever the dead process did.
  ASSERT_EQ(client.Write("after", 5, 2000), 1u);
  IPacketDataPtr packet = server.Read(2000);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(Bytes(packet), (std::vector<std::uint8_t>{'a', 'f', 't', 'e', 'r'}));
}

TEST(IPCReadThread, SixExceptionsInARowEndTheReadThread) {
  TLogCapture log;
  const std::string name = UniqueName("throwing");
  std::atomic<int> calls{0};
  TIPCServer server(name, false, 1);
  // With a pool the exception would be thrown on a worker and not inside the read loop that counts
  // it.
  server.SetThreadPoolSize(0); // the handler runs on the read thread, inside its loop
  server.SetAutoRead(true);
  server.SetOnPacketAvailable([&](TIPCBase*, const IPacketDataPtr&) {
    ++calls;
    throw std::runtime_error("handler failure");
  });
  server.SetActive(true);
  TIPCClient client(name, false, 1);
  client.SetActive(true);
  for (int i = 0; i < 6; ++i)
    ASSERT_NE(client.Write("x", 1, 5000), 0u) << i;
  for (int i = 0; i < 500 && !log.Contains("TIPCReadThread.Execute ExceptionCount:6"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.Contains("TIPCReadThread.Execute ExceptionCount:1"));
  EXPECT_TRUE(log.Contains("TIPCReadThread.Execute ExceptionCount:6"));
  // Nobody takes blocks any more: one packet fills the ring, the next one times out.
  EXPECT_NE(client.Write("y", 1, 200), 0u);
  EXPECT_EQ(client.Write("z", 1, 200), 0u);
  // Still six: "y" went into the ring, but no thread was left to hand it to the handler.
  EXPECT_EQ(calls.load(), 6);
}

// A client destroyed while a write of another thread waits for room in a full ring: the write
// ends at once with nothing sent instead of waiting out its budget.
TEST(IPCClose, DestroyingAClientWakesAWriteWaitingForRoom) {
  const std::string name = UniqueName("destroyed");
  TIPCServer server(name, false, 1);
  server.SetActive(true);
  auto client = std::make_unique<TIPCClient>(name, false, 1);
  client->SetActive(true);
  ASSERT_NE(client->Write("fills", 5, 1000), 0u); // nobody reads: the ring is full
  // The other thread gets a plain pointer taken beforehand, so that it does not read the
  // unique_ptr while reset() changes it.
  TIPCClient* writing = client.get();
  std::atomic<bool> started{false};
  auto outcome = std::async(std::launch::async, [&] {
    started.store(true);
    return writing->Write("waits", 5, 60000);
  });
  while (!started.load())
    std::this_thread::sleep_for(1ms);
  // The flag is set just before Write is called, so this pause gives the write time to reach its
  // wait.
  std::this_thread::sleep_for(50ms); // inside its wait
  client.reset();
  // The write had a budget of 60 seconds; finishing within 10 means that the destruction woke it.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), 0u);
}

namespace {
// Reaches the locks and signals that a running write uses.
struct TOpenClient : TIPCClient {
  using TIPCBase::FWriteCriticalSection;
  using TIPCBase::FWriteSignal;
  using TIPCClient::TIPCClient;
};
} // namespace

// Close gives up waiting for a read or write that does not end: the signals and the mapping that
// the running operation still uses stay open for it, and the endpoint is not opened again.
TEST(IPCClose, CloseThatCannotWaitLeavesTheSignalsToTheRunningWrite) {
  TLogCapture log;
  const std::string name = UniqueName("stuck");
  TIPCServer server(name, false, 1);
  server.SetActive(true);
  TOpenClient client(name, false, 1);
  client.SetActive(true);
  // Close waits this long for a running write, so the test takes a tenth of a second to reach the
  // case where it gives up.
  client.FWriteCriticalSection.SetWaitTimeout(100);
  std::atomic<bool> holding{false};
  std::atomic<bool> closed{false};
  // Plain bools are enough: the thread writes them before it ends and they are read only after
  // join().
  bool setAfterClose = false;
  bool viewAfterClose = false;
  TMemBuff* view = client.BlockBuffer();
  std::thread running([&] {
    // Stands for a write that is still busy when Close comes.
    tolvik::TLockGuard guard(client.FWriteCriticalSection, "test write");
    holding.store(true);
    const auto bound = std::chrono::steady_clock::now() + 10s;
    // Bounded, so that a Close that hangs does not keep this thread, and the lock it holds, for
    // ever.
    while (!closed.load() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(5ms);
    setAfterClose = client.FWriteSignal.Set();
    viewAfterClose = view->NextWriteBlock == 1u; // still mapped
  });
  while (!holding.load())
    std::this_thread::sleep_for(1ms);
  ASSERT_NE(view, nullptr);
  // A mark the thread looks for after Close. Finding the 1 through the old pointer shows that the
  // view is still mapped.
  view->NextWriteBlock = 1;
  client.Close();
  closed.store(true);
  running.join();
  EXPECT_FALSE(client.Active());
  EXPECT_TRUE(setAfterClose);
  EXPECT_TRUE(viewAfterClose);
  EXPECT_TRUE(log.Contains("a read or a write is still running"));
  // A new opening would replace the signals that the old write may still be using, so the endpoint
  // stays closed even though that write has ended by now.
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
}

// A second server of a name that is served already stays closed: the first server's ring keeps
// its packets, and its names stay when the second one goes.
TEST(IPCServer, SecondServerOfAServedNameIsRefused) {
  TLogCapture log;
  const std::string name = UniqueName("served");
  TIPCServer first(name, false, 2);
  first.SetActive(true);
  TIPCClient client(name, false, 2);
  client.SetActive(true);
  ASSERT_NE(client.Write("before", 6, 1000), 0u);
  {
    // Lives in its own scope, so that its destruction is tested too: it must not take away the
    // names that belong to the first server.
    TIPCServer second(name, false, 2);
    second.SetActive(true);
    EXPECT_FALSE(second.Active());
    EXPECT_TRUE(log.Contains("is already served by another server"));
  }
  // The packet was written before the second server tried to start. Had that one created the ring
  // anew, the zero fill would have wiped it.
  IPacketDataPtr packet = first.Read(1000);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(Bytes(packet), (std::vector<std::uint8_t>{'b', 'e', 'f', 'o', 'r', 'e'}));
  // A client that comes now still finds the first server.
  TIPCClient later(name, false, 2);
  later.SetActive(true);
  ASSERT_TRUE(later.Active());
  EXPECT_TRUE(later.ServerIsListening());
  ASSERT_NE(later.Write("after", 5, 1000), 0u);
  packet = first.Read(1000);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(Bytes(packet), (std::vector<std::uint8_t>{'a', 'f', 't', 'e', 'r'}));

  // Once the first server is gone the name can be served again.
  first.SetActive(false);
  TIPCServer third(name, false, 2);
  third.SetActive(true);
  EXPECT_TRUE(third.Active());
}
