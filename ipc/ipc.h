// Packets between processes of one user through a named mapping organised as a ring of blocks.
// One mapping carries packets one way: a TIPCClient writes, a TIPCServer reads. Which side creates
// the mapping is decided by CreateServer, not by the class. A packet larger than one block is
// split over consecutive blocks and put together again by the reader. A server may read on a
// thread of its own (AutoRead) and hand whole packets to a small worker pool.
#pragma once

#include "ipc/memory_stream.h"
#include "ipc/worker_pool.h"
#include "platform/alive_marker.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/process_lock.h"
#include "runtime/classes.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel {

static_assert(std::endian::native == std::endian::little,
              "the shared layout is little-endian and read in place");

constexpr std::uint32_t IPC_BLOCK_SIZE = 32768;
constexpr std::uint32_t IPC_MAX_BLOCK_COUNT = 512;
// Header of the mapping plus room for the headers of 512 blocks.
constexpr std::uint32_t IPC_MAPPING_EXTRA = 22536;

// Block states.
constexpr std::uint32_t IPC_STATE_FOR_WRITTING = 0;
constexpr std::uint32_t IPC_STATE_FOR_READING = 1;

// How long a reader waits before it looks again at the next block of a packet that stopped in the
// middle, and a writer at a full block it may not wait on. A build that drives the ring from a
// fuzzer shortens them with a compile definition.
#ifndef SOLVANTA_IPC_EMPTY_BLOCK_WAIT_US
#define SOLVANTA_IPC_EMPTY_BLOCK_WAIT_US 1000
#endif
#ifndef SOLVANTA_IPC_FULL_BLOCK_WAIT_US
#define SOLVANTA_IPC_FULL_BLOCK_WAIT_US 1000
#endif
constexpr std::chrono::microseconds IPC_EMPTY_BLOCK_WAIT{SOLVANTA_IPC_EMPTY_BLOCK_WAIT_US};
constexpr std::chrono::microseconds IPC_FULL_BLOCK_WAIT{SOLVANTA_IPC_FULL_BLOCK_WAIT_US};

// How often a read that waits for a block asks whether the writer of the mapping is still there
// (see SetPeerCheck).
constexpr std::uint32_t IPC_PEER_CHECK_INTERVAL = 200;

// Largest packet a reader puts together: far above any real packet, it only stops a writer that
// never ends its packet from growing the reader's memory without limit.
constexpr std::size_t IPC_DEFAULT_MAX_PACKET_SIZE = std::size_t{256} << 20;

// The furthest ahead a packet's due time is taken to lie, in milliseconds. A due time read from a
// mapping may be anything (not a number, 1e300); a reader takes one further ahead as this, and one
// that is not a number, or long past, as passed.
constexpr int IPC_MAX_DUE_TIMEOUT = 120000;
double SaneDueTime(double dueTime, double now);

// The marker a server of this name holds while it is alive.
inline std::string ListenMarkerName(const std::string& name) {
  return name + "_evt_listen";
}

// How long a reading server that closes waits for packet handlers still running, in
// milliseconds. A handler that takes longer is left to finish on its own: what it uses must not be
// the endpoint's alone (see SetHandlerWaitBound).
constexpr int IPC_DEFAULT_HANDLER_WAIT = 10000;

// Bits of ChainPos.
constexpr std::uint32_t IPC_CHAIN_FIRST = 1;
constexpr std::uint32_t IPC_CHAIN_LAST = 2;

#pragma pack(push, 1)
// One block of the ring.
struct TMemBlock {
  std::uint32_t Next;
  std::uint32_t State;
  std::uint32_t ChainPos;
  double DueTime;
  std::uint32_t PacketNumber;
  std::uint8_t Reserved[16];
  std::uint32_t Size;
  std::uint8_t Data[IPC_BLOCK_SIZE];
};

// Head of the mapping; BlockCount blocks follow it back to back.
struct TMemBuff {
  std::uint32_t NextWriteBlock;
  std::uint32_t NextReadBlock;
};
#pragma pack(pop)

static_assert(offsetof(TMemBlock, Next) == 0);
static_assert(offsetof(TMemBlock, State) == 4);
static_assert(offsetof(TMemBlock, ChainPos) == 8);
static_assert(offsetof(TMemBlock, DueTime) == 12);
static_assert(offsetof(TMemBlock, PacketNumber) == 20);
static_assert(offsetof(TMemBlock, Reserved) == 24);
static_assert(offsetof(TMemBlock, Size) == 40);
static_assert(offsetof(TMemBlock, Data) == 44);
static_assert(sizeof(TMemBlock) == 44 + IPC_BLOCK_SIZE);
static_assert(offsetof(TMemBuff, NextWriteBlock) == 0);
static_assert(offsetof(TMemBuff, NextReadBlock) == 4);
static_assert(sizeof(TMemBuff) == 8);
static_assert(IPC_MAPPING_EXTRA == sizeof(TMemBuff) + IPC_MAX_BLOCK_COUNT * 44);
// Every 32-bit field of every block sits on a 4-byte boundary, so it can be used atomically.
static_assert(sizeof(TMemBlock) % 4 == 0 && sizeof(TMemBuff) % 4 == 0);

// Bytes of the mapping for blockCount blocks.
constexpr std::size_t IPCMappingSize(std::uint32_t blockCount) {
  return std::size_t{blockCount} * IPC_BLOCK_SIZE + IPC_MAPPING_EXTRA;
}
// Block index of the mapping.
inline TMemBlock* MemBlock(TMemBuff* buff, std::uint32_t index) {
  return reinterpret_cast<TMemBlock*>(reinterpret_cast<std::uint8_t*>(buff) + sizeof(TMemBuff) +
                                      std::size_t{index} * sizeof(TMemBlock));
}

// One packet as the reader puts it together.
class IPacketData {
public:
  virtual ~IPacketData() = default;
  virtual double DueTime() const = 0;
  // The final block of the packet has been appended.
  virtual bool Last() const = 0;
  virtual std::uint32_t PacketNumber() const = 0;
  virtual TMemoryStream& Stream() = 0;
};
using IPacketDataPtr = std::shared_ptr<IPacketData>;

class TPacketData : public IPacketData {
public:
  double DueTime() const override { return FDueTime; }
  bool Last() const override { return FLast; }
  std::uint32_t PacketNumber() const override { return FPacketNumber; }
  TMemoryStream& Stream() override { return FStream; }

  bool FLast = false;
  // A first block has been taken: later blocks continue this packet.
  bool FStarted = false;
  std::uint32_t FPacketNumber = 0;
  TMemoryStream FStream;
  double FDueTime = 0;
};

class TIPCBase;
class TIPCReadThread;

using TPacketAvailableEvent = std::function<void(TIPCBase* sender, const IPacketDataPtr& packet)>;
using TCheckAliveEvent = std::function<void(TIPCBase* sender)>;
// Whether the process that writes a mapping is still there.
using TPeerCheck = std::function<bool()>;

class EIPCError : public tolvik::Exception {
public:
  explicit EIPCError(const std::string& message) : Exception(message) {}
  std::string ClassName() const override { return "EIPCError"; }
};

class TIPCBase {
public:
  TIPCBase(const std::string& AName, std::uint32_t ABlockCount);
  virtual ~TIPCBase();
  TIPCBase(const TIPCBase&) = delete;
  TIPCBase& operator=(const TIPCBase&) = delete;

  virtual const char* ClassName() const { return "TIPCBase"; }

  virtual void DoCheckAlive() {}
  virtual void Open();
  virtual void Close();
  virtual void Terminate();

  bool CreateServer() const { return FCreateServer; }
  void SetCreateServer(bool value) { FCreateServer = value; }
  std::uint32_t BlockSize() const { return FBlockSize; }
  std::uint32_t BlockCount() const { return FBlockCount; }
  const std::string& Name() const { return FName; }
  std::string FullName() const { return FPrefix + FName; }
  bool Terminated() const { return FTerminated.load(); }
  bool Active() const { return FActive.load(); }
  void SetActive(bool value);
  bool AutoRead() const { return FAutoRead; }
  void SetAutoRead(bool value);
  bool TryGlobal() const { return FTryGlobal; }
  void SetTryGlobal(bool value) { FTryGlobal = value; }
  int ThreadPoolSize() const { return FThreadPoolSize; }
  void SetThreadPoolSize(int value) { FThreadPoolSize = value; }
  int QueueSize() const { return FQueueSize.load(); }
  void SetQueueSize(int value) { FQueueSize.store(value); }
  int WriteTimeout() const { return FWriteTimeout.load(); }
  void SetWriteTimeout(int value) { FWriteTimeout.store(value); }
  void SetOnPacketAvailable(TPacketAvailableEvent handler);
  // Bytes a reader accepts for one packet; a longer one is dropped.
  std::size_t MaxPacketSize() const { return FMaxPacketSize.load(); }
  void SetMaxPacketSize(std::size_t value) { FMaxPacketSize.store(value); }
  // Asked every IPC_PEER_CHECK_INTERVAL while a read waits for a block: once it answers false,
  // the read ends with nothing instead of waiting out its time-out for a writer that has gone.
  void SetPeerCheck(TPeerCheck check);
  // How long closing waits for packet handlers still running before it goes on without them
  // (IPC_DEFAULT_HANDLER_WAIT). A handler still running then may outlive the endpoint: it must
  // keep what it uses itself, and not use the sender it was given once its owner let it go.
  int HandlerWaitBound() const { return FHandlerWaitBound.load(); }
  void SetHandlerWaitBound(int ms) { FHandlerWaitBound.store(ms < 0 ? 0 : ms); }

  // The mapped ring, or null while inactive (for tests and diagnostics).
  TMemBuff* BlockBuffer() const { return FBlockBuffer.load(); }

  // Low level: one packet into the ring. Returns its packet number, 0 when nothing was sent.
  std::uint32_t Write(TMemBuff* AMemBuff, platform::TNamedEvent& AReadSignal,
                      platform::TNamedEvent& AWriteSignal, const void* ABuff, std::size_t AAmount,
                      int ADueTimeout, const IPacketData* ARefPacket);
  // One block into APacket; returns APacket when a block came, else null.
  IPacketDataPtr ReadOne(const IPacketDataPtr& APacket, TMemBuff* AMemBuff,
                         platform::TNamedEvent& AReadSignal, platform::TNamedEvent& AWriteSignal,
                         std::uint32_t ATimeout);
  // One whole packet (or the part of a packet that was cut short); null when nothing came.
  IPacketDataPtr Read(TMemBuff* AMemBuff, platform::TNamedEvent& AReadSignal,
                      platform::TNamedEvent& AWriteSignal, std::uint32_t ATimeout);
  void DoOnPacketAvailable(const IPacketDataPtr& APacket);

  // The packet handler and the endpoint it is called for, shared with the work items of the read
  // thread's pool, so that an item never reaches into the endpoint itself: one that runs late
  // (after its endpoint stopped waiting for it) finds no handler and drops its packet.
  struct THandlerSlot {
    std::mutex Lock;
    TPacketAvailableEvent Handler;
    TIPCBase* Sender = nullptr; // null once the endpoint is being destroyed
  };
  static void Dispatch(THandlerSlot& ASlot, const IPacketDataPtr& APacket);
  using TPacketProc = std::function<void(const IPacketDataPtr&)>;
  void LoopRead(TMemBuff* AMemBuff, platform::TNamedEvent& AReadSignal,
                platform::TNamedEvent& AWriteSignal, std::uint32_t ATimeout,
                const TPacketProc& Proc);

protected:
  // What taking one block from the ring came to.
  enum class TTake {
    Block,   // a block was appended to the packet
    Nothing, // no block within the time-out, or terminated
    Damaged, // the ring held values no sound writer leaves; what was assembled is lost
    Dropped, // a block that starts no packet, or a packet over MaxPacketSize, was discarded
  };
  TTake TakeBlock(TPacketData& APacket, TMemBuff* AMemBuff, platform::TNamedEvent& AReadSignal,
                  platform::TNamedEvent& AWriteSignal, std::uint32_t ATimeout);
  // Hands a block back to the writer and moves the read index past it.
  void GiveBack(TMemBuff* AMemBuff, TMemBlock* ABlock, std::uint32_t ACur, std::uint32_t AState,
                platform::TNamedEvent& AWriteSignal);
  // Where a reader or a writer goes on when its index in the mapping is out of range.
  std::uint32_t OldestFullBlock(TMemBuff* AMemBuff) const;
  std::uint32_t FirstEmptyBlock(TMemBuff* AMemBuff) const;
  // True (and the endpoint terminated) when another process shrank the mapping under our view.
  // Called with the read or the write lock held, so that Close cannot take the mapping away.
  bool MappingCut();
  // A server whose name another server holds gives the listen marker up and stays closed.
  void RefuseServedName();
  void CreateMMF();
  void OpenMMF();
  void StartReadThread();
  void StopReadThread();
  // Repairs the ring after a writer of another process died holding the writer lock.
  void RepairAfterDeadWriter(TMemBuff* AMemBuff);
  std::uint32_t NextPacketNumber();

  std::string FName;
  std::string FPrefix;
  bool FTryGlobal = false;
  std::string FMemName;
  platform::TNamedMapping FMapFile;
  bool FAutoRead = false;
  platform::TLocalEvent FAbortSignal;
  platform::TNamedEvent FReadSignal;
  platform::TNamedEvent FWriteSignal;
  // Cleared by Close (under both locks) while other threads may be about to read or write.
  std::atomic<TMemBuff*> FBlockBuffer{nullptr};
  std::uint32_t FBlockSize = IPC_BLOCK_SIZE;
  std::uint32_t FBlockCount;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FActive{false};
  tolvik::TMyCriticalSection FReadCriticalSection;
  // Kept for the life of the object (not only while open) so that a Write racing with Close
  // never meets a freed lock.
  tolvik::TMyCriticalSection FWriteCriticalSection;
  // Excludes the writers of other processes for a whole packet.
  platform::TProcessLock FWriterLock;
  std::uint32_t FForWritting = IPC_STATE_FOR_WRITTING;
  std::uint32_t FForReading = IPC_STATE_FOR_READING;
  bool FIsServer = false;
  std::unique_ptr<TIPCReadThread> FReadThread;
  friend class TIPCReadThread;
  std::shared_ptr<THandlerSlot> FHandler;
  std::mutex FPeerCheckLock;
  TPeerCheck FPeerCheck;
  int FThreadPoolSize = 1;
  std::atomic<std::uint32_t> FPacketNumber{0};
  std::atomic<int> FWriteTimeout{5000};
  std::atomic<int> FQueueSize{50};
  bool FCreateServer = false;
  platform::TAliveMarker FListenSignal;
  std::atomic<std::size_t> FMaxPacketSize{IPC_DEFAULT_MAX_PACKET_SIZE};
  // The reader is dropping the blocks of a packet it gave up; said once, not per block. Guarded
  // by the read lock.
  bool FSkippingTail = false;
  // Size of the last packet of several blocks that was read whole.
  std::atomic<std::size_t> FLongPacketHint{0};
  std::atomic<int> FHandlerWaitBound{IPC_DEFAULT_HANDLER_WAIT};
};

class TIPCServer : public TIPCBase {
public:
  TIPCServer(const std::string& AName, bool AUseGlobal, std::uint32_t ABlockCount);
  ~TIPCServer() override;
  const char* ClassName() const override { return "TIPCServer"; }

  void DoCheckAlive() override;
  void Terminate() override;
  using TIPCBase::LoopRead;
  using TIPCBase::Read;
  IPacketDataPtr Read(std::uint32_t ATimeout);
  void LoopRead(const TPacketProc& Proc, std::uint32_t ATimeout);
  void SetOnCheckAlive(TCheckAliveEvent handler);

private:
  std::mutex FCheckAliveLock;
  TCheckAliveEvent FOnCheckAlive;
};

class TIPCClient : public TIPCBase {
public:
  TIPCClient(const std::string& AName, bool ATryGlobal, std::uint32_t ABlockCount);
  ~TIPCClient() override;
  const char* ClassName() const override { return "TIPCClient"; }

  void Terminate() override;
  bool ServerIsListening();
  using TIPCBase::Write;
  std::uint32_t Write(const void* ABuff, std::size_t AAmount, int ATimeout,
                      const IPacketData* ARefPacket = nullptr);
  double CreationTime() const { return FCreationTime; }

private:
  double FCreationTime;
  // Asked before every write: kept open for the life of the client.
  std::shared_ptr<platform::TAliveProbe> FListenProbe;
  std::mutex FListenProbeLock;
};

// The reading thread of an AutoRead server.
class TIPCReadThread : public tolvik::TMyThread {
public:
  explicit TIPCReadThread(TIPCServer* AIPCBase);
  ~TIPCReadThread() override;

protected:
  void Execute() override;

private:
  struct TQueue;
  void Deliver(const IPacketDataPtr& APacket);
  void ShutdownThreadPool();

  TIPCServer* FIPCBase;
  std::unique_ptr<TWorkerPool> FThreadPool;
  std::shared_ptr<TQueue> FQueue;
};

} // namespace ostrel
