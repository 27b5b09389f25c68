// The WebSocket connector against real clients, and its registration against a local HTTP server.
#include "agent/connector_ws.h"
#include "agent_test_support.h"
#include "http_test_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

using namespace agent_test;
using pylox::TChannelsConnectorWS;
using pylox::TFSChannelData;

namespace {

// A connector whose registration clock the test sets.
class TClockedConnector : public TChannelsConnectorWS {
public:
  // Holds still until a test assigns it, so the time between registrations is exactly what the
  // test sets, however slowly the test runs.
  TClock::time_point Moment = TClock::now();

protected:
  TClock::time_point Now() const override { return Moment; }
};

// One call of the data callback. The bytes are copied out of the buffer, so a record can be
// checked after the callback has returned.
struct Delivered {
  std::string SourceId, Name;
  VC_HANDLE Mgr = 0;
  QByteArray Bytes;
};

// Runs a connector in the server role and records what its three callbacks report, in order of
// arrival. Tests that need another role, a session id or a registration address set it themselves
// before the step that uses it.
struct ConnectorFixture : ::testing::Test {
  void SetUp() override {
    App();
    // With no address set, starting the connector involves no HTTP server; the registration tests
    // supply their own.
    connector.SetRegisterInstanceURL({});
    connector.SetOrigin(pylox::oriServer);
    connector.SetOnDataAvailable([this](pylox::TChannelsConnector*, const std::string& sourceId,
                                        const std::string& name, VC_HANDLE mgr, const void* buffer,
                                        std::int32_t length) {
      delivered.push_back(
          {sourceId, name, mgr, QByteArray(static_cast<const char*>(buffer), length)});
    });
    connector.SetOnConnectionOpen(
        [this](pylox::TChannelsConnector*, const std::string& id) { opened.push_back(id); });
    connector.SetOnConnectionClosed(
        [this](pylox::TChannelsConnector*, const std::string& id) { closed.push_back(id); });
  }
  // Probing is off, so the connector either gets the chosen port or fails here. Call this before
  // setting a registration address: with one set and no browser connected, GetActive returns false
  // even though the server listens, and the assertion would fail.
  void StartOnFreePort() {
    connector.SetTryOtherPorts(false);
    connector.SetBasePort(FreePort());
    connector.Start();
    ASSERT_TRUE(connector.GetActive()) << connector.LastError();
  }
  // Asks the connector for its port on each call, so it is meaningful only after a start.
  QString Url() const { return LocalUrl(connector.Port()); }

  TClockedConnector connector;
  std::vector<Delivered> delivered;
  std::vector<std::string> opened, closed;
};

// The encoded form has to survive a round trip through UTF-8, because one test also sends it as a
// text message. That test also expects the source id, name and handle given here, so change them
// together.
TFSChannelData SamplePacket() {
  return TFSChannelData{.SessionId = "S",
                        .SourceId = "42",
                        .Name = "print",
                        .MgrHandle = 0x34,
                        .PacketNumber = 3,
                        .Origin = pylox::oriClient,
                        .Cmd = VC_CMD_DATA,
                        .Data = {'h', 'i'}};
}

// The byte array takes its own copy, so it outlives the local vector.
QByteArray Encoded(const TFSChannelData& packet) {
  const std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

} // namespace

TEST(ConnectorSettings, RegisterInstanceUrlLosesOneClosingSlash) {
  TChannelsConnectorWS connector;
  for (auto [given, stored] :
       std::vector<std::pair<std::string, std::string>>{{"http://gw//", "http://gw/"},
                                                        {"http://gw/", "http://gw"},
                                                        {"", ""},
                                                        {"http://gw", "http://gw"}}) {
    connector.SetRegisterInstanceURL(given);
    EXPECT_EQ(connector.RegisterInstanceURL(), stored) << given;
  }
  EXPECT_EQ(connector.SourceId(), pylox::GetProcessIdString());
}

TEST_F(ConnectorFixture, ProbesTheNextPortsAndRegistersTheOneItListensOn) {
  THttpTestServer http(200);
  // Four ports in a row: the loop below occupies base to base + 2 and leaves base + 3 free. With
  // base 40000, ports 40000 to 40002 are taken and the connector must end on 40003.
  const int base = FreePortRun(4);
  ASSERT_NE(base, 0);
  std::vector<std::unique_ptr<QTcpServer>> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(std::make_unique<QTcpServer>());
    ASSERT_TRUE(taken.back()->listen(QHostAddress::LocalHost, static_cast<quint16>(base + i)));
  }
  connector.SetBasePort(base);
  connector.SetSessionId("SID7");
  // The added slash must be dropped again, or the request line checked below would begin with
  // "//register".
  connector.SetRegisterInstanceURL(http.BaseUrl() + "/");
  connector.Start();
  EXPECT_EQ(connector.Port(), base + 3);
  EXPECT_TRUE(connector.Started());
  EXPECT_EQ(connector.LastError(), "");
  // Read without waiting: Start has already sent the registration by the time it returns.
  const std::vector<std::string> requests = http.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")),
            "GET /register?origin=server&sessionid=SID7&address=127.0.0.1:" +
                std::to_string(base + 3) + " HTTP/1.1");
  EXPECT_NE(requests[0].find("Connection: keep-alive"), std::string::npos);
  EXPECT_NE(requests[0].find("Cache-Control: no-cache"), std::string::npos);
}

TEST_F(ConnectorFixture, WithoutProbingATakenPortFailsAfterOneAttempt) {
  QTcpServer taken;
  // Port 0 lets the system choose a free port, which this server then holds until the test ends.
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  connector.SetTryOtherPorts(false);
  connector.SetBasePort(taken.serverPort());
  connector.Start();
  EXPECT_EQ(connector.Port(), taken.serverPort());
  EXPECT_EQ(connector.LastError(), "Cannot start WebSocket Server");
  EXPECT_FALSE(connector.GetActive());
  EXPECT_TRUE(connector.Started()); // started, though not listening
}

TEST_F(ConnectorFixture, StartTwiceReusesThePort) {
  StartOnFreePort();
  const int port = connector.Port();
  // Probing is off, so if the first listener still held the port, this start could not move on to
  // the next one and would end inactive.
  connector.Start();
  EXPECT_EQ(connector.Port(), port);
  EXPECT_TRUE(connector.GetActive()) << connector.LastError();
}

TEST_F(ConnectorFixture, BrowsersComeAndGoEachAnnouncedToItself) {
  connector.SetSessionId("SID77");
  StartOnFreePort();
  TTestClient first, second;
  ASSERT_TRUE(first.Open(Url()));
  // Waiting for the first browser to be counted before opening the second fixes the order of the
  // ids: ids[0] below is the first browser, ids[1] the second.
  ASSERT_TRUE(WaitUntil([&] { return connector.ConnectionCount() == 1; }));
  ASSERT_TRUE(second.Open(Url()));
  ASSERT_TRUE(WaitUntil([&] { return connector.ConnectionCount() == 2; }));
  // One announcement per new connection, to that browser alone.
  ASSERT_TRUE(first.WaitMessages(1));
  ASSERT_TRUE(second.WaitMessages(1));
  // WaitMessages is satisfied by the first message, so this pause gives a surplus announcement
  // time to arrive before the exact counts are checked.
  Pump(50);
  EXPECT_EQ(first.Binary.size(), 1u);
  EXPECT_EQ(second.Binary.size(), 1u);
  const TFSChannelData announcement = pylox::DecodePacket(
      second.Binary[0].constData(), static_cast<size_t>(second.Binary[0].size()));
  EXPECT_EQ(announcement.Cmd, static_cast<std::uint32_t>(VC_CMD_INTERNAL));
  EXPECT_EQ(std::string(announcement.Data.begin(), announcement.Data.end()),
            R"({"sessionId":"SID77","keepChannels":true})");
  EXPECT_EQ(opened.size(), 2u);

  // Taken while both are connected, since the id of a closed browser is gone from the list
  // afterwards.
  const std::vector<std::string> ids = connector.Connections();
  first.Socket().close();
  ASSERT_TRUE(WaitUntil([&] { return connector.ConnectionCount() == 1; }));
  EXPECT_EQ(connector.Connections(), std::vector<std::string>{ids[1]});
  EXPECT_EQ(closed, std::vector<std::string>{ids[0]});
  // Losing one of two browsers is no error; the message appears only when the last one leaves.
  EXPECT_EQ(connector.LastError(), "");
  second.Socket().close();
  ASSERT_TRUE(WaitUntil([&] { return connector.ConnectionCount() == 0; }));
  EXPECT_EQ(connector.LastError(), "Browser disconnected");
}

TEST_F(ConnectorFixture, BrowserMessagesDecodedOrDropped) {
  StartOnFreePort();
  TTestClient client;
  ASSERT_TRUE(client.Open(Url()));
  const QByteArray packet = Encoded(SamplePacket());
  ASSERT_TRUE(QString::fromUtf8(packet).toUtf8() == packet); // the sample is plain ASCII

  // The two bad messages go first on the same socket, which keeps order. Once both valid packets
  // have been delivered, the bad ones have been handled too, so two deliveries show that they were
  // dropped.
  client.Socket().sendBinaryMessage(QByteArray("\xff\xff\xff\xff", 4)); // not a packet
  client.Socket().sendTextMessage("not a packet {");
  client.Socket().sendBinaryMessage(packet);
  client.Socket().sendTextMessage(QString::fromUtf8(packet)); // a packet in text form
  ASSERT_TRUE(WaitUntil([&] { return delivered.size() == 2; }));
  for (const Delivered& d : delivered) {
    EXPECT_EQ(d.SourceId, "42");
    EXPECT_EQ(d.Name, "print");
    EXPECT_EQ(d.Mgr, 0x34u);
    EXPECT_EQ(d.Bytes, packet); // the whole packet, not only its payload
  }
  // A message that cannot be decoded costs the browser only that message, not its connection.
  EXPECT_EQ(client.Socket().state(), QAbstractSocket::ConnectedState);
}

TEST_F(ConnectorFixture, ClientOriginWritesToTheNewestBrowserOnly) {
  connector.SetOrigin(pylox::oriClient);
  StartOnFreePort();
  const QByteArray packet = Encoded(SamplePacket());
  // With no browser connected, a write still returns 0, so the result does not tell whether
  // anybody received the packet.
  EXPECT_EQ(connector.Write(1, packet.constData(), static_cast<std::int32_t>(packet.size())), 0);
  TTestClient older, newer;
  ASSERT_TRUE(older.Open(Url()));
  ASSERT_TRUE(newer.Open(Url()));
  ASSERT_TRUE(WaitUntil([&] { return connector.ConnectionCount() == 2; }));
  Pump(50);
  // Drops whatever arrived on connecting, so that the first message seen below can only come from
  // the write.
  older.Binary.clear();
  newer.Binary.clear();
  EXPECT_EQ(connector.Write(1, packet.constData(), static_cast<std::int32_t>(packet.size())), 0);
  ASSERT_TRUE(newer.WaitMessages(1));
  // Gives a copy sent to the older browser by mistake time to show up.
  Pump(50);
  EXPECT_EQ(newer.Binary[0], packet);
  EXPECT_TRUE(older.Binary.empty());
}

TEST_F(ConnectorFixture, WssWithoutCertificateSaysWhyAndNeverListensInClearText) {
  connector.SetSSL(true);
  connector.SetKeyFile("/nonexistent/key.pem");
  connector.SetCertFile("/nonexistent/cert.pem");
  // Probing is on deliberately: the unchanged port below then shows that the connector gave up by
  // itself, not that it was forbidden to look further.
  connector.SetTryOtherPorts(true);
  const int port = FreePort();
  connector.SetBasePort(port);
  connector.Start();
  EXPECT_FALSE(connector.GetActive());
  EXPECT_EQ(connector.Port(), port); // no other port tried for a certificate problem
  // A result of 0 from rfind with position 0 means that the text starts with this prefix. The
  // reason, here naming the certificate file, follows on the next line.
  EXPECT_EQ(connector.LastError().rfind("Cannot start WebSocket Server\r\n", 0), 0u);
  EXPECT_NE(connector.LastError().find("/nonexistent/cert.pem"), std::string::npos);
  TTestClient plain;
  EXPECT_FALSE(plain.Open(LocalUrl(port), 2000));
}

// --- registration ------------------------------------------------------------------------------

TEST_F(ConnectorFixture, RegistrationOutcomes) {
  THttpTestServer ok(200), failing(500);
  const int unreachable = FreePort();
  struct Case {
    const char* name;
    std::string url;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"success", ok.BaseUrl(), true},
      {"error status", failing.BaseUrl(), false},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(unreachable), false},
  };
  // Started before an address is set, so the start itself registers nothing and each case below
  // makes exactly one attempt.
  StartOnFreePort();
  for (const Case& c : cases) {
    connector.SetRegisterInstanceURL(c.url);
    connector.RegisterInstance();
    if (c.succeeds) {
      EXPECT_EQ(connector.LastError(), "") << c.name;
    } else {
      EXPECT_EQ(connector.LastError().rfind("Cannot register instance. Check HTTP Server.\r\n", 0),
                0u)
          << c.name << ": " << connector.LastError();
      // The prefix with its line break is 46 characters long, so a size above 47 means at least
      // two characters of reason.
      EXPECT_GT(connector.LastError().size(), 47u) << c.name; // the reason follows
    }
  }
  // An error status is not retried within the call.
  EXPECT_EQ(failing.Requests().size(), 1u);
  // A failed registration leaves the server listening: a browser can still connect.
  TTestClient client;
  EXPECT_TRUE(client.Open(Url()));
}

// GetActive is more than a getter: with an address set and no browser connected, it returns false
// and registers again if five seconds have passed since the last registration. The test moves the
// clock and counts requests to find the limit.
TEST_F(ConnectorFixture, RegistrationRepeatsAtMostEveryFiveSecondsWithoutBrowser) {
  THttpTestServer http(200);
  connector.SetRegisterInstanceURL(http.BaseUrl());
  connector.SetTryOtherPorts(false);
  connector.SetBasePort(FreePort());
  const auto start = connector.Moment;
  connector.Start(); // registers once
  ASSERT_EQ(http.Requests().size(), 1u);

  // Four seconds after the registration made by Start is too early, so the count stays at 1.
  connector.Moment = start + std::chrono::seconds(4);
  EXPECT_FALSE(connector.GetActive());
  EXPECT_EQ(http.Requests().size(), 1u);
  EXPECT_EQ(connector.LastError(), "Browser disconnected");

  // Exactly five seconds is enough; the limit itself counts as passed.
  connector.Moment = start + std::chrono::seconds(5);
  EXPECT_FALSE(connector.GetActive());
  EXPECT_EQ(http.Requests().size(), 2u);

  // With a browser the connector is active and registers nothing.
  TTestClient client;
  ASSERT_TRUE(client.Open(Url()));
  ASSERT_TRUE(WaitUntil([&] { return connector.ConnectionCount() == 1; }));
  // This is 55 seconds after the last registration, so the interval no longer holds anything back.
  // Only the connected browser keeps the count at 2.
  connector.Moment = start + std::chrono::seconds(60);
  EXPECT_TRUE(connector.GetActive());
  EXPECT_EQ(http.Requests().size(), 2u);
}

TEST_F(ConnectorFixture, RegistrationEscapesTheSessionIdAndUsesTlsForAnyCaseOfHttps) {
  THttpTestServer http(200);
  StartOnFreePort();
  // Unescaped, the "&" would start a new parameter and the "#" would cut off the rest of the
  // query, address included.
  connector.SetSessionId("SID 1&x=2#");
  connector.SetRegisterInstanceURL(http.BaseUrl());
  connector.RegisterInstance();
  const std::vector<std::string> requests = http.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("sessionid=SID%201%26x%3D2%23&address="), std::string::npos)
      << requests[0];

  // An upper-case scheme must still select TLS. The attempt fails against this server, but it has
  // to arrive there as a TLS attempt and not as a readable request.
  connector.SetRegisterInstanceURL(http.BaseUrl("HTTPS"));
  connector.RegisterInstance();
  EXPECT_EQ(http.TlsAttempts(), 1);
  EXPECT_EQ(http.Requests().size(), 1u); // nothing in clear text
  EXPECT_EQ(connector.LastError().rfind("Cannot register instance. Check HTTP Server.\r\n", 0), 0u);
}

TEST(ConnectorLifetime, DestroyedWhileTheCheckThreadRegisters) {
  App();
  THttpTestServer slow(500, 1500); // every registration fails, after a while
  // Held by pointer so that the test can destroy it at a chosen moment, and with the real clock,
  // since the check thread has to see real time pass.
  auto connector = std::make_unique<TChannelsConnectorWS>();
  connector->SetRegisterInstanceURL(slow.BaseUrl());
  connector->SetTryOtherPorts(false);
  connector->SetBasePort(FreePort());
  connector->Start(); // one failed registration
  ASSERT_EQ(slow.Requests().size(), 1u);
  // Switched on only after Start has returned, so the first request is known to be Start's and the
  // second the check thread's.
  connector->SetAutoReconnect(true);
  // The check thread's next round asks GetActive, which registers again: wait until that request
  // is in the server, then destroy the connector under it.
  ASSERT_TRUE(WaitUntil([&] { return slow.Requests().size() == 2; }, 10000));
  const auto start = std::chrono::steady_clock::now();
  connector.reset();
  // The destructor waited for the running check to end before anything of the connector went.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // no further check arrives
  EXPECT_EQ(slow.Requests().size(), 2u);
}
