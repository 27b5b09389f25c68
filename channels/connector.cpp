#include "channels/connector.h"

#include "runtime/log.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace pylox {

using tolvik::LogMessage;
using tolvik::LogMessageFmt;

TChannelsConnector::~TChannelsConnector() {
  // A connector is never called by the check thread once destroyed.
  if (FAutoReconnect) ConnectorsCheckThread().UnregisterConnector(this);
}

void TChannelsConnector::SetAutoReconnect(bool value) {
  if (value) {
    ConnectorsCheckThread().RegisterConnector(this);
  } else {
    ConnectorsCheckThread().UnregisterConnector(this);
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
  std::vector<std::uint8_t> bytes = EncodePacket(packet);
  Write(0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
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
  if (std::find(FConnectors.begin(), FConnectors.end(), connector) == FConnectors.end()) {
    FConnectors.push_back(connector);
  }
}

void TConectorsCheckThread::UnregisterConnector(TChannelsConnector* connector) {
  tolvik::TLockGuard lock(FListLock, "connector check list lock");
  std::erase(FConnectors, connector);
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
      tolvik::TLockGuard lock(FListLock, "connector check list lock");
      for (TChannelsConnector* connector : FConnectors) {
        if (connector->Started()) connector->CheckConnection();
      }
    } catch (...) {
      tolvik::LogException("TConectorsCheckThread.Execute");
    }
  }
}

namespace {
std::mutex GCheckThreadLock;
std::unique_ptr<TConectorsCheckThread> GCheckThread;
} // namespace

TConectorsCheckThread& ConnectorsCheckThread() {
  std::lock_guard lock(GCheckThreadLock);
  if (!GCheckThread) {
    GCheckThread = std::make_unique<TConectorsCheckThread>();
    GCheckThread->Start();
  }
  return *GCheckThread;
}

void ShutdownConnectorsCheckThread() {
  std::unique_ptr<TConectorsCheckThread> thread;
  {
    std::lock_guard lock(GCheckThreadLock);
    thread = std::move(GCheckThread);
  }
  // Destroying it stops it and waits for it.
}

} // namespace pylox
