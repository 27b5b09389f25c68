// The connector base: what every connector between the managers of one source and the relay
// outside the process offers, the two packets a connector sends on its own behalf, and the thread
// that checks started connectors once a second. Compiled into the channel library and the Agent.
#pragma once

#include "channels/channels.h"
#include "channels/common.h"
#include "runtime/classes.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pylox {

class TChannelsConnector;

using TConnectionOpenCloseEvent =
    std::function<void(TChannelsConnector* sender, const std::string& connId)>;
using TConnectorDataAvailableEvent = std::function<void(
    TChannelsConnector* sender, const std::string& sourceId, const std::string& name, VC_HANDLE mgr,
    const void* buffer, std::int32_t bufLen)>;

// Connectors owned through std::shared_ptr (as the registry owns them) are never called by the
// check thread once their last owner has let go, so a half-destroyed connector is never checked.
// A connector owned otherwise is held by the check thread as a plain pointer until its base
// destructor unregisters it: such a derived class must call SetAutoReconnect(false) first thing
// in its own destructor.
class TChannelsConnector : public IManagerConnector,
                           public std::enable_shared_from_this<TChannelsConnector> {
public:
  TChannelsConnector() = default;
  ~TChannelsConnector() override;
  TChannelsConnector(const TChannelsConnector&) = delete;
  TChannelsConnector& operator=(const TChannelsConnector&) = delete;

  // Is the connection to the relay usable.
  bool GetActive() override = 0;
  // Periodic hook of the check thread.
  virtual void CheckConnection() {}
  // Sends one encoded packet.
  std::int32_t Write(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) override = 0;
  virtual void Start();
  virtual void Stop() { FStarted.store(false); }
  // Reports a channel event to the relay (command 7); only server-side connectors send it.
  virtual void NotifyChannelEvent(VC_HANDLE mgr, const std::string& channelName,
                                  std::int32_t event);
  // Announces the connector's session (command 0).
  virtual void SendInternalCmd();
  // The encoded announcement packet that SendInternalCmd writes.
  std::vector<std::uint8_t> InternalCmdPacket() const;

  void SetAutoReconnect(bool value);
  bool AutoReconnect() const { return FAutoReconnect; }
  bool Started() const { return FStarted.load(); }
  // A copy: the check thread and writers may set it while a window reads it.
  std::string LastError() const {
    std::lock_guard lock(FLastErrorLock);
    return FLastError;
  }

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
  TOrigin Origin() const { return FOrigin; }
  void SetOrigin(TOrigin value) { FOrigin = value; }
  bool KeepServerChannels() const { return FKeepServerChannels; }
  void SetKeepServerChannels(bool value) { FKeepServerChannels = value; }
  bool KeepClientChannels() const { return FKeepClientChannels; }
  void SetKeepClientChannels(bool value) { FKeepClientChannels = value; }

  void SetOnConnectionOpen(TConnectionOpenCloseEvent handler) {
    FOnConnectionOpen = std::move(handler);
  }
  void SetOnConnectionClosed(TConnectionOpenCloseEvent handler) {
    FOnConnectionClosed = std::move(handler);
  }
  void SetOnDataAvailable(TConnectorDataAvailableEvent handler) {
    FOnDataAvailable = std::move(handler);
  }

protected:
  void DoConnectionOpen(const std::string& connId);
  void DoConnectionClosed(const std::string& connId);
  void DoDataAvailable(const std::string& sourceId, const std::string& name, VC_HANDLE mgr,
                       const void* buffer, std::int32_t bufLen);
  void SetLastError(std::string value) {
    std::lock_guard lock(FLastErrorLock);
    FLastError = std::move(value);
  }

private:
  std::string FNetworkId;
  std::string FBrokerId;
  std::string FUrl;
  TConnectionOpenCloseEvent FOnConnectionOpen;
  TConnectionOpenCloseEvent FOnConnectionClosed;
  TConnectorDataAvailableEvent FOnDataAvailable;
  mutable std::mutex FLastErrorLock;
  std::string FLastError;
  std::string FSessionId;
  std::string FSourceId;
  TOrigin FOrigin = oriClient;
  std::atomic<bool> FStarted{false};
  bool FAutoReconnect = false;
  bool FKeepServerChannels = true;
  bool FKeepClientChannels = false;
};

// Calls CheckConnection of every registered, started connector once a second until stopped.
class TConectorsCheckThread : public tolvik::TMyThread {
public:
  explicit TConectorsCheckThread(std::uint32_t periodMs = 1000);
  ~TConectorsCheckThread() override;

  // Sets the stop event and asks the thread to end.
  void Stop();
  // Registers the connector, or refreshes its entry once it is owned by a shared pointer.
  void RegisterConnector(TChannelsConnector* connector);
  // After it returns the thread no longer calls the connector.
  void UnregisterConnector(TChannelsConnector* connector);

protected:
  void Execute() override;

private:
  std::uint32_t FPeriodMs;
  std::mutex FStopLock;
  std::condition_variable FStopEvent;
  bool FStopped = false;
  struct TEntry {
    TChannelsConnector* Connector;
    std::weak_ptr<TChannelsConnector> Owned;
    bool Shared = false; // owned by a shared pointer when registered: use Owned
  };
  tolvik::TMyCriticalSection FListLock;
  std::vector<TEntry> FConnectors;
};

// The process's check thread, made and started on first use.
TConectorsCheckThread& ConnectorsCheckThread();
// The check thread if it runs, else null.
TConectorsCheckThread* ExistingCheckThread();
// Stops and joins the check thread (library unload).
void ShutdownConnectorsCheckThread();

} // namespace pylox
