// Channel managers and channels. A manager belongs to one caller of VirtualChannelInit: it holds
// the caller's source and session identifiers, owns the channels the caller opens, stamps and sends
// their packets and reports what happens through the caller's callbacks. Inbound packets of every
// transport enter through ReadCallback.
#pragma once

#include "channels/common.h"
#include "channels/deferred_release.h"
#include "platform/module.h"
#include "runtime/classes.h"
#include "solvanta/channels.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pylox {

class TChannelMgr;
struct TChannelTable;

// A named, bidirectional byte stream inside a manager. Reference counted: the manager's channel
// table holds a reference, and so does every operation that may wait (a read). An operation that
// does not wait finds the channel inside a read section instead, which keeps a channel that is
// closed meanwhile alive until the section ends.
class IChannel {
public:
  virtual ~IChannel() = default;
  virtual std::int32_t Read(void* buffer, std::int32_t bufferSize, std::int32_t timeout) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t bufferSize) = 0;
  // Takes the packet over: its payload may move into the channel's buffer.
  virtual void PushPacket(TFSChannelData&& packet) = 0;
  virtual std::int32_t OpenRemoteChannel() = 0;
  virtual std::int32_t CloseRemoteChannel() = 0;
  virtual std::int32_t GetHandle() const = 0;
  virtual std::string GetName() const = 0;
  virtual TChannelOpenEvent GetOpenEvent() const = 0;
  virtual bool IsLinked() const = 0;
};
using IChannelPtr = std::shared_ptr<IChannel>;

// What a manager needs of the connector that serves it. The connector registry provides the
// lookup; without one installed, managers send only through write procedures.
class IManagerConnector {
public:
  virtual ~IManagerConnector() = default;
  // May reconnect first.
  virtual bool GetActive() = 0;
  virtual std::int32_t Write(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) = 0;
};
using TConnectorLookup = std::shared_ptr<IManagerConnector> (*)(const TChannelMgr& mgr);
void SetConnectorLookup(TConnectorLookup lookup);

// The process-wide tunnel write procedure, used by managers without one of their own.
void SetTunnelWriteProc(TReadWriteCallback proc);
TReadWriteCallback TunnelWriteProc();

class TChannelMgr {
public:
  // Creates a manager and enters it in the handle table. A session data text that begins with
  // "{" and ends with "}" is applied; an error there is logged and the defaults stay.
  static std::shared_ptr<TChannelMgr> Create(const std::string& sourceId,
                                             const std::string& sessionData);
  ~TChannelMgr();
  TChannelMgr(const TChannelMgr&) = delete;
  TChannelMgr& operator=(const TChannelMgr&) = delete;

  // Resolves a handle from outside the library; null for 0 or a manager no longer alive. A counted
  // reference, for holders that may wait; a packet uses TManagerRef.
  static std::shared_ptr<TChannelMgr> Find(VC_HANDLE handle);
  // Takes the manager out of the handle table; it is destroyed once no operation that resolved it
  // (by Find or by TManagerRef) still runs. Open channels are neither closed nor announced to the
  // peer.
  void Destroy();

  VC_HANDLE Handle() const { return FHandle; }

  const std::string& SessionId() const { return FSessionId; }
  void SetSessionId(std::string value) { FSessionId = std::move(value); }
  const std::string& BrokerId() const { return FBrokerId; }
  void SetBrokerId(std::string value) { FBrokerId = std::move(value); }
  const std::string& NetworkId() const { return FNetworkId; }
  void SetNetworkId(std::string value) { FNetworkId = std::move(value); }
  const std::string& Url() const { return FUrl; }
  void SetUrl(std::string value) { FUrl = std::move(value); }
  const std::string& SourceId() const { return FSourceId; }
  void SetSourceId(std::string value) { FSourceId = std::move(value); }
  bool ClientMode() const { return FClientMode; }

  void SetChannelInitEvent(TChannelInitEvent value);
  // Switching client mode on finds the session data and hands the session id to the host.
  void SetClientMode(bool value);
  void SetWriteProc(TReadWriteCallback value);

  std::int32_t Open(const char16_t* name, TChannelOpenEvent openEvent);
  std::int32_t Open(const std::string& name, TChannelOpenEvent openEvent);
  std::int32_t Close(std::int32_t handle);
  std::int32_t Read(std::int32_t handle, std::int32_t timeout, void* buffer,
                    std::int32_t bufferSize);
  std::int32_t Write(std::int32_t handle, const void* buffer, std::int32_t bufferSize);
  void NotifyEvent(std::int32_t handle, std::int32_t event, const std::string& data);
  std::int32_t DoWriteProc(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen);

  // Session data discovery.
  void ParseSessionData(const std::string& text);
  void LoadSessionData();
  void SendSessionId();
  std::string GetParameter(std::int32_t cmd);

  // The connection to the other end went down: no channel stays linked through it (each linked
  // one is unlinked as a relay's unlink would do).
  void UnlinkChannels();
  // The connection is up: every open channel is announced again (command 1), so that a relay
  // that does not know it yet pairs it: a gateway connector that started anew, or a channel
  // opened while the connection was down, whose open packet went nowhere.
  void AnnounceChannels();

  // Hands an inbound packet to the channel of its name, under the manager lock: 0, or -3 when
  // there is none.
  std::int32_t Deliver(TFSChannelData&& packet);
  // The host of a tunnel says that the connection this manager served is gone (an event packet,
  // command 7, carrying VC_EVENT_DISCONNECTED): every linked channel is unlinked, then the
  // manager hears VC_EVENT_DISCONNECTED. Under the manager lock, as a delivery.
  std::int32_t DeliverConnectionLost();

  // Number of open channels (for diagnostics and tests).
  std::size_t ChannelCount();

private:
  friend class TChannel;
  TChannelMgr(const std::string& sourceId);
  // A counted reference to the channel of a handle, or null.
  IChannelPtr FindChannel(std::int32_t handle);
  // The open channels, in the order they were opened; the operation runs without the lock.
  std::vector<IChannelPtr> Channels();
  void RemoveChannel(std::int32_t handle);
  // Publishes a new channel table; the manager lock is held.
  void SetChannels(std::shared_ptr<const TChannelTable> table);
  // The current channel table, for a caller inside a read section (null: no channels).
  const TChannelTable* ChannelView() const { return FChannelView.load(); }

  VC_HANDLE FHandle = 0; // set before the manager enters the handle table, never changed
  // The open channels by handle and by name: an immutable table, replaced as a whole under the
  // manager lock. FChannels owns the current one; readers inside a read section use the view
  // without the lock, and a replaced table (with the channels only it still holds) is released
  // once their sections have ended.
  std::shared_ptr<const TChannelTable> FChannels;
  std::atomic<const TChannelTable*> FChannelView{nullptr};
  std::string FSourceId;
  bool FClientMode = false;
  std::atomic<TReadWriteCallback> FWriteProc{nullptr};
  TExtChannelCommandProc FDLLExtChannelCmd = nullptr;
  std::atomic<TChannelInitEvent> FChannelInitEvent{nullptr};
  std::string FSessionId = "0";
  std::string FBrokerId;
  std::string FNetworkId;
  std::string FUrl;
  platform::TModuleHandle FTSLinkHandle = nullptr;
  tolvik::TMyCriticalSection FLock; // guards the changes of the channel table
};

// A manager resolved for one operation of this thread, without a lock or a counted reference: it
// stays alive until the reference ends, even when another thread finishes it meanwhile. Must not
// be held across a wait of unbounded length (see TReadSection).
class TManagerRef {
public:
  explicit TManagerRef(VC_HANDLE handle);
  TManagerRef(const TManagerRef&) = delete;
  TManagerRef& operator=(const TManagerRef&) = delete;

  explicit operator bool() const { return FMgr != nullptr; }
  TChannelMgr& operator*() const { return *FMgr; }
  TChannelMgr* operator->() const { return FMgr; }

private:
  TReadSection FSection;
  TChannelMgr* FMgr;
};

class TChannel final : public IChannel {
public:
  TChannel(TChannelMgr& mgr, std::string name, TChannelOpenEvent openEvent);

  std::int32_t Read(void* buffer, std::int32_t bufferSize, std::int32_t timeout) override;
  std::int32_t Write(const void* buffer, std::int32_t bufferSize) override;
  void PushPacket(TFSChannelData&& packet) override;
  std::int32_t OpenRemoteChannel() override;
  std::int32_t CloseRemoteChannel() override;
  std::int32_t GetHandle() const override { return FHandle; }
  std::string GetName() const override { return FName; }
  TChannelOpenEvent GetOpenEvent() const override { return FChannelOpenEvent; }
  bool IsLinked() const override { return Active(); }

  bool Active() const { return FActive.load(std::memory_order_acquire); }

private:
  // Stamps and sends a packet; its payload is packet.Data, or `size` bytes at `payload`.
  std::int32_t WriteHeader(TFSChannelData& packet, const void* payload = nullptr,
                           std::size_t size = 0);
  // Hands bytes taken from the receive buffer to the data callback.
  void DeliverData(std::int32_t event, const std::vector<std::uint8_t>& data);
  void SetRemoteStatus();
  void ClearBuffer();
  std::int32_t SendCommand(std::uint32_t cmd);

  TChannelMgr* FChannelMgr; // the owner; not a counted reference
  std::int32_t FHandle;
  std::string FName;
  TChannelOpenEvent FChannelOpenEvent;
  std::atomic<bool> FActive{false};
  // Receive buffer and data-ready signal, changed together under the buffer lock. The signal is
  // also read without the lock by a delivery (which holds the manager lock), see PushPacket.
  std::mutex FBufferLock;
  std::condition_variable FBufferChanged;
  std::vector<std::uint8_t> FStream;
  std::atomic<bool> FEvent{false};
  std::uint32_t FPacketNumber = 0; // guarded by the send lock
  tolvik::TMyCriticalSection FSendLock;
  // Guarded by FSendLock: the encoded packet being sent, kept for the next one.
  std::vector<std::uint8_t> FSendBuffer;
  bool FSendBufferBusy = false;
};

// The library's single inbound entry: one encoded packet for the manager named by mgr.
std::int32_t SOLVANTA_STDCALL ReadCallback(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen);

// The next channel handle of the process (for tests of the counter's wrap).
void SetNextChannelHandleForTesting(std::uint32_t next);

} // namespace pylox
