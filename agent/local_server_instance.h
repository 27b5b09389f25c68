// The Agent's plug-in host: the loaded plug-ins and the WebSocket connector, joined through the
// channel library's tunnel. The host does not route packets to plug-ins by channel: it binds the
// tunnel of the one channel library instance of the process to its connector, and the library
// finds the manager and the channel from the packet itself. Each browser connection is a peer of
// its own (connection_peers.h): a plug-in's packet goes only to the connection its manager was
// made for, a browser's packet reaches only that browser's managers, and when a browser leaves,
// its managers are told (VC_EVENT_DISCONNECTED) so that the plug-ins can let them go. A browser's
// packets reach the plug-ins on a thread of that connection (connection_delivery.h), so that no
// plug-in's work holds the thread that serves the WebSockets.
#pragma once

#include "agent/connection_delivery.h"
#include "agent/connection_peers.h"
#include "agent/connector_ws.h"
#include "agent/plugin_module.h"
#include "platform/module.h"
#include "solvanta/plugin.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pylox {

class TWSLocalServerInstance;

// One plug-in shared object. Loads in the constructor; a file that is missing, cannot be loaded
// or lacks SupportedChannels, Init or Finish leaves the object unloaded, without an error.
class TChannelPluginLib {
public:
  TChannelPluginLib(TWSLocalServerInstance* server, std::string libFileName);
  // Hosts a module loaded already (the scan's inspection loaded it): the same export check, no
  // second load. An unloaded module is loaded from libFileName as above.
  TChannelPluginLib(TWSLocalServerInstance* server, std::string libFileName,
                    TPluginModule module);
  ~TChannelPluginLib();
  TChannelPluginLib(const TChannelPluginLib&) = delete;
  TChannelPluginLib& operator=(const TChannelPluginLib&) = delete;

  // Calls the plug-in's Init when it is loaded; returns true.
  bool Init();

  bool Loaded() const { return FLibHandle != nullptr; }
  const std::string& LibFileName() const { return FLibFileName; }
  // Channel names the plug-in serves, in its order.
  const std::vector<std::string>& SupportedChannels() const { return FSupportedChannels; }

private:
  void Load();
  // The export check and the channel list, on the module in FLibHandle.
  void Bind();
  void Unload();
  void ReadSupportedChannels();

  TWSLocalServerInstance* FServer; // not owned
  std::string FLibFileName;
  platform::TModuleHandle FLibHandle = nullptr;
  std::vector<std::string> FSupportedChannels;
  TSupportedChannelsProc FSupportedChannelsProc = nullptr;
  TInitProc FInitProc = nullptr;
  TFinishProc FFinishProc = nullptr;
};

// Splits a plug-in's channel list as the host reads it: trimmed of blanks and control characters
// at both ends, one name per ";"-separated part.
std::vector<std::string> SplitChannelList(const std::u16string& text);

// What the Agent's window shows of the browsers, as the host sees it (main thread): a connection
// opened (detail: its page's origin, empty for a program), a packet of a remote session arrived on
// it (detail: the packet's session id; every admitted packet, so a listener keeps what is new),
// a connection closed.
enum class TConnectionEvent { Opened, Session, Closed };
using TConnectionEventHandler =
    std::function<void(TConnectionEvent kind, const std::string& connId, const std::string& detail)>;

class TWSLocalServerInstance {
public:
  // Makes the connector (session "SID" + process id), becomes the process's current host and
  // binds the tunnel when the channel library is loaded (pylox::LoadChannelLibrary).
  TWSLocalServerInstance();
  ~TWSLocalServerInstance();
  TWSLocalServerInstance(const TWSLocalServerInstance&) = delete;
  TWSLocalServerInstance& operator=(const TWSLocalServerInstance&) = delete;

  void AddPlugin(const std::string& libFileName);
  // The same with the module loaded already (unloaded: loaded from libFileName).
  void AddPlugin(const std::string& libFileName, TPluginModule module);
  // Unloads every plug-in (each one's Finish, then its file freed), in the order they were added.
  void ClearPlugins();
  // Server side, one fixed port, no port probing, no automatic reconnect, no registration.
  void Start(const std::string& bindIP, int port, bool ssl);
  void Stop();

  TChannelsConnectorWS& Connector() { return *FConnector; }
  const std::vector<std::unique_ptr<TChannelPluginLib>>& Plugins() const { return FPlugins; }
  // Whether the tunnel was bound (false when no channel library was loaded).
  bool TunnelBound() const { return FTunnelBound; }
  // Bytes of a connection's packets that may wait for the plug-ins, for connections opened from
  // now on, and how long a packet beyond them waits for room before its connection is closed
  // (MAX_DELIVERY_QUEUE_BYTES and DELIVERY_ROOM_WAIT unless set).
  void SetDeliveryBounds(std::size_t maxQueuedBytes, std::chrono::milliseconds roomWait) {
    FMaxQueuedBytes = maxQueuedBytes;
    FRoomWait = roomWait;
  }
  // Which manager serves which browser connection.
  const TConnectionPeers& Peers() const { return FPeers; }
  void SetOnConnectionEvent(TConnectionEventHandler handler) {
    FOnConnectionEvent = std::move(handler);
  }
  // Sends a plug-in's packet to the connection its manager serves; drops it when there is none.
  // Any thread.
  void RouteFromPlugin(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen);

private:
  void InitPlugins(TChannelsConnector* sender, const std::string& connId);
  void BrowserDataAvailable(const std::string& connId, const TFSChannelData& packet,
                            const solvanta::TWSMessage& message);
  void ConnectionClosed(const std::string& connId);
  // Frees the deliveries of closed connections whose last packet is over.
  void ReapDeliveries();
  // Drops every packet still waiting and waits, within DELIVERY_STOP_WAIT, for the ones being
  // handed over. A delivery that does not end in time is let go (its thread is inside a plug-in,
  // which then stays loaded).
  void StopDeliveries();

  TConnectionPeers FPeers;
  std::unique_ptr<TChannelsConnectorWS> FConnector;
  std::vector<std::unique_ptr<TChannelPluginLib>> FPlugins;
  bool FTunnelBound = false;
  std::size_t FMaxQueuedBytes;
  std::chrono::milliseconds FRoomWait;
  // The packets of each open connection on their way to the channel library (main thread only).
  std::map<std::string, std::unique_ptr<TConnectionDelivery>> FDeliveries;
  // Those of closed connections, handing over what came before the close and the close itself.
  std::vector<std::unique_ptr<TConnectionDelivery>> FClosingDeliveries;
  // A delivery was let go while inside a plug-in: no plug-in may be unloaded any more.
  bool FPluginBusyAtStop = false;
  TConnectionEventHandler FOnConnectionEvent;
};

// Bytes of a connection's packets that may wait for the plug-ins: well above what a session's
// applications have in flight (each waits for the answers to a few pieces), and a few of the
// largest messages a connection may send. A packet beyond them waits for room on the thread that
// serves the WebSockets, which then reads no more: the sender is slowed down as if the plug-ins
// took its packets themselves. A connection whose plug-ins make no room within the wait is closed.
inline constexpr std::size_t MAX_DELIVERY_QUEUE_BYTES = 256u * 1024 * 1024;
inline constexpr std::chrono::milliseconds DELIVERY_ROOM_WAIT{30000};
// How long a stop waits for the packets being handed to the plug-ins.
inline constexpr std::chrono::milliseconds DELIVERY_STOP_WAIT{10000};

// The tunnel's write procedure: hands a plug-in's packet to the current host's connector when it
// is active (to the browser connection the packet's manager serves), else drops it. Returns 0 in
// every case. Any thread.
std::int32_t SOLVANTA_STDCALL TunnelWrite(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen);

} // namespace pylox
