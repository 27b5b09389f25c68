// A browser's packet to a plug-in and back through the Agent's core (WebSocket server, connector,
// channel library tunnel, the test echo plug-in), beside a bare Boost.Beast WebSocket echo server
// that answers the same message: the library the Agent's server is built on, with nothing of the
// Agent on top. Both servers do their network work on a thread of their own; the one client (Qt's)
// runs on the main thread, which also runs the Agent's events, as in the Agent.
#include "agent/local_server_instance.h"
#include "channels/common.h"
#include "sdk/channel_library.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QWebSocket>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "bench_agent";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

template <typename Done> bool Wait(Done done) {
  for (int turns = 0; !done(); ++turns) {
    if (turns > 1000000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// A client that counts what comes back.
struct TClient {
  QWebSocket Socket;
  int Received = 0;
  QByteArray Last;
  TClient() {
    QObject::connect(&Socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& m) {
      ++Received;
      Last = m;
    });
  }
  // secret: the Agent's, which a program presents (none for the bare server).
  bool Open(quint16 port, const std::string& secret = {}) {
    QNetworkRequest request(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
    if (!secret.empty())
      request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + secret));
    Socket.open(request);
    return Wait([this] {
             return Socket.state() == QAbstractSocket::ConnectedState ||
                    Socket.state() == QAbstractSocket::UnconnectedState;
           }) &&
           Socket.state() == QAbstractSocket::ConnectedState;
  }
  // Sends one message and waits for the next one to come back.
  void RoundTrip(const QByteArray& message) {
    const int before = Received;
    Socket.sendBinaryMessage(message);
    Wait([&] { return Received > before; });
  }
};

// The Agent's core with the echo plug-in, and a linked client.
struct TAgentSide {
  std::unique_ptr<pylox::TWSLocalServerInstance> Host;
  TClient Client;
  pylox::TFSChannelData Channel; // the plug-in's echo channel, as the client addresses it
  bool Ready = false;

  TAgentSide() {
    namespace fs = std::filesystem;
    const fs::path registry = fs::temp_directory_path() / "solvanta-bench-agent-registry.ini";
    std::ofstream(registry) << "[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\n"
                            << "TargetDir_x86=" << CHANNEL_LIBRARY_DIR << "\n";
    ::setenv("SOLVANTA_REGISTRY", registry.c_str(), 1);
    // The Agent's secret is made in a configuration folder of the benchmark's own.
    const fs::path config = fs::temp_directory_path() / "solvanta-bench-agent-config";
    fs::create_directories(config);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    pylox::LoadChannelLibrary();
    Host = std::make_unique<pylox::TWSLocalServerInstance>();
    Host->AddPlugin(ECHO_PLUGIN);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    Host->Start("127.0.0.1", port, false);
    std::string secret;
    std::getline(std::ifstream(config / "Solvanta" / "Agent.secret"), secret);
    if (!Client.Open(port, secret)) return;
    // The announcement, then the plug-in's open packet.
    if (!Wait([this] { return Client.Received >= 2; })) return;
    const pylox::TFSChannelData open =
        pylox::DecodePacket(Client.Last.constData(), static_cast<std::size_t>(Client.Last.size()));
    if (open.Cmd != VC_CMD_OPEN) return;
    Channel = pylox::TFSChannelData{.SessionId = "S1",
                                    .SourceId = open.SourceId,
                                    .Name = open.Name,
                                    .MgrHandle = open.MgrHandle,
                                    .Origin = pylox::oriClient,
                                    .Cmd = VC_CMD_LINK};
    Client.Socket.sendBinaryMessage(Encoded(Channel));
    Channel.Cmd = VC_CMD_DATA;
    Ready = true;
  }

  static QByteArray Encoded(const pylox::TFSChannelData& packet) {
    const std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
  }
  QByteArray DataPacket(std::size_t payload) {
    pylox::TFSChannelData packet = Channel;
    packet.Data.assign(payload, 0x5A);
    return Encoded(packet);
  }
};

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// One connection of the bare server: every message goes back as it came, one at a time.
class TEchoSession : public std::enable_shared_from_this<TEchoSession> {
public:
  explicit TEchoSession(tcp::socket socket) : FWs(std::move(socket)) {}
  void Run() {
    // Set up as the Agent's server is: whole messages in one frame each, the same bound.
    FWs.read_message_max(64ull << 20);
    FWs.auto_fragment(false);
    FWs.async_accept([self = shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->Read();
    });
  }

private:
  void Read() {
    FWs.async_read(FBuffer, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (ec) return;
      self->FWs.binary(self->FWs.got_binary());
      self->FWs.async_write(self->FBuffer.data(),
                            [self](const beast::error_code& error, std::size_t) {
                              if (error) return;
                              self->FBuffer.consume(self->FBuffer.size());
                              self->Read();
                            });
    });
  }
  websocket::stream<beast::tcp_stream> FWs;
  beast::flat_buffer FBuffer;
};

// A bare Beast WebSocket echo server on a thread of its own, and its client.
struct TBareSide {
  net::io_context Io{1};
  tcp::acceptor Acceptor{Io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::thread Thread;
  TClient Client;
  bool Ready = false;

  TBareSide() {
    Accept();
    Thread = std::thread([this] { Io.run(); });
    Ready = Client.Open(Acceptor.local_endpoint().port());
  }
  void Accept() {
    Acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<TEchoSession>(std::move(socket))->Run();
      Accept();
    });
  }
};

TAgentSide& Agent() {
  App();
  static TAgentSide* side = new TAgentSide();
  return *side;
}

TBareSide& Bare() {
  App();
  static TBareSide* side = new TBareSide();
  return *side;
}

void BM_AgentRoundTrip(benchmark::State& state) {
  TAgentSide& agent = Agent();
  if (!agent.Ready) {
    state.SkipWithError("the Agent's core did not come up");
    return;
  }
  const QByteArray message = agent.DataPacket(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    agent.Client.RoundTrip(message);
  const pylox::TFSChannelData echo = pylox::DecodePacket(
      agent.Client.Last.constData(), static_cast<std::size_t>(agent.Client.Last.size()));
  if (echo.Cmd != VC_CMD_DATA || echo.Data.size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("no echo of the packet");
  }
  state.SetBytesProcessed(state.iterations() * message.size());
}

void BM_BareEchoRoundTrip(benchmark::State& state) {
  TBareSide& bare = Bare();
  if (!bare.Ready) {
    state.SkipWithError("the echo server did not come up");
    return;
  }
  // The very message the Agent's client sends.
  const QByteArray message = Agent().DataPacket(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    bare.Client.RoundTrip(message);
  if (bare.Client.Last != message) state.SkipWithError("echo differs");
  state.SetBytesProcessed(state.iterations() * message.size());
}

BENCHMARK(BM_AgentRoundTrip)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEchoRoundTrip)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Streams of 1 MiB packets: each one to the plug-in and back.
BENCHMARK(BM_AgentRoundTrip)
    ->Name("BM_AgentStream")
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoRoundTrip)
    ->Name("BM_BareEchoStream")
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
