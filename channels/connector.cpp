#include "channels/connector.h"

#include "runtime/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace pylox {

using tolvik::LogMessage;
using tolvik::LogMessageFmt;

TChannelsConnector::~TChannelsConnector() {
  // A connector is never called by the check thread once destroyed.
  if (!FAutoReconnect) return;
  try {
    if (TConectorsCheckThread* thread = ExistingCheckThread()) thread->UnregisterConnector(this);
  } catch (...) {
    tolvik::LogException("TChannelsConnector.Destroy");
  }
}

void TChannelsConnector::Start() {
  FStarted.store(true);
  // Now that the owner holds it, the check thread can hold it by shared ownership.
  if (FAutoReconnect) ConnectorsCheckThread().RegisterConnector(this);
}

void TChannelsConnector::SetAutoReconnect(bool value) {
  if (value) {
    ConnectorsCheckThread().RegisterConnector(this);
  } else if (TConectorsCheckThread* thread = ExistingCheckThread()) {
    // Switching it off never starts a check thread just to leave its list.
    thread->UnregisterConnector(this);
  }
  FAutoReconnect = value;
}

void TChannelsConnector::NotifyChannelEvent(VC_HANDLE mgr, const std::string& channelName,
                                            std::int32_t event) {
  auto scope = tolvik::LogScope(this, "NotifyChannelEvent");
  if (FOrigin == oriClient) {
    LogMessage("Ignored: Client Channel");
    return;
  }
  LogMessageFmt("Mgr:$%.8x Name:%s Event:%d", mgr, channelName.c_str(), event);
  TFSChannelData packet;
  packet.SessionId = FSessionId;
  packet.SourceId = FSourceId;
  packet.Name = channelName;
  packet.MgrHandle = mgr;
  packet.PacketNumber = 0;
  packet.Origin = FOrigin;
  packet.Cmd = VC_CMD_EVENT;
  packet.Data.push_back(static_cast<std::uint8_t>(event & 0xFF));
  std::vector<std::uint8_t> bytes = EncodePacket(packet);
  Write(mgr, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void TChannelsConnector::SendInternalCmd() {
  auto scope = tolvik::LogScope(this, "SendInternalCmd");
  std::vector<std::uint8_t> bytes = InternalCmdPacket();
  Write(0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

std::vector<std::uint8_t> TChannelsConnector::InternalCmdPacket() const {
  const bool keep = FOrigin == oriServer ? FKeepServerChannels : FKeepClientChannels;
  // The session id is written as a JSON string value, quotes and control characters escaped.
  const std::string text = "{\"sessionId\":" + nlohmann::json(FSessionId).dump() +
                           ",\"keepChannels\":" + (keep ? "true" : "false") + "}";
  TFSChannelData packet;
  packet.SessionId = FSessionId;
  packet.SourceId = FSourceId;
  packet.MgrHandle = 0;
  packet.PacketNumber = 0;
  packet.Origin = FOrigin;
  packet.Cmd = VC_CMD_INTERNAL;
  packet.Data.assign(text.begin(), text.end());
  return EncodePacket(packet);
}

void TChannelsConnector::DoConnectionOpen(const std::string& connId) {
  if (FOnConnectionOpen) FOnConnectionOpen(this, connId);
}

void TChannelsConnector::DoConnectionClosed(const std::string& connId) {
  if (FOnConnectionClosed) FOnConnectionClosed(this, connId);
}

void TChannelsConnector::DoDataAvailable(const std::string& sourceId, const std::string& name,
                                         VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) {
  if (FOnDataAvailable) FOnDataAvailable(this, sourceId, name, mgr, buffer, bufLen);
}

// --- check thread ----------------------------------------------------------------------------

TConectorsCheckThread::TConectorsCheckThread(std::uint32_t periodMs) : FPeriodMs(periodMs) {}

TConectorsCheckThread::~TConectorsCheckThread() {
  Stop();
  WaitFor();
}

void TConectorsCheckThread::Stop() {
  {
    std::lock_guard lock(FStopLock);
    FStopped = true;
  }
  FStopEvent.notify_all();
  Terminate();
}

void TConectorsCheckThread::RegisterConnector(TChannelsConnector* connector) {
  tolvik::TLockGuard lock(FListLock, "connector check list lock");
  std::weak_ptr<TChannelsConnector> owned = connector->weak_from_this();
  const bool shared = !owned.expired();
  for (auto& entry : FConnectors) {
    if (entry.Connector == connector) {
      entry.Owned = std::move(owned);
      entry.Shared = shared;
      return;
    }
  }
  FConnectors.push_back({connector, std::move(owned), shared});
}

void TConectorsCheckThread::UnregisterConnector(TChannelsConnector* connector) {
  tolvik::TLockGuard lock(FListLock, "connector check list lock");
  std::erase_if(FConnectors, [&](const TEntry& entry) { return entry.Connector == connector; });
}

void TConectorsCheckThread::Execute() {
  auto scope = tolvik::LogThreadScope(this);
  while (!Terminated()) {
    {
      std::unique_lock lock(FStopLock);
      if (FStopEvent.wait_for(lock, std::chrono::milliseconds(FPeriodMs),
                              [this] { return FStopped; })) {
        return;
      }
    }
    try {
      std::vector<TEntry> entries;
      {
        tolvik::TLockGuard lock(FListLock, "connector check list lock");
        entries = FConnectors;
      }
      for (const TEntry& entry : entries) {
        if (entry.Shared) {
          // Owned by a shared pointer: checked while alive, without the list lock, so its
          // destructor (which may run here when the last owner let go meanwhile) can unregister.
          if (std::shared_ptr<TChannelsConnector> connector = entry.Owned.lock()) {
            if (connector->Started()) connector->CheckConnection();
          }
        } else {
          // A plain pointer: checked under the list lock, which its destructor must take first.
          tolvik::TLockGuard lock(FListLock, "connector check list lock");
          const bool registered =
              std::any_of(FConnectors.begin(), FConnectors.end(),
                          [&](const TEntry& e) { return e.Connector == entry.Connector; });
          if (registered && entry.Connector->Started()) entry.Connector->CheckConnection();
        }
      }
    } catch (...) {
      tolvik::LogException("TConectorsCheckThread.Execute");
    }
  }
}

namespace {
// Never destroyed by the C runtime: the library's unload code stops the thread, and a process
// may end without unloading the library.
std::mutex GCheckThreadLock;
std::unique_ptr<TConectorsCheckThread>& CheckThreadSlot() {
  static auto* value = new std::unique_ptr<TConectorsCheckThread>();
  return *value;
}
} // namespace

TConectorsCheckThread* ExistingCheckThread() {
  std::lock_guard lock(GCheckThreadLock);
  return CheckThreadSlot().get();
}

TConectorsCheckThread& ConnectorsCheckThread() {
  std::lock_guard lock(GCheckThreadLock);
  if (!CheckThreadSlot()) {
    CheckThreadSlot() = std::make_unique<TConectorsCheckThread>();
    CheckThreadSlot()->Start();
  }
  return *CheckThreadSlot();
}

void ShutdownConnectorsCheckThread() {
  std::unique_ptr<TConectorsCheckThread> thread;
  {
    std::lock_guard lock(GCheckThreadLock);
    thread = std::move(CheckThreadSlot());
  }
  // Destroying it stops it and waits for it.
}

} // namespace pylox
