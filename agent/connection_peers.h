// Which browser connection each channel manager of the Agent's process serves.
//
// Every browser connection is a peer of its own: the plug-ins make managers for it (in Init, once
// per connection, and in answer to its instance requests), the packets of those managers go to
// that connection only, and a connection's packets reach only its own managers. A manager is
// bound to a connection by its first packet (its channel's open), written while the host runs the
// plug-ins' Init for that connection or hands that connection's packet to the channel library;
// the binding follows the current scope of the thread that does so. A manager that writes without
// having been bound belongs to nobody and its packets are dropped.
//
// Thread use: Open, Admit, Close and Clear on the thread that serves the connections; scopes and
// Route on any thread (the host hands packets over on threads of its own, plug-ins write from
// theirs).
#pragma once

#include "channels/common.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pylox {

class TConnectionPeers {
public:
  // Managers one connection may have made for it by instance requests; further requests are
  // refused. A relay asks for one instance per waiting application channel, so a session with
  // more applications waits for a free channel rather than growing the Agent without bound.
  static constexpr std::size_t kDefaultMaxInstanceRequests = 64;

  // While a scope is alive on this thread, a manager writing its first packet belongs to connId.
  class TScope {
  public:
    explicit TScope(std::string connId);
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

  private:
    friend class TConnectionPeers;
    std::string FConnId;
    const TScope* FOuter;
  };

  // A manager of a connection that closed, to be told so.
  struct TFormerManager {
    VC_HANDLE Handle = 0;
    std::string SourceId;
  };

  explicit TConnectionPeers(std::size_t maxInstanceRequests = kDefaultMaxInstanceRequests)
      : FMaxInstanceRequests(maxInstanceRequests) {}

  // A connection came; its managers are bound in its scopes from now on.
  void Open(const std::string& connId);
  // The connection a packet of mgr goes to; a manager not yet bound is bound to the current
  // scope's connection (its source id read from the packet). Empty when it belongs to nobody.
  std::optional<std::string> Route(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen);
  // Whether a packet that came from connId may go to the channel library: it must be addressed
  // to a manager of that connection, it must not be the host's own word (command 7), and an
  // instance request must stay within the connection's bound. Refusals are logged.
  bool Admit(const std::string& connId, const TFSChannelData& packet);
  // Forgets the connection; gives the managers it had, which belong to nobody from now on.
  std::vector<TFormerManager> Close(const std::string& connId);
  // Forgets everything (the server stopped).
  void Clear();

  // Managers bound to the connection (diagnostics and tests).
  std::size_t ManagerCount(const std::string& connId) const;

private:
  struct TManager {
    std::string ConnId;
    std::string SourceId;
  };
  struct TConnection {
    std::size_t Requested = 0; // instance requests let through
    std::size_t Refused = 0;   // instance requests refused over the bound
    std::size_t NotItsOwn = 0; // packets for managers of others or of nobody
  };

  std::size_t FMaxInstanceRequests;
  mutable std::shared_mutex FLock;
  std::unordered_map<VC_HANDLE, TManager> FManagers;
  std::unordered_map<std::string, TConnection> FConnections;
  std::unordered_set<VC_HANDLE> FReportedStrays; // managers of nobody already logged once
};

} // namespace pylox
