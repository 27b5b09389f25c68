// The connector registry of the channel library: one connector per source identifier for the
// client-mode managers, which managers use which connector, and the routing of each connector's
// events to its managers.
#pragma once

#include "channels/channels.h"
#include "channels/connector.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pylox {

// Makes the connector for a new source; the registry binds, configures and starts it.
using TConnectorFactory = std::function<std::shared_ptr<TChannelsConnector>()>;

class TChannelsConnectorMgr {
public:
  TChannelsConnectorMgr();
  ~TChannelsConnectorMgr();
  TChannelsConnectorMgr(const TChannelsConnectorMgr&) = delete;
  TChannelsConnectorMgr& operator=(const TChannelsConnectorMgr&) = delete;

  void RegisterChannelMgr(TChannelMgr& mgr);
  void UnregisterChannelMgr(TChannelMgr& mgr);
  std::shared_ptr<TChannelsConnector> GetConnector(const TChannelMgr& mgr);

  void SetConnectorFactory(TConnectorFactory factory);

  // Connection events of a connector, reported to its managers in registration order.
  void ConnectorConnectionOpen(TChannelsConnector* sender, const std::string& connId);
  void ConnectorConnectionClosed(TChannelsConnector* sender, const std::string& connId);
  void ConnectorDataAvailable(TChannelsConnector* sender, const std::string& sourceId,
                              const std::string& name, VC_HANDLE mgr, const void* buffer,
                              std::int32_t bufLen);

private:
  // One source: its connector once started, and the managers that use it. The start lock makes
  // sure a source's connector is created and started once, without holding the registry lock
  // while it starts.
  struct TSource {
    std::mutex StartLock;
    std::shared_ptr<TChannelsConnector> Connector;
    std::vector<VC_HANDLE> Managers;
    std::set<VC_HANDLE> Connected; // told VC_EVENT_CONNECTED since the last disconnection
  };

  std::shared_ptr<TChannelsConnector> MakeConnector(const TChannelMgr& mgr);
  // The managers an event goes to; a connected event only to those not told yet.
  std::vector<VC_HANDLE> ManagersToNotify(TChannelsConnector* connector, std::int32_t event);
  bool MarkConnected(TSource& source, VC_HANDLE handle);
  void NotifyAll(TChannelsConnector* sender, std::int32_t event);

  std::mutex FLock; // guards FConnectors and every TSource's Connector and Managers
  std::map<std::string, std::shared_ptr<TSource>> FConnectors;
  TConnectorFactory FFactory;
};

// The process's registry, made on first use; managers send through it from then on.
TChannelsConnectorMgr& GetChannelsConnectorMgr();
// Destroys the registry and the connectors it still holds (library unload).
void ShutdownChannelsConnectorMgr();

} // namespace pylox
