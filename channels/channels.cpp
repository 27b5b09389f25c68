#include "channels/channels.h"

#include "runtime/log.h"
#include "runtime/unicode.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace pylox {

using tolvik::LogMessage;
using tolvik::LogMessageFmt;
using tolvik::LogScope;
using tolvik::TLockGuard;

namespace {

// The largest send buffer a channel keeps between packets.
constexpr std::size_t kKeptSendBuffer = 1 << 20;

std::atomic<TConnectorLookup> GConnectorLookup{nullptr};
std::atomic<TReadWriteCallback> GTunnelWriteProc{nullptr};

// Channel handles: one process-wide counter; the incremented value is the new handle.
std::atomic<std::uint32_t> GChannelHandleCounter{0};

// Manager handles: non-zero 32-bit values from a counter, unique among live managers and not
// reused until the counter wraps, so a stale handle does not reach a newer manager.
//
// Packets read the table without a lock: slot (handle mod 65536) holds the live manager whose
// handle has those low bits, and a reader compares that manager's own handle with the one it
// looks for. Slots come in chunks of 256, made when the counter first reaches them, so a process
// that makes few managers keeps a small table. Creating and destroying a manager changes the
// slots, and the owners' map beside them, under the table's lock; a counter value whose slot is
// taken by a live manager is skipped, which bounds the live managers to the 65536 slots.
// A manager leaves its slot before it is released; a reader inside a read section that found it
// just before keeps it alive (see deferred_release.h).
// Never destroyed: a process may end without unloading the library while its threads still
// deliver packets.
constexpr std::uint32_t kSlotCount = 1u << 16;
constexpr std::uint32_t kChunkSlots = 1u << 8;
struct TManagerChunk {
  std::atomic<TChannelMgr*> Slots[kChunkSlots]{};
};
std::atomic<TManagerChunk*> GManagerChunks[kSlotCount / kChunkSlots];

std::mutex GManagersLock;
// The table's share of each live manager, by handle.
std::unordered_map<VC_HANDLE, std::shared_ptr<TChannelMgr>>& Owners() {
  static auto* value = new std::unordered_map<VC_HANDLE, std::shared_ptr<TChannelMgr>>();
  return *value;
}
VC_HANDLE GLastManagerHandle = 0;

// The slot of a handle, its chunk made if need be; the table's lock is held.
std::atomic<TChannelMgr*>& SlotFor(VC_HANDLE handle) {
  const std::uint32_t index = handle % kSlotCount;
  std::atomic<TManagerChunk*>& chunk = GManagerChunks[index / kChunkSlots];
  if (chunk.load() == nullptr) chunk.store(new TManagerChunk());
  return chunk.load()->Slots[index % kChunkSlots];
}

// The live manager of a handle; the caller is inside a read section.
TChannelMgr* LookUpManager(VC_HANDLE handle) {
  if (handle == 0) return nullptr;
  const std::uint32_t index = handle % kSlotCount;
  TManagerChunk* chunk = GManagerChunks[index / kChunkSlots].load();
  if (chunk == nullptr) return nullptr;
  TChannelMgr* mgr = chunk->Slots[index % kChunkSlots].load();
  return mgr != nullptr && mgr->Handle() == handle ? mgr : nullptr;
}

// The next counter value that is not 0 and whose slot is free; the table's lock is held.
VC_HANDLE NextManagerHandle() {
  if (Owners().size() >= kSlotCount) {
    throw tolvik::Exception(
        tolvik::Format("Too many channel managers (%u alive)", static_cast<unsigned>(kSlotCount)));
  }
  VC_HANDLE handle = GLastManagerHandle;
  do {
    ++handle;
  } while (handle == 0 || SlotFor(handle).load() != nullptr);
  GLastManagerHandle = handle;
  return handle;
}

constexpr const char* kManagerLock = "channel manager lock";

} // namespace

void SetConnectorLookup(TConnectorLookup lookup) {
  GConnectorLookup.store(lookup);
}
void SetTunnelWriteProc(TReadWriteCallback proc) {
  GTunnelWriteProc.store(proc);
}
TReadWriteCallback TunnelWriteProc() {
  return GTunnelWriteProc.load();
}

void SetNextChannelHandleForTesting(std::uint32_t next) {
  GChannelHandleCounter.store(next - 1);
}

// --- channel table -----------------------------------------------------------------------

// The open channels of a manager, sorted by handle (the order they were opened in, short of a
// wrapped counter) with an index sorted by name. Never changed once published.
struct TChannelTable {
  struct TEntry {
    std::int32_t Handle;
    std::string Name;
    IChannelPtr Channel;
  };
  std::vector<TEntry> Entries;
  std::vector<std::uint32_t> ByName; // indexes into Entries

  const TEntry* Entry(std::int32_t handle) const {
    auto it = std::lower_bound(Entries.begin(), Entries.end(), handle,
                               [](const TEntry& e, std::int32_t h) { return e.Handle < h; });
    return it != Entries.end() && it->Handle == handle ? &*it : nullptr;
  }
  IChannel* Find(std::int32_t handle) const {
    const TEntry* entry = Entry(handle);
    return entry != nullptr ? entry->Channel.get() : nullptr;
  }
  IChannel* Find(std::string_view name) const {
    auto it = std::lower_bound(ByName.begin(), ByName.end(), name,
                               [this](std::uint32_t i, std::string_view n) {
                                 return std::string_view(Entries[i].Name) < n;
                               });
    return it != ByName.end() && Entries[*it].Name == name ? Entries[*it].Channel.get() : nullptr;
  }

  // A table with the entries kept by `keep`, plus `added` when given.
  template <typename Keep>
  static std::shared_ptr<const TChannelTable> Make(const TChannelTable* from, Keep keep,
                                                   const IChannelPtr& added) {
    auto table = std::make_shared<TChannelTable>();
    if (from != nullptr) {
      for (const TEntry& e : from->Entries) {
        if (keep(e)) table->Entries.push_back(e);
      }
    }
    if (added) table->Entries.push_back(TEntry{added->GetHandle(), added->GetName(), added});
    std::sort(table->Entries.begin(), table->Entries.end(),
              [](const TEntry& a, const TEntry& b) { return a.Handle < b.Handle; });
    for (std::uint32_t i = 0; i < table->Entries.size(); ++i)
      table->ByName.push_back(i);
    std::sort(table->ByName.begin(), table->ByName.end(), [&](std::uint32_t a, std::uint32_t b) {
      return table->Entries[a].Name < table->Entries[b].Name;
    });
    return table;
  }
};

// --- TChannelMgr -----------------------------------------------------------------------------

TChannelMgr::TChannelMgr(const std::string& sourceId) : FSourceId(sourceId) {}

std::shared_ptr<TChannelMgr> TChannelMgr::Create(const std::string& sourceId,
                                                 const std::string& sessionData) {
  std::shared_ptr<TChannelMgr> mgr(new TChannelMgr(sourceId));
  // Exact characters, no trimming: only a text that is an object from its first to its last
  // character is taken as session data.
  if (!sessionData.empty() && sessionData.front() == '{' && sessionData.back() == '}') {
    try {
      mgr->ParseSessionData(sessionData);
    } catch (...) {
      tolvik::LogException("SessionData");
    }
  }
  std::lock_guard lock(GManagersLock);
  mgr->FHandle = NextManagerHandle();
  Owners().emplace(mgr->FHandle, mgr);
  SlotFor(mgr->FHandle).store(mgr.get()); // published with its handle set
  return mgr;
}

TChannelMgr::~TChannelMgr() {
  if (FTSLinkHandle != nullptr) platform::FreeModule(FTSLinkHandle);
}

std::shared_ptr<TChannelMgr> TChannelMgr::Find(VC_HANDLE handle) {
  if (handle == 0) return nullptr;
  std::lock_guard lock(GManagersLock);
  auto it = Owners().find(handle);
  return it == Owners().end() ? nullptr : it->second;
}

TManagerRef::TManagerRef(VC_HANDLE handle) : FMgr(LookUpManager(handle)) {}

void TChannelMgr::Destroy() {
  // The manager stays alive to the end of this call: the table's reference is handed to
  // ReleaseLater before the wait for the manager lock below, which may fail.
  TReadSection section;
  std::shared_ptr<TChannelMgr> self;
  {
    std::lock_guard lock(GManagersLock);
    auto it = Owners().find(FHandle);
    if (it == Owners().end()) return;
    self = std::move(it->second);
    Owners().erase(it);
    SlotFor(FHandle).store(nullptr);
  }
  ReleaseLater(std::move(self));
  // The channels go now for every later lookup; the objects once no section can use them.
  std::shared_ptr<const TChannelTable> channels;
  {
    TLockGuard lock(FLock, kManagerLock);
    channels = std::move(FChannels);
    FChannelView.store(nullptr);
  }
  ReleaseLater(std::move(channels));
}

void TChannelMgr::SetChannelInitEvent(TChannelInitEvent value) {
  FChannelInitEvent.store(value);
  NotifyEvent(0, VC_EVENT_INITIALIZED, {});
}

void TChannelMgr::SetClientMode(bool value) {
  if (value == FClientMode) return;
  FClientMode = value;
  if (value) {
    LoadSessionData();
    SendSessionId();
  }
}

void TChannelMgr::SetWriteProc(TReadWriteCallback value) {
  FWriteProc.store(value);
}

std::int32_t TChannelMgr::Open(const char16_t* name, TChannelOpenEvent openEvent) {
  return Open(tolvik::Utf16ToUtf8(name), openEvent);
}

std::int32_t TChannelMgr::Open(const std::string& name, TChannelOpenEvent openEvent) {
  auto scope = LogScope(this, "Open");
  IChannelPtr channel;
  {
    TLockGuard lock(FLock, kManagerLock);
    if (FChannels && FChannels->Find(std::string_view(name)) != nullptr)
      return VC_RESULT_DUPLICATE_NAME;
    channel = std::make_shared<TChannel>(*this, name, openEvent);
    SetChannels(TChannelTable::Make(
        FChannels.get(), [](const TChannelTable::TEntry&) { return true; }, channel));
  }
  NotifyEvent(channel->GetHandle(), VC_EVENT_OPENED, {});
  std::int32_t result = channel->OpenRemoteChannel();
  if (result < 0) {
    // Only a handle counter wrapped past the positive range gives this.
    RemoveChannel(channel->GetHandle());
  }
  return result;
}

std::int32_t TChannelMgr::Close(std::int32_t handle) {
  auto scope = LogScope(this, "Close");
  TLockGuard lock(FLock, kManagerLock);
  IChannelPtr channel = FindChannel(handle);
  if (!channel) return VC_RESULT_NO_CHANNEL;
  channel->CloseRemoteChannel();
  RemoveChannel(handle);
  NotifyEvent(handle, VC_EVENT_CLOSED, {});
  return VC_RESULT_OK;
}

IChannelPtr TChannelMgr::FindChannel(std::int32_t handle) {
  TReadSection section;
  const TChannelTable* table = ChannelView();
  const TChannelTable::TEntry* entry = table != nullptr ? table->Entry(handle) : nullptr;
  return entry != nullptr ? entry->Channel : nullptr;
}

void TChannelMgr::SetChannels(std::shared_ptr<const TChannelTable> table) {
  FChannelView.store(table.get());
  std::swap(FChannels, table);
  // Readers that found the old table may still be using it (and a channel only it holds).
  ReleaseLater(std::move(table));
}

void TChannelMgr::RemoveChannel(std::int32_t handle) {
  TLockGuard lock(FLock, kManagerLock);
  if (!FChannels || FChannels->Find(handle) == nullptr) return;
  SetChannels(TChannelTable::Make(
      FChannels.get(), [handle](const TChannelTable::TEntry& e) { return e.Handle != handle; },
      nullptr));
}

std::size_t TChannelMgr::ChannelCount() {
  TReadSection section;
  const TChannelTable* table = ChannelView();
  return table == nullptr ? 0 : table->Entries.size();
}

std::int32_t TChannelMgr::Read(std::int32_t handle, std::int32_t timeout, void* buffer,
                               std::int32_t bufferSize) {
  auto scope = LogScope(this, "Read");
  // A counted reference: the read may wait, and a read section must not.
  IChannelPtr channel = FindChannel(handle);
  if (!channel) return VC_RESULT_NO_CHANNEL;
  return channel->Read(buffer, bufferSize, timeout);
}

std::int32_t TChannelMgr::Write(std::int32_t handle, const void* buffer, std::int32_t bufferSize) {
  auto scope = LogScope(this, "Write");
  // The section keeps the channel alive while it sends, even when another thread closes it.
  TReadSection section;
  const TChannelTable* table = ChannelView();
  IChannel* channel = table == nullptr ? nullptr : table->Find(handle);
  if (channel == nullptr) return VC_RESULT_NO_CHANNEL;
  return channel->Write(buffer, bufferSize);
}

void TChannelMgr::NotifyEvent(std::int32_t handle, std::int32_t event, const std::string& data) {
  auto scope = LogScope(this, "NotifyEvent");
  TChannelInitEvent callback = FChannelInitEvent.load();
  if (callback == nullptr) return;
  LogMessageFmt("NotifyEvent ChannelMgr:$%.8x Handle:%d Event:%d", FHandle, handle, event);
  // Text passes in the system's narrow encoding, without a terminating zero.
  callback(FHandle, handle, event, data.empty() ? nullptr : data.data(),
           static_cast<std::int32_t>(data.size()));
}

std::int32_t TChannelMgr::DoWriteProc(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) {
  auto scope = LogScope(this, "DoWriteProc");
  std::int32_t result = VC_RESULT_OK;
  if (TReadWriteCallback own = FWriteProc.load()) {
    result = own(mgr, buffer, bufLen);
  } else if (TReadWriteCallback tunnel = GTunnelWriteProc.load()) {
    result = tunnel(mgr, buffer, bufLen);
  }
  if (TConnectorLookup lookup = GConnectorLookup.load()) {
    std::shared_ptr<IManagerConnector> connector = lookup(*this);
    if (connector && connector->GetActive()) result = connector->Write(mgr, buffer, bufLen);
  }
  return result;
}

void TChannelMgr::UnlinkChannels() {
  auto scope = LogScope(this, "UnlinkChannels");
  for (const IChannelPtr& channel : Channels()) {
    if (!channel->IsLinked()) continue;
    TFSChannelData unlink;
    unlink.Name = channel->GetName();
    unlink.MgrHandle = FHandle;
    unlink.SourceId = FSourceId;
    unlink.Cmd = VC_CMD_UNLINK;
    channel->PushPacket(std::move(unlink));
  }
}

void TChannelMgr::AnnounceChannels() {
  auto scope = LogScope(this, "AnnounceChannels");
  for (const IChannelPtr& channel : Channels())
    channel->OpenRemoteChannel();
}

std::vector<IChannelPtr> TChannelMgr::Channels() {
  TReadSection section;
  std::vector<IChannelPtr> channels;
  if (const TChannelTable* table = ChannelView()) {
    channels.reserve(table->Entries.size());
    for (const TChannelTable::TEntry& e : table->Entries)
      channels.push_back(e.Channel);
  }
  return channels;
}

std::int32_t TChannelMgr::Deliver(TFSChannelData&& packet) {
  // The section keeps the channel alive through PushPacket even when the packet, or a callback it
  // runs, closes the channel or finishes the manager.
  TReadSection section;
  TLockGuard lock(FLock, kManagerLock);
  IChannel* channel = FChannels ? FChannels->Find(std::string_view(packet.Name)) : nullptr;
  if (channel == nullptr) return VC_RESULT_NO_CHANNEL;
  channel->PushPacket(std::move(packet));
  return VC_RESULT_OK;
}

std::int32_t TChannelMgr::DeliverConnectionLost() {
  auto scope = LogScope(this, "DeliverConnectionLost");
  TReadSection section;
  TLockGuard lock(FLock, kManagerLock);
  UnlinkChannels();
  NotifyEvent(0, VC_EVENT_DISCONNECTED, {});
  return VC_RESULT_OK;
}

// --- TChannel --------------------------------------------------------------------------------

TChannel::TChannel(TChannelMgr& mgr, std::string name, TChannelOpenEvent openEvent)
    : FChannelMgr(&mgr), FHandle(static_cast<std::int32_t>(GChannelHandleCounter.fetch_add(1) + 1)),
      FName(std::move(name)), FChannelOpenEvent(openEvent) {}

std::int32_t TChannel::Read(void* buffer, std::int32_t bufferSize, std::int32_t timeout) {
  if (!Active()) return VC_RESULT_NOT_LINKED;
  if (bufferSize < 0 || (buffer == nullptr && bufferSize > 0)) return VC_RESULT_BAD_PACKET;
  std::unique_lock lock(FBufferLock);
  // The time-out is an unsigned wait time: -1 waits without limit, 0 only polls.
  const auto waitMs = static_cast<std::uint32_t>(timeout);
  if (waitMs == tolvik::INFINITE_TIMEOUT) {
    FBufferChanged.wait(lock, [this] { return FEvent.load(std::memory_order_relaxed); });
  } else if (!FBufferChanged.wait_for(lock, std::chrono::milliseconds(waitMs),
                                      [this] { return FEvent.load(std::memory_order_relaxed); })) {
    return VC_RESULT_TIMEOUT;
  }
  // Bytes beyond the caller's buffer are discarded with the rest: a read takes everything.
  const std::size_t count = std::min(static_cast<std::size_t>(bufferSize), FStream.size());
  if (count > 0) std::memcpy(buffer, FStream.data(), count);
  FStream.clear();
  FEvent.store(false, std::memory_order_relaxed);
  return static_cast<std::int32_t>(count);
}

std::int32_t TChannel::Write(const void* buffer, std::int32_t bufferSize) {
  if (!Active()) return VC_RESULT_NOT_LINKED;
  if (bufferSize < 0 || (buffer == nullptr && bufferSize > 0)) return VC_RESULT_BAD_PACKET;
  // The encoded packet's size travels as a signed 32-bit count.
  if (bufferSize > VC_MAX_WRITE) return VC_RESULT_BAD_PACKET;
  TFSChannelData packet;
  packet.Cmd = VC_CMD_DATA;
  // The caller's bytes are copied once, straight into the encoded packet.
  return WriteHeader(packet, buffer, static_cast<std::size_t>(bufferSize));
}

std::int32_t TChannel::SendCommand(std::uint32_t cmd) {
  TFSChannelData packet;
  packet.Cmd = cmd;
  return WriteHeader(packet);
}

std::int32_t TChannel::OpenRemoteChannel() {
  SendCommand(VC_CMD_OPEN);
  return FHandle;
}

std::int32_t TChannel::CloseRemoteChannel() {
  SendCommand(VC_CMD_CLOSE);
  return FHandle;
}

std::int32_t TChannel::WriteHeader(TFSChannelData& packet, const void* payload, std::size_t size) {
  auto scope = LogScope(this, "WriteHeader");
  TLockGuard lock(FSendLock, "channel send lock");
  ++FPacketNumber; // 32 bits wide: wraps to 0
  TChannelMgr& mgr = *FChannelMgr;
  packet.SessionId = mgr.FSessionId;
  packet.SourceId = mgr.FSourceId;
  packet.Name = FName;
  packet.MgrHandle = mgr.FHandle;
  packet.PacketNumber = FPacketNumber;
  packet.Origin = mgr.FClientMode ? oriClient : oriServer;
  if (payload == nullptr) {
    payload = packet.Data.data();
    size = packet.Data.size();
  }
  // The packet is encoded into a buffer the channel keeps between sends (allocating and freeing
  // tens of kilobytes per packet makes the heap give memory back and take it again, which costs
  // a TLB shoot-down on every core running the process). A send of this channel further up this
  // thread (a callback writing back) still owns the buffer; this one then uses its own.
  std::vector<std::uint8_t> own;
  const bool reuse = !FSendBufferBusy;
  std::vector<std::uint8_t>& encoded = reuse ? FSendBuffer : own;
  encoded.clear();
  EncodePacketTo(packet, payload, size, encoded);
  struct TRelease {
    TChannel& Channel;
    bool Reused;
    ~TRelease() {
      if (!Reused) return;
      Channel.FSendBufferBusy = false;
      // A rare very large packet does not pin its size for the life of the channel.
      if (Channel.FSendBuffer.capacity() > kKeptSendBuffer)
        std::vector<std::uint8_t>().swap(Channel.FSendBuffer);
    }
  } release{*this, reuse};
  if (reuse) FSendBufferBusy = true;
  if (tolvik::LoggingEnabled()) {
    LogMessageFmt("Name:%s Mgr:$%.8x Origin:%d Cmd:%d", packet.Name.c_str(), packet.MgrHandle,
                  static_cast<int>(packet.Origin), static_cast<int>(packet.Cmd));
    tolvik::LogMemory("Data:", payload, size);
  }
  return mgr.DoWriteProc(mgr.FHandle, encoded.data(), static_cast<std::int32_t>(encoded.size()));
}

void TChannel::ClearBuffer() {
  // The data-ready signal never outlives the data: a reader woken by it must find bytes.
  std::lock_guard lock(FBufferLock);
  FStream.clear();
  FEvent.store(false, std::memory_order_relaxed);
}

void TChannel::PushPacket(TFSChannelData&& packet) {
  auto scope = LogScope(this, "PushPacket");
  if (tolvik::LoggingEnabled()) { // per packet: while logging is off, only this test
    LogMessageFmt("Packet Nbr:%.5d CH:%s MGR:$%.8x CMD:%d", static_cast<int>(packet.PacketNumber),
                  packet.Name.c_str(), packet.MgrHandle, static_cast<int>(packet.Cmd));
  }
  TChannelMgr& mgr = *FChannelMgr;
  switch (packet.Cmd) {
  case VC_CMD_CLOSE:
    ClearBuffer();
    FActive.store(false, std::memory_order_release);
    mgr.RemoveChannel(FHandle);
    mgr.NotifyEvent(FHandle, VC_EVENT_CLOSED, {});
    break;
  case VC_CMD_LINK:
    ClearBuffer();
    FActive.store(true, std::memory_order_release);
    mgr.NotifyEvent(FHandle, VC_EVENT_LINKED, {});
    break;
  case VC_CMD_UNLINK:
    ClearBuffer();
    FActive.store(false, std::memory_order_release);
    mgr.NotifyEvent(FHandle, VC_EVENT_UNLINKED, {});
    break;
  case VC_CMD_INSTANCE:
    mgr.NotifyEvent(FHandle, VC_EVENT_INSTANCE_REQUESTED, packet.Name);
    break;
  case VC_CMD_DATA: {
    // A channel with a data callback hands every payload on as it arrives, so its buffer is
    // always empty here. Unless the signal is set (by an empty payload), appending, signalling
    // and taking everything again would leave buffer and signal as they are: the payload goes to
    // the callback without the buffer lock. Only a delivery sets the signal, and deliveries hold
    // the manager lock, so it cannot be set meanwhile.
    if (FChannelOpenEvent != nullptr && !packet.Data.empty() &&
        !FEvent.load(std::memory_order_relaxed)) {
      DeliverData(VC_EVENT_DATA, packet.Data);
      break;
    }
    // Append and signal, and for a channel with a data callback take everything again, as one
    // step under the buffer lock.
    std::vector<std::uint8_t> taken;
    {
      std::lock_guard lock(FBufferLock);
      if (FStream.empty()) {
        FStream.swap(packet.Data); // the decoded payload becomes the buffer: no second copy
      } else {
        FStream.insert(FStream.end(), packet.Data.begin(), packet.Data.end());
      }
      FEvent.store(true, std::memory_order_relaxed);
      if (FChannelOpenEvent != nullptr && !FStream.empty()) {
        taken.swap(FStream);
        FEvent.store(false, std::memory_order_relaxed);
      }
    }
    if (taken.empty()) {
      FBufferChanged.notify_all(); // the data waits for Read
    } else {
      DeliverData(VC_EVENT_DATA, taken);
    }
    break;
  }
  case VC_CMD_STATUS:
    SetRemoteStatus();
    break;
  default:
    break;
  }
}

void TChannel::DeliverData(std::int32_t event, const std::vector<std::uint8_t>& data) {
  const auto len = static_cast<std::int32_t>(data.size());
  FChannelOpenEvent(FChannelMgr->FHandle, FHandle, event, data.data(), len, len, 3);
}

void TChannel::SetRemoteStatus() {
  TFSChannelData packet;
  packet.Cmd = VC_CMD_STATUS;
  packet.Data.push_back(Active() ? 6 : 5);
  WriteHeader(packet);
}

// --- inbound ---------------------------------------------------------------------------------

std::int32_t SOLVANTA_STDCALL ReadCallback(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) {
  try {
    auto scope = tolvik::LogNamedScope("Pylox.Channels", "ReadCallback");
    const bool logging = tolvik::LoggingEnabled(); // per packet: while off, only this test
    if (logging) LogMessageFmt("MgrHandle:%u $%.8x", mgr, mgr);
    if (bufLen < 0 || (buffer == nullptr && bufLen > 0)) {
      throw tolvik::Exception(tolvik::Format("Invalid packet buffer (length %d)", bufLen));
    }
    TFSChannelData packet = DecodePacket(buffer, static_cast<std::size_t>(bufLen));
    if (logging) {
      LogMessageFmt("SourceId:%s Name:%s MgrHandle:%u $%.8x Cmd:%u", packet.SourceId.c_str(),
                    packet.Name.c_str(), packet.MgrHandle, packet.MgrHandle, packet.Cmd);
    }
    TManagerRef target(mgr);
    if (!target) {
      LogMessage("Invalid MgrHandle");
      return VC_RESULT_NO_CHANNEL;
    }
    if (packet.SourceId != target->SourceId()) {
      LogMessage("SourceId mismatch");
      return VC_RESULT_NO_CHANNEL;
    }
    // A tunnel host's word that the manager's connection closed; it names the manager, not a
    // channel. Relays never send command 7 towards a manager, and the host drops one that comes
    // from its peers.
    if (packet.Cmd == VC_CMD_EVENT && packet.Data.size() == 1 &&
        packet.Data[0] == VC_EVENT_DISCONNECTED) {
      return target->DeliverConnectionLost();
    }
    return target->Deliver(std::move(packet));
  } catch (...) {
    tolvik::LogException("ReadCallback");
    return VC_RESULT_BAD_PACKET;
  }
}

} // namespace pylox
