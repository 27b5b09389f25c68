/*
 * Hosts channel plug-ins behind a local WebSocket server and carries packets both ways. A
 * browser's packet is checked against the peer table and queued in the delivery of its connection,
 * which calls the channel library's read procedure; a plug-in's packet enters at TunnelWrite, is
 * routed to one connection and leaves through the connector. The host pointer and the read
 * procedure are globals because the tunnel is bound once for the whole process. The delivery maps
 * have no lock here, so the connection handlers, Start and Stop have to run on one thread.
 * Shutdown goes from the server to the deliveries and then to the plug-ins.
 */
#include "agent/local_server_instance.h"

#include "platform/files.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/unicode.h"
#include "sdk/channel_library.h"

#include <shared_mutex>

namespace pylox {

namespace {

// The current host: set by its constructor, cleared by its destructor. Plug-in threads read it in
// TunnelWrite; the lock keeps a host from going while a write is handed to its connector.
std::shared_mutex GInstanceLock;
TWSLocalServerInstance* GCurrentInstance = nullptr;

// The channel library's read procedure, received when the tunnel is bound.
TReadWriteCallback GReadCallback = nullptr;

// True for U+0000 up to the space, so tabs and line ends count; a no-break space (U+00A0) does
// not.
bool IsBlankOrControl(char16_t c) {
  return c <= u' ';
}

} // namespace

// Only the ends of the whole text are trimmed, not the single names: " A; B; " gives "A" and " B".
// Two semicolons in a row give an empty name between them, and blank text gives an empty list.
std::vector<std::string> SplitChannelList(const std::u16string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlankOrControl(text[first]))
    ++first;
  while (last > first && IsBlankOrControl(text[last - 1]))
    --last;
  std::vector<std::string> names;
  if (first == last) return names;
  const std::string list =
      tolvik::Utf16ToUtf8(std::u16string_view(text).substr(first, last - first));
  size_t start = 0;
  for (;;) {
    const size_t semicolon = list.find(';', start);
    if (semicolon == std::string::npos) {
      names.push_back(list.substr(start));
      break;
    }
    names.push_back(list.substr(start, semicolon - start));
    start = semicolon + 1;
    if (start == list.size()) break; // a closing ";" makes no empty name
  }
  return names;
}

// --- TChannelPluginLib -------------------------------------------------------------------------

TChannelPluginLib::TChannelPluginLib(TWSLocalServerInstance* server, std::string libFileName)
    : FServer(server), FLibFileName(std::move(libFileName)) {
  Load();
}

// Takes over a module the caller has already loaded: after Release this object owns the handle and
// frees it in Unload. An empty module falls back to loading from the file name.
TChannelPluginLib::TChannelPluginLib(TWSLocalServerInstance* server, std::string libFileName,
                                     TPluginModule module)
    : FServer(server), FLibFileName(std::move(libFileName)) {
  if (!module.Loaded()) {
    Load();
    return;
  }
  auto scope = tolvik::LogScope(this, "Load");
  FLibHandle = module.Release();
  Bind();
}

TChannelPluginLib::~TChannelPluginLib() {
  try {
    Unload();
  } catch (...) {
    tolvik::LogException("TChannelPluginLib.Destroy");
  }
}

// Runs once for every browser connection that opens, not once per load. An exception is logged and
// the result is still true, so one failing plug-in does not keep the others from their Init.
bool TChannelPluginLib::Init() {
  if (Loaded() && FInitProc != nullptr) {
    try {
      FInitProc();
    } catch (...) {
      tolvik::LogException("TChannelPluginLib.Init");
    }
  }
  return true;
}

void TChannelPluginLib::Load() {
  auto scope = tolvik::LogScope(this, "Load");
  FLibHandle = nullptr;
  // A missing file leaves the plug-in unloaded without a log line; only a file that is there but
  // does not load is reported.
  if (!platform::FileFacts(FLibFileName).Exists) return;
  FLibHandle = platform::LoadModule(FLibFileName);
  if (FLibHandle == nullptr) {
    tolvik::LogMessage("Cannot load " + FLibFileName + ": " + platform::LastModuleError());
    return;
  }
  Bind();
}

// The three entry points are resolved into locals and stored together or not at all, so a plug-in
// lacking one of them is freed without its Finish being called.
void TChannelPluginLib::Bind() {
  auto supported = reinterpret_cast<TSupportedChannelsProc>(
      platform::ModuleSymbol(FLibHandle, "SupportedChannels"));
  auto init = reinterpret_cast<TInitProc>(platform::ModuleSymbol(FLibHandle, "Init"));
  auto finish = reinterpret_cast<TFinishProc>(platform::ModuleSymbol(FLibHandle, "Finish"));
  if (supported == nullptr || init == nullptr || finish == nullptr) {
    Unload(); // no entry point resolved yet: freed without a call
    return;
  }
  FSupportedChannelsProc = supported;
  FInitProc = init;
  FFinishProc = finish;
  ReadSupportedChannels();
}

void TChannelPluginLib::ReadSupportedChannels() {
  // 65536 spaces and a terminator beyond them: room for a plug-in that fills the whole capacity.
  std::u16string buffer(SOLVANTA_PLUGIN_BUFFER_CHARS, u' ');
  // Tells the plug-in the capacity; what it writes back is not used, as the end of the list is
  // found from the text itself.
  std::int32_t size = SOLVANTA_PLUGIN_BUFFER_CHARS;
  std::int32_t result = 0;
  try {
    result = FSupportedChannelsProc(buffer.data(), &size);
  } catch (...) {
    tolvik::LogException("TChannelPluginLib.ReadSupportedChannels");
    return;
  }
  if (result <= 0) return;
  // What follows a terminator the plug-in wrote is not part of its list.
  const size_t end = buffer.find(u'\0');
  // With no terminator the unwritten rest is still spaces, which SplitChannelList trims: "A;B"
  // followed by spaces gives the same two names.
  if (end != std::u16string::npos) buffer.resize(end);
  FSupportedChannels = SplitChannelList(buffer);
}

// Finish has to run before the module is freed, since its code lies in that module. The cleared
// handle makes a second call, such as the one from the destructor, do nothing.
void TChannelPluginLib::Unload() {
  if (FLibHandle == nullptr) return;
  if (FFinishProc != nullptr) {
    try {
      FFinishProc();
    } catch (...) {
      tolvik::LogException("TChannelPluginLib.Unload");
    }
  }
  platform::FreeModule(FLibHandle);
  FLibHandle = nullptr;
  FSupportedChannelsProc = nullptr;
  FInitProc = nullptr;
  FFinishProc = nullptr;
}

// --- TWSLocalServerInstance --------------------------------------------------------------------

TWSLocalServerInstance::TWSLocalServerInstance()
    : FConnector(std::make_unique<TChannelsConnectorWS>()),
      FMaxQueuedBytes(MAX_DELIVERY_QUEUE_BYTES), FRoomWait(DELIVERY_ROOM_WAIT) {
  FConnector->SetSessionId("SID" + GetProcessIdString());
  FConnector->SetOnConnectionOpen([this](TChannelsConnector* sender, const std::string& connId) {
    InitPlugins(sender, connId);
  });
  FConnector->SetOnConnectionMessage(
      [this](const std::string& connId, const TFSChannelData& packet,
             const solvanta::TWSMessage& message) { BrowserDataAvailable(connId, packet, message); });
  FConnector->SetOnConnectionClosed(
      [this](TChannelsConnector*, const std::string& connId) { ConnectionClosed(connId); });
  {
    std::unique_lock lock(GInstanceLock);
    GCurrentInstance = this;
  }
  // One binding for every manager of the process: the plug-ins' managers live in the same
  // library instance and write through it.
  const TChannelLibrary& library = ChannelLibrary();
  if (library.VirtualChannelSetTunnel != nullptr) {
    // Hands TunnelWrite to the library and receives the read procedure in return; 0 means bound.
    // While GReadCallback is null, BrowserDataAvailable drops what arrives.
    FTunnelBound = library.VirtualChannelSetTunnel(0, TunnelWrite, &GReadCallback) == 0;
  } else {
    tolvik::LogWarning("The channel library is not loaded: no packet can pass");
  }
}

// The order matters: the server and the deliveries stop first, then the exclusive lock waits for
// writes still inside TunnelWrite. Only after that can the connector go, and the plug-ins last,
// because their Finish may still write.
TWSLocalServerInstance::~TWSLocalServerInstance() {
  try {
    Stop();
    {
      // From here on a late write of a plug-in finds no host and is dropped.
      std::unique_lock lock(GInstanceLock);
      // A host constructed later has taken the pointer over and keeps it.
      if (GCurrentInstance == this) GCurrentInstance = nullptr;
    }
    FConnector.reset();
    ClearPlugins();
  } catch (...) {
    tolvik::LogException("TWSLocalServerInstance.Destroy");
  }
}

void TWSLocalServerInstance::AddPlugin(const std::string& libFileName) {
  FPlugins.push_back(std::make_unique<TChannelPluginLib>(this, libFileName));
}

void TWSLocalServerInstance::AddPlugin(const std::string& libFileName, TPluginModule module) {
  FPlugins.push_back(std::make_unique<TChannelPluginLib>(this, libFileName, std::move(module)));
}

void TWSLocalServerInstance::ClearPlugins() {
  // No packet may be inside a plug-in while it finishes.
  StopDeliveries();
  if (FPluginBusyAtStop) {
    tolvik::LogWarning("A plug-in is still busy with a browser's packet: the plug-ins stay loaded");
    // Released instead of destroyed: freeing the module would take the code away from under the
    // thread still running in it. The pointers are null afterwards, so the loop below finds
    // nothing to finish.
    for (auto& plugin : FPlugins)
      static_cast<void>(plugin.release());
  }
  // Finishes the plug-ins one by one in the order they were added.
  for (auto& plugin : FPlugins)
    plugin.reset();
  FPlugins.clear();
}

void TWSLocalServerInstance::ReapDeliveries() {
  const auto now = std::chrono::steady_clock::now();
  // The deadline is the present moment, so this only asks whether a delivery has ended and does
  // not wait for it.
  std::erase_if(FClosingDeliveries, [now](const std::unique_ptr<TConnectionDelivery>& delivery) {
    return delivery->WaitEnded(now);
  });
}

void TWSLocalServerInstance::StopDeliveries() {
  std::vector<std::unique_ptr<TConnectionDelivery>> all = std::move(FClosingDeliveries);
  FClosingDeliveries.clear();
  for (auto& [connId, delivery] : FDeliveries)
    all.push_back(std::move(delivery));
  FDeliveries.clear();
  // All are cancelled before the first wait, so they wind down side by side. They also share one
  // deadline: three stuck deliveries cost one DELIVERY_STOP_WAIT, not three.
  for (auto& delivery : all)
    delivery->Cancel();
  const auto deadline = std::chrono::steady_clock::now() + DELIVERY_STOP_WAIT;
  for (auto& delivery : all) {
    if (delivery->WaitEnded(deadline)) continue;
    // Its thread is inside a plug-in and holds the delivery: both stay as they are.
    tolvik::LogWarning(tolvik::Format(
        "A browser's packet was still being handed to a plug-in after %d ms; it is let go",
        static_cast<int>(DELIVERY_STOP_WAIT.count())));
    static_cast<void>(delivery.release());
    FPluginBusyAtStop = true;
  }
}

// Replaces the connector's defaults, which include trying other ports and a registration address,
// before the server starts.
void TWSLocalServerInstance::Start(const std::string& bindIP, int port, bool ssl) {
  FConnector->SetOrigin(oriServer);
  FConnector->SetBindIP(bindIP);
  FConnector->SetBasePort(port);
  FConnector->SetSSL(ssl);
  FConnector->SetTryOtherPorts(false);
  FConnector->SetAutoReconnect(false);
  FConnector->SetRegisterInstanceURL({});
  FConnector->Start();
}

void TWSLocalServerInstance::Stop() {
  if (FConnector) FConnector->Stop();
  // Comes after the server's stop, and also takes the deliveries that closing connections have
  // moved to FClosingDeliveries.
  StopDeliveries();
  // The browsers are gone with the server; the plug-ins were finished before a stop.
  FPeers.Clear();
}

// The peer entry and the delivery are made before any plug-in's Init, so a manager created there
// already has a connection to belong to.
void TWSLocalServerInstance::InitPlugins(TChannelsConnector*, const std::string& connId) {
  ReapDeliveries();
  FPeers.Open(connId);
  FDeliveries[connId] = std::make_unique<TConnectionDelivery>(FMaxQueuedBytes);
  if (FOnConnectionEvent)
    FOnConnectionEvent(TConnectionEvent::Opened, connId, FConnector->ConnectionOrigin(connId));
  // The managers the plug-ins make now serve this browser.
  TConnectionPeers::TScope scope(connId);
  for (auto& plugin : FPlugins) {
    if (plugin->Loaded()) plugin->Init();
  }
}

void TWSLocalServerInstance::BrowserDataAvailable(const std::string& connId,
                                                  const TFSChannelData& packet,
                                                  const solvanta::TWSMessage& message) {
  // Admit is asked last, so the peer table sees only packets that could be passed on.
  if (GReadCallback == nullptr || !message || message->empty() || !FPeers.Admit(connId, packet))
    return;
  const auto delivery = FDeliveries.find(connId);
  if (delivery == FDeliveries.end()) return; // the plug-ins were finished
  if (FOnConnectionEvent) FOnConnectionEvent(TConnectionEvent::Session, connId, packet.SessionId);
  const std::size_t size = message->size();
  // The delivery holds the received message itself: no copy of a large packet on its way.
  auto work = [connId, mgr = packet.MgrHandle, message] {
    // A manager a plug-in makes while handling the packet (an instance request) serves the same
    // browser.
    TConnectionPeers::TScope scope(connId);
    GReadCallback(mgr, message->data(), static_cast<std::int32_t>(message->size()));
  };
  // The queue gets FRoomWait to make room. If it does not, this packet is lost, and the connection
  // is closed rather than left running with a gap in its data.
  if (!delivery->second->Post(std::move(work), size,
                              std::chrono::steady_clock::now() + FRoomWait)) {
    tolvik::LogWarning(tolvik::Format(
        "Browser connection %s has more than %llu bytes waiting that its plug-ins took nothing "
        "of for %d ms; it is closed",
        connId.c_str(), static_cast<unsigned long long>(FMaxQueuedBytes),
        static_cast<int>(FRoomWait.count())));
    FConnector->CloseConnection(connId, "More data than the plug-ins take");
  }
}

void TWSLocalServerInstance::ConnectionClosed(const std::string& connId) {
  auto scope = tolvik::LogScope(this, "ConnectionClosed");
  const std::vector<TConnectionPeers::TFormerManager> former = FPeers.Close(connId);
  tolvik::LogMessage(tolvik::Format("Browser connection %s closed; %u managers are told",
                                    connId.c_str(), static_cast<unsigned>(former.size())));
  if (FOnConnectionEvent) FOnConnectionEvent(TConnectionEvent::Closed, connId, {});
  auto delivery = FDeliveries.find(connId);
  if (delivery == FDeliveries.end()) return;
  // Told after the packets that came before the close.
  delivery->second->Finish([former] {
    if (GReadCallback == nullptr) return;
    for (const TConnectionPeers::TFormerManager& manager : former) {
      const TFSChannelData notice{.SourceId = manager.SourceId,
                                  .MgrHandle = manager.Handle,
                                  .Origin = oriServer,
                                  .Cmd = VC_CMD_EVENT,
                                  .Data = {static_cast<std::uint8_t>(VC_EVENT_DISCONNECTED)}};
      const std::vector<std::uint8_t> bytes = EncodePacket(notice);
      GReadCallback(manager.Handle, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
  });
  // Kept until its work has ended, since the last packets and the notices may still be running;
  // ReapDeliveries removes it later.
  FClosingDeliveries.push_back(std::move(delivery->second));
  FDeliveries.erase(delivery);
  ReapDeliveries();
}

void TWSLocalServerInstance::RouteFromPlugin(VC_HANDLE mgr, const void* buffer,
                                             std::int32_t bufLen) {
  // Without a connection for this manager the packet is dropped.
  if (std::optional<std::string> connId = FPeers.Route(mgr, buffer, bufLen))
    FConnector->WriteTo(*connId, buffer, bufLen);
}

// Called by plug-ins on their own threads. The result is 0 whether the packet was sent, dropped or
// failed, and no exception passes into the plug-in's code.
std::int32_t SOLVANTA_STDCALL TunnelWrite(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) {
  try {
    // Shared, so several plug-in threads can write at once while the host's destructor has to wait
    // for them.
    std::shared_lock lock(GInstanceLock);
    if (GCurrentInstance == nullptr) return 0;
    if (!GCurrentInstance->Connector().GetActive()) return 0;
    GCurrentInstance->RouteFromPlugin(mgr, buffer, bufLen);
    return 0;
  } catch (...) {
    tolvik::LogException("TunnelWrite");
    return 0;
  }
}

} // namespace pylox
