#include "agent/connection_peers.h"

#include "runtime/format.h"
#include "runtime/log.h"

#include <mutex>

namespace pylox {

namespace {

// The innermost scope of this thread.
thread_local const TConnectionPeers::TScope* tCurrentScope = nullptr;

// Strays are logged once each; the set stays small even if a plug-in leaks managers.
constexpr std::size_t kMaxReportedStrays = 1024;

} // namespace

TConnectionPeers::TScope::TScope(std::string connId)
    : FConnId(std::move(connId)), FOuter(tCurrentScope) {
  tCurrentScope = this;
}

TConnectionPeers::TScope::~TScope() {
  tCurrentScope = FOuter;
}

void TConnectionPeers::Open(const std::string& connId) {
  std::unique_lock lock(FLock);
  FConnections.try_emplace(connId);
}

std::optional<std::string> TConnectionPeers::Route(VC_HANDLE mgr, const void* buffer,
                                                   std::int32_t bufLen) {
  {
    std::shared_lock lock(FLock);
    auto it = FManagers.find(mgr);
    if (it != FManagers.end()) return it->second.ConnId;
  }
  const TScope* scope = tCurrentScope;
  if (scope == nullptr || mgr == 0) {
    std::unique_lock lock(FLock);
    if (FReportedStrays.size() >= kMaxReportedStrays) FReportedStrays.clear();
    if (FReportedStrays.insert(mgr).second) {
      tolvik::LogWarning(tolvik::Format(
          "Packets of manager $%.8x are dropped: it belongs to no browser connection", mgr));
    }
    return std::nullopt;
  }
  // The first packet of a manager is its channel's open: small, decoded once for its source id.
  std::string sourceId;
  try {
    if (buffer != nullptr && bufLen > 0)
      sourceId = DecodePacket(buffer, static_cast<std::size_t>(bufLen)).SourceId;
  } catch (...) {
    tolvik::LogException("TConnectionPeers.Route");
    return std::nullopt;
  }
  std::unique_lock lock(FLock);
  auto connection = FConnections.find(scope->FConnId);
  if (connection == FConnections.end()) return std::nullopt; // closed meanwhile
  auto [it, added] = FManagers.try_emplace(mgr, TManager{scope->FConnId, sourceId});
  if (added) {
    tolvik::LogMessage(
        tolvik::Format("Manager $%.8x serves browser connection %s", mgr, scope->FConnId.c_str()));
  }
  return it->second.ConnId;
}

bool TConnectionPeers::Admit(const std::string& connId, const TFSChannelData& packet) {
  std::unique_lock lock(FLock);
  auto connection = FConnections.find(connId);
  if (connection == FConnections.end()) return false;
  TConnection& c = connection->second;
  if (packet.Cmd == VC_CMD_EVENT) {
    // Only the host tells a manager that its connection went.
    if (c.NotItsOwn++ == 0) {
      tolvik::LogWarning(
          tolvik::Format("Connection %s sent an event packet; it is dropped", connId.c_str()));
    }
    return false;
  }
  auto manager = FManagers.find(packet.MgrHandle);
  if (manager == FManagers.end() || manager->second.ConnId != connId) {
    if (c.NotItsOwn++ == 0) {
      tolvik::LogWarning(tolvik::Format(
          "Connection %s sent a packet for manager $%.8x, which is not one of its own; such "
          "packets are dropped",
          connId.c_str(), packet.MgrHandle));
    }
    return false;
  }
  if (packet.Cmd == VC_CMD_INSTANCE && c.Requested >= FMaxInstanceRequests) {
    if (c.Refused++ == 0) {
      tolvik::LogWarning(tolvik::Format(
          "Connection %s asked for more than %u further channel instances; further requests "
          "are refused",
          connId.c_str(), static_cast<unsigned>(FMaxInstanceRequests)));
    }
    return false;
  }
  // Counted as it is let through: the requests are handed over later, on another thread, and a
  // burst of them must not pass the bound before the first has made its manager.
  if (packet.Cmd == VC_CMD_INSTANCE) ++c.Requested;
  return true;
}

std::vector<TConnectionPeers::TFormerManager> TConnectionPeers::Close(const std::string& connId) {
  std::vector<TFormerManager> former;
  std::unique_lock lock(FLock);
  auto connection = FConnections.find(connId);
  if (connection == FConnections.end()) return former;
  for (auto it = FManagers.begin(); it != FManagers.end();) {
    if (it->second.ConnId == connId) {
      former.push_back({it->first, std::move(it->second.SourceId)});
      it = FManagers.erase(it);
    } else {
      ++it;
    }
  }
  // What they still write (the close of their channels as the plug-in finishes them) is dropped
  // without a word: that is expected.
  for (const TFormerManager& m : former)
    FReportedStrays.insert(m.Handle);
  const TConnection& c = connection->second;
  if (c.Refused > 0 || c.NotItsOwn > 0) {
    tolvik::LogWarning(tolvik::Format(
        "Connection %s closed; %u instance requests over the bound and %u packets not for its "
        "own managers were refused",
        connId.c_str(), static_cast<unsigned>(c.Refused), static_cast<unsigned>(c.NotItsOwn)));
  }
  FConnections.erase(connection);
  return former;
}

void TConnectionPeers::Clear() {
  std::unique_lock lock(FLock);
  FManagers.clear();
  FConnections.clear();
  FReportedStrays.clear();
}

std::size_t TConnectionPeers::ManagerCount(const std::string& connId) const {
  std::shared_lock lock(FLock);
  std::size_t count = 0;
  for (const auto& [handle, manager] : FManagers)
    count += manager.ConnId == connId;
  return count;
}

} // namespace pylox
