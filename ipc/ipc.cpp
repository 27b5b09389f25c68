#include "ipc/ipc.h"

#include "platform/clock.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

namespace ostrel {

using platform::TWaitResult;
using tolvik::Format;

// Step traces cost nothing unless logging is on and the mask asks for them.
#define IPC_TRACE(...)                                                                             \
  do {                                                                                             \
    if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS)) tolvik::LogMessageFmt(__VA_ARGS__);      \
  } while (0)
#define IPC_TRACE_WARNING(text)                                                                    \
  do {                                                                                             \
    if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS)) tolvik::LogWarning(text);                \
  } while (0)

namespace {

constexpr std::uint32_t IPC_LOCK_TIMEOUT = 120000;
constexpr double MS_PER_DAY = 86400000.0;

std::atomic_ref<std::uint32_t> Field32(void* base, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(base) + offset));
}
std::atomic_ref<std::uint32_t> StateOf(TMemBlock* block) {
  return Field32(block, offsetof(TMemBlock, State));
}
std::atomic_ref<std::uint32_t> NextWriteBlockOf(TMemBuff* buff) {
  return Field32(buff, offsetof(TMemBuff, NextWriteBlock));
}
std::atomic_ref<std::uint32_t> NextReadBlockOf(TMemBuff* buff) {
  return Field32(buff, offsetof(TMemBuff, NextReadBlock));
}

// Plain fields of a block: written before the block is published, read after it was taken.
template <typename T> T GetField(const TMemBlock* block, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(block) + offset, sizeof value);
  return value;
}
template <typename T> void SetField(TMemBlock* block, std::size_t offset, T value) {
  std::memcpy(reinterpret_cast<std::uint8_t*>(block) + offset, &value, sizeof value);
}

std::string HexAddress(const void* address) {
  return Format("%.8lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(address)));
}

unsigned Handle32(std::uintptr_t handle) {
  return static_cast<unsigned>(handle & 0xFFFFFFFFu);
}

void CompareAndSwap(std::atomic_ref<std::uint32_t> word, std::uint32_t expected,
                    std::uint32_t desired) {
  word.compare_exchange_strong(expected, desired);
}

} // namespace

double SaneDueTime(double dueTime, double now) {
  const double passed = now - 1;
  const double latest = now + IPC_MAX_DUE_TIMEOUT / MS_PER_DAY;
  if (std::isnan(dueTime) || dueTime < passed) return passed;
  return dueTime > latest ? latest : dueTime;
}

// --- TIPCBase --------------------------------------------------------------------------------

TIPCBase::TIPCBase(const std::string& AName, std::uint32_t ABlockCount)
    : FName(AName), FBlockCount(ABlockCount), FHandler(std::make_shared<THandlerSlot>()) {
  FHandler->Sender = this;
  std::unique_ptr<tolvik::TLogger> scope;
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_LIFETIME))
    scope = std::make_unique<tolvik::TLogger>(this, tolvik::DynamicType(this), "Create", 0);
  if (ABlockCount < 1 || ABlockCount > IPC_MAX_BLOCK_COUNT)
    throw EIPCError(Format("Block count %u out of range 1..%u", ABlockCount, IPC_MAX_BLOCK_COUNT));
  FReadCriticalSection.SetWaitTimeout(IPC_LOCK_TIMEOUT);
  FWriteCriticalSection.SetWaitTimeout(IPC_LOCK_TIMEOUT);
}

TIPCBase::~TIPCBase() {
  std::unique_ptr<tolvik::TLogger> scope;
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_LIFETIME))
    scope = std::make_unique<tolvik::TLogger>(this, tolvik::DynamicType(this), "Destroy", 0);
  {
    std::lock_guard guard(FHandler->Lock);
    FHandler->Handler = nullptr;
    FHandler->Sender = nullptr;
  }
  try {
    Close();
    // A Read still running on another thread finishes before the object goes.
    if (FReadCriticalSection.Enter()) FReadCriticalSection.Leave();
  } catch (...) {
    tolvik::LogException("TIPCBase.Destroy");
  }
}

void TIPCBase::SetPeerCheck(TPeerCheck check) {
  std::lock_guard guard(FPeerCheckLock);
  FPeerCheck = std::move(check);
}

void TIPCBase::SetOnPacketAvailable(TPacketAvailableEvent handler) {
  std::lock_guard guard(FHandler->Lock);
  FHandler->Handler = std::move(handler);
}

void TIPCBase::SetActive(bool value) {
  if (value == FActive.load()) return;
  if (value) {
    IPC_TRACE("SetActive(%s)", "True");
    Open();
    if (!FActive.load() && FTryGlobal) {
      FPrefix = "Global\\";
      Open();
    }
    if (FActive.load() && FAutoRead) StartReadThread();
  } else {
    Close();
  }
}

void TIPCBase::SetAutoRead(bool value) {
  if (value != (FReadThread != nullptr) && FActive.load()) {
    if (value)
      StartReadThread();
    else
      StopReadThread();
  }
  FAutoRead = value;
}

void TIPCBase::StartReadThread() {
  if (FReadThread) return;
  // Only a reading server has a read thread.
  if (auto* server = dynamic_cast<TIPCServer*>(this))
    FReadThread = std::make_unique<TIPCReadThread>(server);
}

void TIPCBase::StopReadThread() {
  if (!FReadThread) return;
  FReadThread->Terminate();
  FReadThread->WaitFor();
  FReadThread.reset();
}

void TIPCBase::Open() {
  if (FActive.load()) return;
  const std::string fullName = FullName();
  if (FReadSignal.IsOpen() || FMapFile.IsOpen()) {
    tolvik::LogError(Format("%s.Open %s: an earlier read or write is still running", ClassName(),
                            fullName.c_str()));
    return;
  }
  IPC_TRACE("TIPCBase.Open: prefix: \"%s_evt\"", fullName.c_str());
  FTerminated.store(false);
  FAbortSignal.Reset();
  // A server opened again after a Close is alive again, unless another server took the name.
  if (FIsServer && !FListenSignal.Held()) {
    bool served = false;
    if (FListenSignal.Hold(ListenMarkerName(FName), &served) && served) {
      RefuseServedName();
      return;
    }
  }

  // Only the side that makes the mapping makes the signals. The other side only opens them: one
  // that made them for a peer that is gone (or not there yet) would leave them behind, since it
  // is not the side that withdraws the names.
  bool ok = false;
  if (FCreateServer) {
    ok = FReadSignal.Create(fullName + "_evt_read", false, false) &&
         FWriteSignal.Create(fullName + "_evt_write", false, false);
  } else {
    ok = FReadSignal.Open(fullName + "_evt_read") && FWriteSignal.Open(fullName + "_evt_write");
  }
  FMemName = fullName;
  if (!ok) {
    tolvik::LogDebug(
        Format("%s.Open: the signals of %s could not be made or opened. %s", ClassName(), fullName.c_str(),
               (FReadSignal.IsOpen() ? FWriteSignal : FReadSignal).ErrorText().c_str()));
    FReadSignal.Close();
    FWriteSignal.Close();
    return;
  }
  FActive.store(true);
  IPC_TRACE("%s ReadSignal Handle:%.8x", ClassName(), Handle32(FReadSignal.Handle()));
  IPC_TRACE("%s AbortReadSignal Handle:%.8x", ClassName(), Handle32(FAbortSignal.Handle()));
  IPC_TRACE("%s WriteSignal Handle:%.8x", ClassName(), Handle32(FWriteSignal.Handle()));

  // Like the signals, the writer lock is made by the side that makes the mapping, before it, so
  // that whoever finds the mapping finds the lock too.
  bool writerLock = true;
  if (FCreateServer) {
    writerLock = FWriterLock.Open(FMemName);
    if (writerLock) CreateMMF();
  } else {
    OpenMMF();
    if (FActive.load()) writerLock = FWriterLock.OpenExisting(FMemName);
  }
  if (!writerLock) {
    tolvik::LogError(Format("%s.Open: the writer lock of %s could not be opened. %s", ClassName(),
                            FMemName.c_str(), FWriterLock.ErrorText().c_str()));
    Close();
  }
}

void TIPCBase::CreateMMF() {
  const std::size_t size = IPCMappingSize(FBlockCount);
  if (!FMapFile.Create(FMemName, size)) {
    if (FMapFile.MapFailed())
      tolvik::LogError("TIPCBase.CreateMMF: MapViewOfFile failed. " + FMapFile.ErrorText());
    else
      tolvik::LogError("TIPCBase.CreateMMF: CreateFileMapping failed. File \"" + FMemName +
                       "\" could not be created. " + FMapFile.ErrorText());
    Close();
    return;
  }
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS))
    tolvik::LogMessage("TIPCBase.CreateMMF: file \"" + FMemName + "\" was created");
  TMemBuff* buff = static_cast<TMemBuff*>(FMapFile.Data());
  // An existing mapping is taken over and starts empty like a new one.
  std::memset(static_cast<void*>(buff), 0, size);
  for (std::uint32_t i = 0; i < FBlockCount; ++i)
    SetField<std::uint32_t>(MemBlock(buff, i), offsetof(TMemBlock, Next), (i + 1) % FBlockCount);
  FBlockBuffer.store(buff);
  IPC_TRACE("TIPCBase.CreateMMF: %s FBlockBuffer:$%s", FMemName.c_str(), HexAddress(buff).c_str());
}

void TIPCBase::OpenMMF() {
  const std::size_t size = IPCMappingSize(FBlockCount);
  if (!FMapFile.Open(FMemName, size)) {
    if (FMapFile.MapFailed())
      tolvik::LogError("TIPCBase.OpenMMF: MapViewOfFile failed. " + FMapFile.ErrorText());
    else
      tolvik::LogDebug(Format("OpenfileMapping %s failed", FMemName.c_str()));
    Close();
    return;
  }
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS))
    tolvik::LogMessage("TIPCBase.OpenMMF: file \"" + FMemName + "\" was opened");
  FBlockBuffer.store(static_cast<TMemBuff*>(FMapFile.Data()));
  IPC_TRACE("TIPCBase.OpenMMF: %s FBlockBuffer:$%s", FMemName.c_str(),
            HexAddress(FBlockBuffer.load()).c_str());
}

void TIPCBase::Terminate() {
  FTerminated.store(true);
  FAbortSignal.Set();
}

void TIPCBase::Close() {
  if (!FActive.load()) return;
  IPC_TRACE("%s", "Close");
  Terminate();
  StopReadThread();
  // No Write or Read of this process may still be inside the view when it goes; both end soon
  // since the endpoint is terminated.
  const bool haveWrite = FWriteCriticalSection.Enter();
  const bool haveRead = FReadCriticalSection.Enter();
  // The creator withdraws the names so that the next creator makes fresh objects.
  const bool removeNames = FCreateServer;
  FReadSignal.Set();
  FListenSignal.Release();
  if (haveWrite && haveRead) {
    FReadSignal.Close(removeNames);
    FWriteSignal.Close(removeNames);
    FBlockBuffer.store(nullptr);
    FMapFile.Close(removeNames);
    FWriterLock.Close(removeNames);
  } else {
    // A read or a write that did not end still waits on the signals and may still hold the
    // writer lock: they stay open, and this endpoint is not opened again.
    tolvik::LogError(Format("%s.Close %s: a read or a write is still running; its signals and "
                            "mapping stay open",
                            ClassName(), FMemName.c_str()));
  }
  FActive.store(false);
  if (haveRead) FReadCriticalSection.Leave();
  if (haveWrite) FWriteCriticalSection.Leave();
}

// In a sound ring the full blocks run from NextReadBlock up to just before NextWriteBlock. When one
// of the indexes is damaged the other one finds the run again.
std::uint32_t TIPCBase::OldestFullBlock(TMemBuff* AMemBuff) const {
  std::uint32_t write = NextWriteBlockOf(AMemBuff).load();
  if (write >= FBlockCount) write = 0;
  for (std::uint32_t i = 0; i < FBlockCount; ++i) {
    const std::uint32_t index = (write + i) % FBlockCount;
    if (StateOf(MemBlock(AMemBuff, index)).load() != FForWritting) return index;
  }
  return write;
}

std::uint32_t TIPCBase::FirstEmptyBlock(TMemBuff* AMemBuff) const {
  std::uint32_t read = NextReadBlockOf(AMemBuff).load();
  if (read >= FBlockCount) read = 0;
  for (std::uint32_t i = 0; i < FBlockCount; ++i) {
    const std::uint32_t index = (read + i) % FBlockCount;
    if (StateOf(MemBlock(AMemBuff, index)).load() == FForWritting) return index;
  }
  return read;
}

bool TIPCBase::MappingCut() {
  if (!FMapFile.Damaged()) return false;
  if (!FTerminated.exchange(true))
    tolvik::LogError(Format("%s %s: the mapping was cut short by another process; the endpoint "
                            "stops",
                            ClassName(), FMemName.c_str()));
  FAbortSignal.Set();
  return true;
}

std::uint32_t TIPCBase::NextPacketNumber() {
  std::uint32_t number = ++FPacketNumber;
  if (number == 0) number = ++FPacketNumber;
  return number;
}

void TIPCBase::RepairAfterDeadWriter(TMemBuff* AMemBuff) {
  // A writer that died between moving NextWriteBlock on and publishing its block leaves an
  // unpublished block just behind NextWriteBlock, on which the reader would wait for ever. In a
  // sound ring every block from NextReadBlock up to NextWriteBlock is full; an empty block there
  // can only be that one, so the next packet is written into it.
  if (FBlockCount < 2) return;
  const std::uint32_t next = NextWriteBlockOf(AMemBuff).load();
  if (next >= FBlockCount) return; // a damaged index is put right by the write itself
  const std::uint32_t prev = (next + FBlockCount - 1) % FBlockCount;
  const std::uint32_t state = StateOf(MemBlock(AMemBuff, prev)).load();
  const std::uint32_t read = NextReadBlockOf(AMemBuff).load();
  if (state == FForWritting && read != next) {
    CompareAndSwap(NextWriteBlockOf(AMemBuff), next, prev);
    tolvik::LogWarning(Format("%s.Write a writer of %s died in the middle of a block; block %u "
                              "is written again",
                              ClassName(), FMemName.c_str(), prev));
  }
}

std::uint32_t TIPCBase::Write(TMemBuff* AMemBuff, platform::TNamedEvent& AReadSignal,
                              platform::TNamedEvent& AWriteSignal, const void* ABuff,
                              std::size_t AAmount, int ADueTimeout, const IPacketData* ARefPacket) {
  if (!FActive.load()) {
    tolvik::LogError(Format("%s.Write %s is not active", ClassName(), FullName().c_str()));
    return 0;
  }
  IPC_TRACE("Write %d bytes on %s DueTimeout:%d", static_cast<int>(AAmount), FullName().c_str(),
            ADueTimeout);
  IPC_TRACE("%s.Write: AMemBuff:$%s", ClassName(), HexAddress(AMemBuff).c_str());

  std::uint32_t number = ARefPacket != nullptr ? ARefPacket->PacketNumber() : ++FPacketNumber;
  if (number == 0) number = ++FPacketNumber;
  const int budget = (ADueTimeout != 0 && ADueTimeout != -1) ? ADueTimeout : FWriteTimeout.load();

  try {
    tolvik::TLockGuard guard(FWriteCriticalSection, "IPC write lock");
    // Close may have run while we waited for the lock.
    if (!FActive.load() || FTerminated.load() || AMemBuff == nullptr ||
        AMemBuff != FBlockBuffer.load())
      return 0;

    // Writers of other processes sharing this mapping wait for the whole packet.
    const platform::TLockResult locked =
        FWriterLock.Acquire(budget > 0 ? static_cast<std::uint32_t>(budget) : IPC_LOCK_TIMEOUT);
    if (locked == platform::TLockResult::Timeout) {
      tolvik::LogWarning("Write timeout");
      return 0;
    }
    if (locked == platform::TLockResult::Failed) {
      tolvik::LogError(Format("%s.Write the writer lock of %s failed. %s", ClassName(),
                              FMemName.c_str(), FWriterLock.ErrorText().c_str()));
      return 0;
    }
    struct TRelease {
      platform::TProcessLock& Lock;
      ~TRelease() { Lock.Release(); }
    } release{FWriterLock};
    if (locked == platform::TLockResult::AcquiredOwnerDied) RepairAfterDeadWriter(AMemBuff);

    const auto* source = static_cast<const std::uint8_t*>(ABuff);
    std::size_t remaining = AAmount;
    std::size_t offset = 0;
    int retries = 0;
    bool placedOne = false;
    std::uint32_t result = 0;
    bool repaired = false;
    for (;;) {
      const std::uint32_t cur = NextWriteBlockOf(AMemBuff).load();
      IPC_TRACE("%s.Write Current NextWriteBlock:%d on %s", ClassName(), static_cast<int>(cur),
                FMemName.c_str());
      // The index comes from the mapping, which any process of the user may have written.
      if (cur >= FBlockCount) {
        tolvik::LogError(Format("%s.Write %s: NextWriteBlock %u is outside the ring of %u "
                                "blocks; the ring is damaged",
                                ClassName(), FMemName.c_str(), cur, FBlockCount));
        // A packet begun elsewhere is cut, as a packet whose writer gave up is; one that is
        // damaged again is given up.
        CompareAndSwap(NextWriteBlockOf(AMemBuff), cur, FirstEmptyBlock(AMemBuff));
        if (placedOne || repaired) {
          tolvik::LogError(
              Format("Write timeout: PacketNumber %d Truncated", static_cast<int>(number)));
          return 0;
        }
        repaired = true;
        continue;
      }
      const std::uint32_t next = (cur + 1) % FBlockCount;
      TMemBlock* block = MemBlock(AMemBuff, cur);
      // A peer that keeps setting the signal without emptying the block does not stretch the
      // wait; a zero budget still ends, after as long as a lock wait.
      const std::uint32_t waitBound =
          budget < 1 ? IPC_LOCK_TIMEOUT : static_cast<std::uint32_t>(budget);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitBound);
      while (!FTerminated.load() && StateOf(block).load() != FForWritting) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        TWaitResult waited = TWaitResult::Timeout;
        if (left > 0 && budget >= 1)
          waited = AWriteSignal.WaitOrAbort(FAbortSignal, static_cast<std::uint32_t>(left));
        if (waited == TWaitResult::Signalled || waited == TWaitResult::Aborted) continue;
        if (budget < 1 && left > 0) {
          std::this_thread::sleep_for(IPC_FULL_BLOCK_WAIT);
          continue;
        }
        if (!placedOne) {
          tolvik::LogWarning("Write timeout");
          return 0;
        }
        if (retries >= 2) {
          tolvik::LogError(
              Format("Write timeout: PacketNumber %d Truncated", static_cast<int>(number)));
          return 0;
        }
        ++retries;
        IPC_TRACE_WARNING("Write timeout: retry");
        IPC_TRACE("Retrying retryCount: %d", retries);
        std::this_thread::sleep_for(IPC_FULL_BLOCK_WAIT);
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitBound);
      }
      if (FTerminated.load()) return 0;

      IPC_TRACE("Before to Copy Data: Block^.State: %d (must by = FForWritting = 0)",
                static_cast<int>(StateOf(block).load()));
      const std::size_t chunk = std::min<std::size_t>(remaining, FBlockSize);
      CopyBytes(block->Data, source + offset, chunk);
      std::uint32_t chainPos = remaining == AAmount ? IPC_CHAIN_FIRST : 0;
      if (remaining - chunk == 0) chainPos |= IPC_CHAIN_LAST;
      SetField<std::uint32_t>(block, offsetof(TMemBlock, Size), static_cast<std::uint32_t>(chunk));
      SetField<double>(block, offsetof(TMemBlock, DueTime),
                       platform::NowOleDate() + ADueTimeout / MS_PER_DAY);
      SetField<std::uint32_t>(block, offsetof(TMemBlock, PacketNumber), number);
      SetField<std::uint32_t>(block, offsetof(TMemBlock, ChainPos), chainPos);
      offset += chunk;
      remaining -= chunk;
      placedOne = true;
      IPC_TRACE("%s.Write PacketNumber:%d Size:%d ChainPos:%x", ClassName(),
                static_cast<int>(number), static_cast<int>(chunk), chainPos);

      IPC_TRACE("%s.Write Prev NextWriteBlock:%d on %s", ClassName(), static_cast<int>(cur),
                FMemName.c_str());
      CompareAndSwap(NextWriteBlockOf(AMemBuff), cur, next);
      IPC_TRACE("%s.Write New NextWriteBlock:%d on %s", ClassName(), static_cast<int>(next),
                FMemName.c_str());
      IPC_TRACE("NextWriteBlock Changed: Block^.State: %d (must by = FForWritting = 0)",
                static_cast<int>(StateOf(block).load()));
      // Publishing the block comes last: the reader takes nothing before this.
      CompareAndSwap(StateOf(block), FForWritting, FForReading);
      IPC_TRACE("Block^.State Changed to FForReading = 1: Block^.State: %d",
                static_cast<int>(StateOf(block).load()));

      if (!AReadSignal.Set()) {
        tolvik::LogError("SetEvent Write couldn't be set");
        FTerminated.store(true);
      }
      retries = 0;
      if (remaining == 0 || FTerminated.load()) {
        result = number;
        break;
      }
    }
    IPC_TRACE("%s.Write PacketNumber:%d Size:%d", ClassName(), static_cast<int>(number),
              static_cast<int>(AAmount));
    return MappingCut() ? 0 : result;
  } catch (const tolvik::ELockTimeout&) {
    // Reported by the lock; never write without it.
    return 0;
  }
}

IPacketDataPtr TIPCBase::ReadOne(const IPacketDataPtr& APacket, TMemBuff* AMemBuff,
                                 platform::TNamedEvent& AReadSignal,
                                 platform::TNamedEvent& AWriteSignal, std::uint32_t ATimeout) {
  auto* packet = static_cast<TPacketData*>(APacket.get());
  const TTake took = TakeBlock(*packet, AMemBuff, AReadSignal, AWriteSignal, ATimeout);
  return took == TTake::Block ? APacket : nullptr;
}

void TIPCBase::GiveBack(TMemBuff* AMemBuff, TMemBlock* ABlock, std::uint32_t ACur,
                        std::uint32_t AState, platform::TNamedEvent& AWriteSignal) {
  SetField<std::uint32_t>(ABlock, offsetof(TMemBlock, Size), 0);
  SetField<double>(ABlock, offsetof(TMemBlock, DueTime), platform::TodayOleDate() - 1);
  CompareAndSwap(NextReadBlockOf(AMemBuff), ACur, (ACur + 1) % FBlockCount);
  IPC_TRACE("NextReadBlock Changed: Block^.State: %d (must by = FForReading = 1)",
            static_cast<int>(StateOf(ABlock).load()));
  // Handing the block back comes last, after the payload has been copied out.
  CompareAndSwap(StateOf(ABlock), AState, FForWritting);
  IPC_TRACE("Block^.State Changed to FForWritting = 0: Block^.State: %d",
            static_cast<int>(StateOf(ABlock).load()));
  if (!AWriteSignal.Set()) {
    tolvik::LogError("SetEvent ReadOne couldn't be set");
    FTerminated.store(true);
  }
}

TIPCBase::TTake TIPCBase::TakeBlock(TPacketData& APacket, TMemBuff* AMemBuff,
                                    platform::TNamedEvent& AReadSignal,
                                    platform::TNamedEvent& AWriteSignal, std::uint32_t ATimeout) {
  IPC_TRACE("ReadOne Channel:%s Timeout:%d", FullName().c_str(), static_cast<int>(ATimeout));
  if (ATimeout == 0) {
    tolvik::LogError(Format("%s.ReadOne(): ATimeout=0 is not allowed", ClassName()));
    return TTake::Nothing;
  }
  if (FTerminated.load()) {
    tolvik::LogDebug(Format("%s.ReadOne() %s is terminated", ClassName(), FullName().c_str()));
    return TTake::Nothing;
  }
  if (!FActive.load() || AMemBuff == nullptr) {
    tolvik::LogError(Format("%s.ReadOne %s is not active", ClassName(), FullName().c_str()));
    return TTake::Nothing;
  }

  // Every value in the mapping may have been written by a broken or hostile process: the index
  // is checked before it addresses a block.
  const std::uint32_t cur = NextReadBlockOf(AMemBuff).load();
  IPC_TRACE("%s.ReadOne NextReadBlock:%d on %s", ClassName(), static_cast<int>(cur),
            FMemName.c_str());
  if (cur >= FBlockCount) {
    tolvik::LogError(Format("%s.ReadOne %s: NextReadBlock %u is outside the ring of %u blocks; "
                            "the ring is damaged",
                            ClassName(), FMemName.c_str(), cur, FBlockCount));
    CompareAndSwap(NextReadBlockOf(AMemBuff), cur, OldestFullBlock(AMemBuff));
    return TTake::Damaged;
  }
  TMemBlock* block = MemBlock(AMemBuff, cur);
  TPeerCheck peerCheck;
  {
    std::lock_guard guard(FPeerCheckLock);
    peerCheck = FPeerCheck;
  }
  // A peer that keeps setting the signal without filling the block does not stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  while (!FTerminated.load() && StateOf(block).load() == FForWritting) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return TTake::Nothing;
    // With a peer check the wait goes in slices, so that a writer that died is noticed soon.
    const std::uint32_t slice =
        peerCheck ? static_cast<std::uint32_t>(std::min<long long>(left, IPC_PEER_CHECK_INTERVAL))
                  : static_cast<std::uint32_t>(left);
    const TWaitResult waited = AReadSignal.WaitOrAbort(FAbortSignal, slice);
    if (FTerminated.load()) return TTake::Nothing;
    if (waited == TWaitResult::Signalled) continue;
    if (waited == TWaitResult::Aborted) {
      tolvik::LogError("ReadOne Abort Signal Received");
      return TTake::Nothing;
    }
    if (!peerCheck) return TTake::Nothing;
    if (StateOf(block).load() != FForWritting) break;
    if (!peerCheck()) {
      tolvik::LogWarning(
          Format("%s.ReadOne %s: the writer has gone", ClassName(), FullName().c_str()));
      return TTake::Nothing;
    }
  }
  if (FTerminated.load()) {
    tolvik::LogDebug(Format("%s.ReadOne() %s was terminated", ClassName(), FullName().c_str()));
    return TTake::Nothing;
  }

  const std::uint32_t state = StateOf(block).load();
  IPC_TRACE("Before to Copy Data: Block^.State: %d (must by = FForReading = 1)",
            static_cast<int>(state));
  if (state != FForReading) {
    // Neither empty nor full: counted as full it would never be handed back, and the reader
    // would go round the ring for ever.
    tolvik::LogError(Format("%s.ReadOne %s: block %u has the state %u; the ring is damaged",
                            ClassName(), FMemName.c_str(), cur, state));
    GiveBack(AMemBuff, block, cur, state, AWriteSignal);
    return TTake::Damaged;
  }
  const std::uint32_t chainPos = GetField<std::uint32_t>(block, offsetof(TMemBlock, ChainPos));
  const std::uint32_t number = GetField<std::uint32_t>(block, offsetof(TMemBlock, PacketNumber));
  // A size beyond the block can only come from a broken writer; never read past the block.
  const std::uint32_t size =
      std::min(GetField<std::uint32_t>(block, offsetof(TMemBlock, Size)), FBlockSize);
  if ((chainPos & IPC_CHAIN_FIRST) != 0) {
    APacket.FStream.Clear();
    // Room for the whole packet at once: a long packet is taken to be as long as the last long
    // one, so that its stream does not grow (and copy) block by block.
    if ((chainPos & IPC_CHAIN_LAST) != 0)
      APacket.FStream.Reserve(size);
    else
      APacket.FStream.Reserve(
          std::min(std::max<std::size_t>(FLongPacketHint.load(), 2 * std::size_t{FBlockSize}),
                   FMaxPacketSize.load()));
  } else if (!APacket.FStarted) {
    // The rest of a packet whose start was given up (or never written): not a packet of its own.
    if (!FSkippingTail)
      tolvik::LogError(Format("%s.ReadOne %s: block %u of packet %u does not start a packet; "
                              "dropped",
                              ClassName(), FMemName.c_str(), cur, number));
    FSkippingTail = true;
    GiveBack(AMemBuff, block, cur, state, AWriteSignal);
    return TTake::Dropped;
  }
  if (APacket.FStream.Size() + size > FMaxPacketSize.load()) {
    // A writer that never ends its packet would grow this stream without limit.
    tolvik::LogError(Format("%s.ReadOne %s: packet %u is longer than %zu bytes; dropped",
                            ClassName(), FMemName.c_str(), number, FMaxPacketSize.load()));
    APacket.FStream.Clear();
    APacket.FStarted = false;
    FSkippingTail = true; // its remaining blocks go without a line each
    GiveBack(AMemBuff, block, cur, state, AWriteSignal);
    return TTake::Dropped;
  }
  FSkippingTail = false;
  APacket.FStream.SetPosition(APacket.FStream.Size());
  APacket.FStream.Write(block->Data, size);
  APacket.FStarted = true;
  APacket.FDueTime =
      SaneDueTime(GetField<double>(block, offsetof(TMemBlock, DueTime)), platform::NowOleDate());
  APacket.FLast = (chainPos & IPC_CHAIN_LAST) == IPC_CHAIN_LAST;
  APacket.FPacketNumber = number;
  IPC_TRACE("%s.ReadOne PacketNumber:%d Size:%d Last:%s Block.ChainPos:%x", ClassName(),
            static_cast<int>(APacket.FPacketNumber), static_cast<int>(size),
            APacket.FLast ? "True" : "False", chainPos);
  GiveBack(AMemBuff, block, cur, state, AWriteSignal);
  return TTake::Block;
}

IPacketDataPtr TIPCBase::Read(TMemBuff* AMemBuff, platform::TNamedEvent& AReadSignal,
                              platform::TNamedEvent& AWriteSignal, std::uint32_t ATimeout) {
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS)) tolvik::LogMessage("Read " + FullName());
  if (!FActive.load()) {
    tolvik::LogError(Format("%s.Read %s is not active", ClassName(), FullName().c_str()));
    tolvik::Abort();
  }
  tolvik::TLockGuard guard(FReadCriticalSection, "IPC read lock");
  // Close may have run while we waited for the lock.
  if (!FActive.load() || AMemBuff == nullptr || AMemBuff != FBlockBuffer.load()) return nullptr;

  const auto start = std::chrono::steady_clock::now();
  // Blocks that are dropped or found damaged do not extend the wait for a packet.
  const auto deadline = start + std::chrono::milliseconds(ATimeout);
  auto packet = std::make_shared<TPacketData>();
  int retries = 0;
  int blocks = 0;
  std::uint32_t timeout = ATimeout;
  bool lastBroughtNothing = false;
  for (;;) {
    const TTake took = TakeBlock(*packet, AMemBuff, AReadSignal, AWriteSignal, timeout);
    lastBroughtNothing = took == TTake::Nothing;
    if (took == TTake::Block) {
      retries = 0;
      ++blocks;
      if (packet->FLast || FTerminated.load()) break;
      continue;
    }
    if (took == TTake::Damaged || took == TTake::Dropped) {
      if (packet->FStarted) {
        // What was put together so far is cut: delivered as a cut packet is.
        tolvik::LogError(Format("Read Error: PacketNumber %d Tuncated",
                                static_cast<int>(packet->FPacketNumber)));
        break;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (FTerminated.load() || left <= 0) break;
      timeout = static_cast<std::uint32_t>(std::min<long long>(left, ATimeout));
      continue;
    }
    if (packet->FStarted && !packet->FLast && !FTerminated.load()) {
      // The packet stopped in the middle: its writer is late or gone.
      if (retries >= 2) {
        tolvik::LogError(Format("Read Error: PacketNumber %d Tuncated",
                                static_cast<int>(packet->FPacketNumber)));
        break;
      }
      ++retries;
      IPC_TRACE_WARNING("It did not finish reading, I try to keep reading.");
      IPC_TRACE("Retrying retryCount: %d", retries);
      std::this_thread::sleep_for(IPC_EMPTY_BLOCK_WAIT);
      timeout = ATimeout;
      continue;
    }
    break;
  }
  if (lastBroughtNothing && !FTerminated.load()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (elapsed < static_cast<long long>(ATimeout) && elapsed < 10) {
      tolvik::LogError(Format("%s.Read NULL Packet", ClassName()));
      tolvik::Abort();
    }
  }
  if (MappingCut() || !packet->FStarted) return nullptr;
  if (blocks > 1 && packet->FLast) FLongPacketHint.store(packet->FStream.Size());
  IPC_TRACE("%s.Read PacketNumber:%d Size:%d", ClassName(), static_cast<int>(packet->FPacketNumber),
            static_cast<int>(packet->FStream.Size()));
  return packet;
}

void TIPCBase::DoOnPacketAvailable(const IPacketDataPtr& APacket) {
  IPC_TRACE("%s.DoOnPacketAvailable PacketNumber:%d Size:%d", ClassName(),
            static_cast<int>(APacket->PacketNumber()), static_cast<int>(APacket->Stream().Size()));
  Dispatch(*FHandler, APacket);
}

void TIPCBase::Dispatch(THandlerSlot& ASlot, const IPacketDataPtr& APacket) {
  // The handler is called on its own copy: what it holds stays with it until it returns, also
  // when the endpoint lets go of it meanwhile.
  TPacketAvailableEvent handler;
  TIPCBase* sender = nullptr;
  {
    std::lock_guard guard(ASlot.Lock);
    handler = ASlot.Handler;
    sender = ASlot.Sender;
  }
  if (handler && sender != nullptr) handler(sender, APacket);
}

void TIPCBase::LoopRead(TMemBuff* AMemBuff, platform::TNamedEvent& AReadSignal,
                        platform::TNamedEvent& AWriteSignal, std::uint32_t ATimeout,
                        const TPacketProc& Proc) {
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS))
    tolvik::LogMessage("LoopRead " + FullName());
  IPacketDataPtr packet = Read(AMemBuff, AReadSignal, AWriteSignal, ATimeout);
  if (packet != nullptr && packet->Last()) {
    if (Proc)
      Proc(packet);
    else
      DoOnPacketAvailable(packet);
  }
}

// --- TIPCServer ------------------------------------------------------------------------------

TIPCServer::TIPCServer(const std::string& AName, bool AUseGlobal, std::uint32_t ABlockCount)
    : TIPCBase(AName, ABlockCount) {
  FIsServer = true;
  FCreateServer = true;
  FTryGlobal = AUseGlobal;
  // Its existence tells clients that a server of this name is alive.
  bool served = false;
  if (!FListenSignal.Hold(ListenMarkerName(AName), &served))
    tolvik::LogError(Format("%s.Create the listen signal of %s could not be created. %s",
                            ClassName(), AName.c_str(), FListenSignal.ErrorText().c_str()));
  else if (served)
    RefuseServedName();
}

void TIPCBase::RefuseServedName() {
  // Another server reads this name: opening would zero its live ring, and closing would withdraw
  // its names.
  FListenSignal.Release();
  tolvik::LogError(
      Format("%s %s is already served by another server; not opened", ClassName(), FName.c_str()));
}

TIPCServer::~TIPCServer() {
  // The read thread calls back into this object; it must stop before the object shrinks to
  // its base.
  SetOnPacketAvailable(nullptr);
  SetOnCheckAlive(nullptr);
  try {
    Close();
  } catch (...) {
    tolvik::LogException("TIPCServer.Destroy");
  }
  FListenSignal.Release();
}

void TIPCServer::SetOnCheckAlive(TCheckAliveEvent handler) {
  std::lock_guard guard(FCheckAliveLock);
  FOnCheckAlive = std::move(handler);
}

void TIPCServer::DoCheckAlive() {
  TCheckAliveEvent handler;
  {
    std::lock_guard guard(FCheckAliveLock);
    handler = FOnCheckAlive;
  }
  if (handler) handler(this);
}

void TIPCServer::Terminate() {
  TIPCBase::Terminate();
  FReadSignal.Set();
  FWriteSignal.Set();
}

IPacketDataPtr TIPCServer::Read(std::uint32_t ATimeout) {
  TMemBuff* buff = FBlockBuffer.load();
  if (FTerminated.load() || buff == nullptr) return nullptr;
  return TIPCBase::Read(buff, FReadSignal, FWriteSignal, ATimeout);
}

void TIPCServer::LoopRead(const TPacketProc& Proc, std::uint32_t ATimeout) {
  TIPCBase::LoopRead(FBlockBuffer.load(), FReadSignal, FWriteSignal, ATimeout, Proc);
}

// --- TIPCClient ------------------------------------------------------------------------------

TIPCClient::TIPCClient(const std::string& AName, bool ATryGlobal, std::uint32_t ABlockCount)
    : TIPCBase(AName, ABlockCount), FCreationTime(platform::NowOleDate()) {
  FTryGlobal = ATryGlobal;
}

TIPCClient::~TIPCClient() {
  // Closed while still a client, so that its Terminate wakes a write waiting for room in the
  // ring; the base's destructor would only set the abort event.
  try {
    Close();
  } catch (...) {
    tolvik::LogException("TIPCClient.Destroy");
  }
}

void TIPCClient::Terminate() {
  TIPCBase::Terminate();
  FReadSignal.Set();
  FWriteSignal.Set();
}

bool TIPCClient::ServerIsListening() {
  if (FCreateServer) return true;
  const std::string marker = ListenMarkerName(FullName());
  std::shared_ptr<platform::TAliveProbe> probe;
  {
    // The full name changes when the activation falls back to the global namespace.
    std::lock_guard guard(FListenProbeLock);
    if (!FListenProbe || FListenProbe->Name() != marker)
      FListenProbe = std::make_shared<platform::TAliveProbe>(marker);
    probe = FListenProbe;
  }
  return probe->Exists();
}

std::uint32_t TIPCClient::Write(const void* ABuff, std::size_t AAmount, int ATimeout,
                                const IPacketData* ARefPacket) {
  if (!ServerIsListening() || FTerminated.load()) return 0;
  return TIPCBase::Write(FBlockBuffer.load(), FReadSignal, FWriteSignal, ABuff, AAmount, ATimeout,
                         ARefPacket);
}

// --- TIPCReadThread --------------------------------------------------------------------------

struct TIPCReadThread::TQueue {
  tolvik::TMyCriticalSection Lock;
  std::deque<IPacketDataPtr> Packets;
  std::atomic<int> ActiveItems{0};
  // The endpoint's handler, not the endpoint: an item still running when the endpoint stopped
  // waiting for it (HandlerWaitBound) must not return into an endpoint that has gone.
  std::shared_ptr<TIPCBase::THandlerSlot> Handler;
};

TIPCReadThread::TIPCReadThread(TIPCServer* AIPCBase) : FIPCBase(AIPCBase) {
  std::unique_ptr<tolvik::TLogger> scope;
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS | tolvik::LOG_TYPE_IPC_LIFETIME))
    scope = std::make_unique<tolvik::TLogger>(this, tolvik::DynamicType(this), "Create", 0);
  if (FIPCBase->ThreadPoolSize() > 0)
    FThreadPool = std::make_unique<TWorkerPool>(FIPCBase->ThreadPoolSize());
  Start();
}

TIPCReadThread::~TIPCReadThread() {
  std::unique_ptr<tolvik::TLogger> scope;
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS | tolvik::LOG_TYPE_IPC_LIFETIME))
    scope = std::make_unique<tolvik::TLogger>(this, tolvik::DynamicType(this), "Destroy", 0);
  Terminate();
  WaitFor();
}

void TIPCReadThread::Execute() {
  std::unique_ptr<tolvik::TLogger> scope;
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS))
    scope = std::make_unique<tolvik::TLogger>(this, tolvik::DynamicType(this), true);
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS))
    tolvik::LogMessage("Execute " + FIPCBase->FullName());
  FQueue = std::make_shared<TQueue>();
  FQueue->Lock.SetWaitTimeout(tolvik::DEFAULT_LOCK_TIMEOUT);
  FQueue->Handler = FIPCBase->FHandler;
  int exceptionCount = 0;
  const TIPCBase::TPacketProc deliver = [this](const IPacketDataPtr& packet) { Deliver(packet); };

  while (!Terminated() && !FIPCBase->Terminated()) {
    try {
      FIPCBase->LoopRead(deliver, 1000);
      exceptionCount = 0;
      if (!Terminated() && !FIPCBase->Terminated()) FIPCBase->DoCheckAlive();
    } catch (const tolvik::EAbort&) {
      // Already logged where it happened.
      if (++exceptionCount > 5) Terminate();
    } catch (...) {
      ++exceptionCount;
      tolvik::LogException(Format("TIPCReadThread.Execute ExceptionCount:%d", exceptionCount));
      if (exceptionCount > 5) Terminate();
    }
  }

  try {
    {
      tolvik::TLockGuard guard(FQueue->Lock, "IPC packet queue");
      FQueue->Packets.clear();
    }
  } catch (...) {
    tolvik::LogException("TIPCReadThread.Execute");
  }
  if (FThreadPool) ShutdownThreadPool();
  IPC_TRACE("%s", "FreeAndNil(FQueue) Before");
  FQueue.reset();
  IPC_TRACE("%s", "FreeAndNil(FQueue) After");
}

void TIPCReadThread::Deliver(const IPacketDataPtr& APacket) {
  if (!FThreadPool || Terminated()) {
    FIPCBase->DoOnPacketAvailable(APacket);
    return;
  }
  std::size_t length = 0;
  {
    tolvik::TLockGuard guard(FQueue->Lock, "IPC packet queue");
    FQueue->Packets.push_back(APacket);
    length = FQueue->Packets.size();
  }
  // Back-pressure: while the workers lag behind, stop taking blocks from the ring, so that the
  // writers wait (and eventually time out) instead of the queue growing without bound.
  while (FIPCBase->QueueSize() > 0 && length > static_cast<std::size_t>(FIPCBase->QueueSize()) &&
         !Terminated() && !FIPCBase->Terminated()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tolvik::TLockGuard guard(FQueue->Lock, "IPC packet queue");
    length = FQueue->Packets.size();
  }
  std::shared_ptr<TQueue> queue = FQueue;
  FThreadPool->Post([queue] {
    ++queue->ActiveItems;
    try {
      IPacketDataPtr packet;
      {
        tolvik::TLockGuard guard(queue->Lock, "IPC packet queue");
        if (!queue->Packets.empty()) {
          packet = std::move(queue->Packets.front());
          queue->Packets.pop_front();
        }
      }
      if (packet) TIPCBase::Dispatch(*queue->Handler, packet);
    } catch (...) {
      tolvik::LogException("TIPCReadThread.Execute QueueWork");
    }
    --queue->ActiveItems;
  });
}

void TIPCReadThread::ShutdownThreadPool() {
  IPC_TRACE("%s", "ShutdownThreadPool");
  FThreadPool->SetWorkerCount(0);
  const int bound = FIPCBase->HandlerWaitBound();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
  while (FQueue->ActiveItems.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (FQueue->ActiveItems.load() > 0)
    tolvik::LogWarning(Format("TIPCReadThread.ShutdownThreadPool %s: a packet handler is still "
                              "running after %d ms",
                              FIPCBase->FullName().c_str(), bound));
  FThreadPool.reset();
}

} // namespace ostrel
