// Stands for the Agent in tests: a WebSocket server on 127.0.0.1 that hosts the real channel
// library, bound by its tunnel as the Agent binds it, with one "plug-in" that echoes every data
// packet it receives.
//
//   ws_agent_peer [--port N] [--channels a,b] [--library PATH]
//
//   --port N      port to listen on; 0 (the default) takes any free one
//   --channels    names of the channels to open, comma-separated (default "print")
//   --library     the channel library to load (default: the one of this build)
//
// Like the Agent, on every new connection it sends its session announcement (command 0) to every
// connected client and then opens the channels in a new manager (not in client mode). A request
// for a further instance (event 10) opens one more manager with a channel of that name. Incoming
// binary messages go to the library's read procedure on the main thread; what the library writes
// goes out as one binary message to every connected client.
//
// One line per event on standard output, flushed at once:
//   PORT <n>                     listening
//   CONNECTED / DISCONNECTED     a client came / left
//   OPENED <name> <handle>       a channel was opened (VC_EVENT_OPENED)
//   LINKED <name> <handle>       VC_EVENT_LINKED
//   UNLINKED <name> <handle>     VC_EVENT_UNLINKED
//   CLOSED <name> <handle>       VC_EVENT_CLOSED
//   INSTANCE <name> <handle>     VC_EVENT_INSTANCE_REQUESTED on that channel
//   DATA <name> <bytes>          a data packet arrived (and was echoed)
#include "channels/common.h"
#include "platform/module.h"
#include "solvanta/channels.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TApi {
  decltype(&VirtualChannelInit) Init = nullptr;
  decltype(&VirtualChannelOpen) Open = nullptr;
  decltype(&VirtualChannelWrite) Write = nullptr;
  decltype(&VirtualChannelSetTunnel) SetTunnel = nullptr;
};

TApi gApi;
TReadWriteCallback gReadProc = nullptr;
std::map<std::pair<VC_HANDLE, int32_t>, std::string> gChannelNames;
std::string gOpening; // the name being opened, for VC_EVENT_OPENED inside VirtualChannelOpen

void Say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string NameOf(VC_HANDLE mgr, int32_t handle) {
  auto it = gChannelNames.find({mgr, handle});
  return it != gChannelNames.end() ? it->second : gOpening;
}

std::u16string Utf16(const std::string& text) {
  return QString::fromStdString(text).toStdU16String();
}

int32_t SOLVANTA_STDCALL OnData(VC_HANDLE mgr, int32_t handle, int32_t event, const void* buffer,
                                int32_t len, int32_t, int32_t) {
  if (event != VC_EVENT_DATA) return 0;
  Say("DATA " + NameOf(mgr, handle) + " " + std::to_string(len));
  gApi.Write(mgr, handle, buffer, len);
  return 0;
}

void OpenChannels(const std::vector<std::string>& names);

int32_t SOLVANTA_STDCALL OnEvent(VC_HANDLE mgr, int32_t handle, int32_t event, const void* buffer,
                                 int32_t len) {
  const std::string name = NameOf(mgr, handle);
  const std::string suffix = " " + name + " " + std::to_string(handle);
  switch (event) {
  case VC_EVENT_OPENED:
    Say("OPENED" + suffix);
    break;
  case VC_EVENT_LINKED:
    Say("LINKED" + suffix);
    break;
  case VC_EVENT_UNLINKED:
    Say("UNLINKED" + suffix);
    break;
  case VC_EVENT_CLOSED:
    Say("CLOSED" + suffix);
    gChannelNames.erase({mgr, handle});
    break;
  case VC_EVENT_INSTANCE_REQUESTED: {
    Say("INSTANCE" + suffix);
    // As a plug-in does: one more manager with a channel of the name the event carries.
    const std::string requested(static_cast<const char*>(buffer), static_cast<std::size_t>(len));
    OpenChannels({requested});
    break;
  }
  default:
    break;
  }
  return 0;
}

void OpenChannels(const std::vector<std::string>& names) {
  VC_HANDLE mgr = 0;
  const std::u16string source = Utf16(pylox::GetProcessIdString());
  gApi.Init(&mgr, 0, OnEvent, source.c_str(), nullptr);
  for (const std::string& name : names) {
    gOpening = name;
    const std::u16string wide = Utf16(name);
    const int32_t handle = gApi.Open(mgr, wide.c_str(), OnData);
    gOpening.clear();
    if (handle > 0) gChannelNames[{mgr, handle}] = name;
  }
}

class TPeer : public QObject {
public:
  explicit TPeer(std::vector<std::string> channels)
      : FServer("ws_agent_peer", QWebSocketServer::NonSecureMode), FChannels(std::move(channels)) {
    connect(&FServer, &QWebSocketServer::newConnection, this, [this] { Accept(); });
  }

  bool Listen(quint16 port) {
    if (!FServer.listen(QHostAddress::LocalHost, port)) return false;
    Say("PORT " + std::to_string(FServer.serverPort()));
    return true;
  }

  // Everything the library writes reaches every connected client, in order.
  void Broadcast(const QByteArray& message) {
    for (QWebSocket* client : FClients)
      client->sendBinaryMessage(message);
  }

private:
  void Accept() {
    while (QWebSocket* client = FServer.nextPendingConnection()) {
      FClients.push_back(client);
      Say("CONNECTED");
      connect(client, &QWebSocket::binaryMessageReceived, this,
              [](const QByteArray& message) { Deliver(message); });
      connect(client, &QWebSocket::disconnected, this, [this, client] {
        FClients.removeAll(client);
        client->deleteLater();
        Say("DISCONNECTED");
      });
      Announce();
      OpenChannels(FChannels);
    }
  }

  // The session announcement of a host, sent on every new connection.
  void Announce() {
    const std::string pid = pylox::GetProcessIdString();
    pylox::TFSChannelData packet;
    packet.SessionId = "SID" + pid;
    packet.SourceId = pid;
    packet.Origin = pylox::oriServer;
    packet.Cmd = VC_CMD_INTERNAL;
    const std::string text = "{\"sessionId\":\"SID" + pid + "\",\"keepChannels\":true}";
    packet.Data.assign(text.begin(), text.end());
    const std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
    Broadcast(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<qsizetype>(bytes.size())));
  }

  // As the Agent does: the packet's own manager handle names the target manager.
  static void Deliver(const QByteArray& message) {
    try {
      const pylox::TFSChannelData packet =
          pylox::DecodePacket(message.constData(), static_cast<std::size_t>(message.size()));
      gReadProc(packet.MgrHandle, message.constData(), static_cast<int32_t>(message.size()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "undecodable message dropped: %s\n", e.what());
    }
  }

  QWebSocketServer FServer;
  QList<QWebSocket*> FClients;
  std::vector<std::string> FChannels;
};

TPeer* gPeer = nullptr;

int32_t SOLVANTA_STDCALL TunnelWrite(VC_HANDLE, const void* buffer, int32_t len) {
  QByteArray message(static_cast<const char*>(buffer), len);
  if (QThread::currentThread() == gPeer->thread()) {
    gPeer->Broadcast(message);
  } else {
    QMetaObject::invokeMethod(
        gPeer, [message] { gPeer->Broadcast(message); }, Qt::QueuedConnection);
  }
  return 0;
}

std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int port = 0;
  std::string channels = "print";
  std::string library = SOLVANTA_CHANNEL_LIBRARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (option == "--channels") {
      channels = argv[i + 1];
    } else if (option == "--library") {
      library = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }

  platform::TModuleHandle module = platform::LoadModule(library);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(),
                 platform::LastModuleError().c_str());
    return 1;
  }
  gApi.Init =
      reinterpret_cast<decltype(gApi.Init)>(platform::ModuleSymbol(module, "VirtualChannelInit"));
  gApi.Open =
      reinterpret_cast<decltype(gApi.Open)>(platform::ModuleSymbol(module, "VirtualChannelOpen"));
  gApi.Write =
      reinterpret_cast<decltype(gApi.Write)>(platform::ModuleSymbol(module, "VirtualChannelWrite"));
  gApi.SetTunnel = reinterpret_cast<decltype(gApi.SetTunnel)>(
      platform::ModuleSymbol(module, "VirtualChannelSetTunnel"));
  if (!gApi.Init || !gApi.Open || !gApi.Write || !gApi.SetTunnel) {
    std::fprintf(stderr, "%s lacks an export\n", library.c_str());
    return 1;
  }

  TPeer peer(SplitNames(channels));
  gPeer = &peer;
  gApi.SetTunnel(0, TunnelWrite, &gReadProc);
  if (!peer.Listen(static_cast<quint16>(port))) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  return app.exec();
}
