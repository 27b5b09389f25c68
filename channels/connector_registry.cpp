#include "channels/connector_registry.h"

#include "channels/connector_rpc.h"

#include "runtime/log.h"

#include <algorithm>

namespace pylox {

using tolvik::LogMessageFmt;

namespace {

// Never destroyed by the C runtime: the library's unload code destroys the registry, and a
// process may end without unloading the library.
std::mutex GRegistryLock;
std::unique_ptr<TChannelsConnectorMgr>& RegistrySlot() {
  static auto* value = new std::unique_ptr<TChannelsConnectorMgr>();
  return *value;
}

std::shared_ptr<IManagerConnector> LookupConnector(const TChannelMgr& mgr) {
  return GetChannelsConnectorMgr().GetConnector(mgr);
}

} // namespace

TChannelsConnectorMgr::TChannelsConnectorMgr()
    : FFactory([] { return std::make_shared<TChannelsConnectorRpc>(); }) {}

TChannelsConnectorMgr::~TChannelsConnectorMgr() {
  std::map<std::string, std::shared_ptr<TSource>> sources;
  {
    std::lock_guard lock(FLock);
    sources.swap(FConnectors);
  }
  // Connectors are destroyed here, outside the lock: their shutdown may wait for their threads.
}

void TChannelsConnectorMgr::SetConnectorFactory(TConnectorFactory factory) {
  std::lock_guard lock(FLock);
  FFactory = std::move(factory);
}

std::shared_ptr<TChannelsConnector> TChannelsConnectorMgr::MakeConnector(const TChannelMgr& mgr) {
  TConnectorFactory factory;
  {
    std::lock_guard lock(FLock);
    factory = FFactory;
  }
  LogMessageFmt("Create connector for Source:%s", mgr.SourceId().c_str());
  std::shared_ptr<TChannelsConnector> connector = factory();
  connector->SetOnConnectionOpen([this](TChannelsConnector* sender, const std::string& id) {
    ConnectorConnectionOpen(sender, id);
  });
  connector->SetOnConnectionClosed([this](TChannelsConnector* sender, const std::string& id) {
    ConnectorConnectionClosed(sender, id);
  });
  connector->SetOnDataAvailable([this](TChannelsConnector* sender, const std::string& sourceId,
                                       const std::string& name, VC_HANDLE handle,
                                       const void* buffer, std::int32_t bufLen) {
    ConnectorDataAvailable(sender, sourceId, name, handle, buffer, bufLen);
  });
  connector->SetSourceId(mgr.SourceId());
  connector->SetOrigin(mgr.ClientMode() ? oriClient : oriServer);
  connector->SetSessionId(mgr.SessionId());
  connector->SetBrokerId(mgr.BrokerId());
  connector->SetNetworkId(mgr.NetworkId());
  connector->SetUrl(mgr.Url());
  connector->Start(); // may take seconds
  return connector;
}

void TChannelsConnectorMgr::RegisterChannelMgr(TChannelMgr& mgr) {
  auto scope = tolvik::LogScope(this, "RegisterChannelMgr");
  for (;;) {
    std::shared_ptr<TSource> source;
    {
      std::lock_guard lock(FLock);
      auto& slot = FConnectors[mgr.SourceId()];
      if (!slot) slot = std::make_shared<TSource>();
      source = slot;
    }

    // Only the first registration of a source makes and starts its connector; later ones of the
    // same source wait here for it. Events of other sources go on meanwhile.
    std::shared_ptr<TChannelsConnector> connector;
    {
      std::lock_guard start(source->StartLock);
      {
        std::lock_guard lock(FLock);
        connector = source->Connector;
      }
      if (!connector) {
        connector = MakeConnector(mgr);
        std::lock_guard lock(FLock);
        source->Connector = connector;
      }
    }

    bool added = false;
    {
      std::lock_guard lock(FLock);
      auto it = FConnectors.find(mgr.SourceId());
      // The last manager of the source may have left while the connector started: begin again.
      if (it == FConnectors.end() || it->second != source) continue;
      if (std::find(source->Managers.begin(), source->Managers.end(), mgr.Handle()) ==
          source->Managers.end()) {
        source->Managers.push_back(mgr.Handle());
        added = true;
      }
    }
    // Asking may make the connector reconnect; never under the registry lock. A connection
    // event that arrived meanwhile has told the manager already: it hears it once.
    if (added && connector->GetActive() && MarkConnected(*source, mgr.Handle()))
      mgr.NotifyEvent(0, VC_EVENT_CONNECTED, {});
    return;
  }
}

void TChannelsConnectorMgr::UnregisterChannelMgr(TChannelMgr& mgr) {
  auto scope = tolvik::LogScope(this, "UnregisterChannelMgr");
  std::vector<std::shared_ptr<TSource>> emptied;
  {
    std::lock_guard lock(FLock);
    for (auto it = FConnectors.begin(); it != FConnectors.end();) {
      auto& managers = it->second->Managers;
      auto found = std::find(managers.begin(), managers.end(), mgr.Handle());
      if (found != managers.end()) {
        managers.erase(found);
        it->second->Connected.erase(mgr.Handle());
        if (managers.empty() && it->second->Connector) {
          emptied.push_back(it->second);
          it = FConnectors.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  // The connectors of emptied sources are destroyed here, outside the lock.
}

std::shared_ptr<TChannelsConnector> TChannelsConnectorMgr::GetConnector(const TChannelMgr& mgr) {
  std::lock_guard lock(FLock);
  auto it = FConnectors.find(mgr.SourceId());
  return it == FConnectors.end() ? nullptr : it->second->Connector;
}

bool TChannelsConnectorMgr::MarkConnected(TSource& source, VC_HANDLE handle) {
  std::lock_guard lock(FLock);
  return source.Connected.insert(handle).second;
}

std::vector<VC_HANDLE> TChannelsConnectorMgr::ManagersToNotify(TChannelsConnector* connector,
                                                               std::int32_t event) {
  std::lock_guard lock(FLock);
  for (auto& [source, entry] : FConnectors) {
    if (entry->Connector.get() != connector) continue;
    if (event != VC_EVENT_CONNECTED) {
      entry->Connected.clear();
      return entry->Managers;
    }
    std::vector<VC_HANDLE> fresh;
    for (VC_HANDLE handle : entry->Managers)
      if (entry->Connected.insert(handle).second) fresh.push_back(handle);
    return fresh;
  }
  return {};
}

void TChannelsConnectorMgr::NotifyAll(TChannelsConnector* sender, std::int32_t event) {
  // A copy of the list: registrations may change the registry while the callbacks run.
  for (VC_HANDLE handle : ManagersToNotify(sender, event)) {
    std::shared_ptr<TChannelMgr> mgr = TChannelMgr::Find(handle);
    if (!mgr) continue;
    // Channels follow the connection: unlinked when it goes (the manager hears that it went
    // once its channels say so), announced again when it comes.
    if (event == VC_EVENT_DISCONNECTED) mgr->UnlinkChannels();
    mgr->NotifyEvent(0, event, {});
    if (event == VC_EVENT_CONNECTED) mgr->AnnounceChannels();
  }
}

void TChannelsConnectorMgr::ConnectorConnectionOpen(TChannelsConnector* sender,
                                                    const std::string& connId) {
  auto scope = tolvik::LogScope(this, "ConnectorConnectionOpen");
  LogMessageFmt("ConnectionId: %s", connId.c_str());
  NotifyAll(sender, VC_EVENT_CONNECTED);
}

void TChannelsConnectorMgr::ConnectorConnectionClosed(TChannelsConnector* sender,
                                                      const std::string& connId) {
  LogMessageFmt("ConnectionId: %s", connId.c_str());
  NotifyAll(sender, VC_EVENT_DISCONNECTED);
}

void TChannelsConnectorMgr::ConnectorDataAvailable(TChannelsConnector*, const std::string&,
                                                   const std::string&, VC_HANDLE mgr,
                                                   const void* buffer, std::int32_t bufLen) {
  ReadCallback(mgr, buffer, bufLen); // a refusal is in the log already
}

TChannelsConnectorMgr& GetChannelsConnectorMgr() {
  std::lock_guard lock(GRegistryLock);
  if (!RegistrySlot()) {
    RegistrySlot() = std::make_unique<TChannelsConnectorMgr>();
    SetConnectorLookup(LookupConnector);
  }
  return *RegistrySlot();
}

void ShutdownChannelsConnectorMgr() {
  std::unique_ptr<TChannelsConnectorMgr> registry;
  {
    std::lock_guard lock(GRegistryLock);
    SetConnectorLookup(nullptr);
    registry = std::move(RegistrySlot());
  }
}

} // namespace pylox
