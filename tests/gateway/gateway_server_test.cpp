// The gateway server in the test's own process, reached through real loopback sockets: raw HTTP
// requests, and QWebSocket clients standing for gateway connectors (which show the connector
// secret in their handshake) and relay pages (which send the page secret as their hello).
#include "gateway/server/gateway_server.h"
#include "gateway_test_support.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gateway {
namespace {

namespace fs = std::filesystem;
using gateway_test::App;
using gateway_test::Pump;
using gateway_test::Settle;

// Starts a TGatewayServer on a free loopback port and reaches it as outside clients would. Request
// sends raw bytes and gathers the answer until the connection ends, while Open, through Connector
// and Page, makes WebSocket links whose TLink records what arrives. The client sockets deliver
// their signals only while events run, so a test has to call Pump or Settle after sending and
// before it looks at the results. Session reads the server's own view, which is compared with what
// the links saw.
struct THttpAnswer {
  int Status = 0;
  std::string Text; // head and body
};

class TGatewayServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    App();
    FDir = fs::temp_directory_path() /
           ("solvanta-gwserver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    std::string storeError;
    ASSERT_TRUE(FStore.Open((FDir / "state").string(), storeError)) << storeError;
    FServer = std::make_unique<TGatewayServer>(FStore);
    QString error;
    ASSERT_TRUE(FServer->Listen(QHostAddress::LocalHost, 0, error)) << error.toStdString();
    FPort = FServer->Port();
  }
  void TearDown() override {
    FServer.reset();
    fs::remove_all(FDir);
  }

  // Creates a session as "session new" does; its secrets are kept for the links of the test.
  const TSessionSecrets& Create(const std::string& sessionId) {
    std::string error;
    TSessionSecrets secrets;
    EXPECT_TRUE(FStore.Create(sessionId, false, secrets, error)) << error;
    return FSecrets[sessionId] = secrets;
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  QString PageOrigin() const { return QString::fromStdString("http://" + Host()); }

  THttpAnswer Request(const std::string& head, const QHostAddress& from = QHostAddress()) {
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    if (!from.isNull()) socket.bind(from);
    socket.connectToHost(QHostAddress::LocalHost, FPort);
    if (!Pump([&] { return socket.state() == QAbstractSocket::ConnectedState; })) return {};
    socket.write(QByteArray::fromStdString(head));
    Pump([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    received += socket.readAll();
    THttpAnswer answer;
    answer.Text = received.toStdString();
    if (answer.Text.rfind("HTTP/1.1 ", 0) == 0) answer.Status = std::stoi(answer.Text.substr(9, 3));
    return answer;
  }

  THttpAnswer Get(const std::string& target, const std::string& extraHeaders = {}) {
    return Request("GET " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + extraHeaders +
                   "\r\n");
  }

  // A client link. A page sends its hello as soon as it is open, as the relay page does.
  struct TLink {
    explicit TLink(const QString& origin) : Socket(origin) {
      QObject::connect(&Socket, &QWebSocket::connected, [this] {
        Connected = true;
        if (!Hello.isEmpty()) Socket.sendTextMessage(Hello);
      });
      QObject::connect(&Socket, &QWebSocket::disconnected, [this] { Disconnected = true; });
      QObject::connect(&Socket, &QWebSocket::binaryMessageReceived,
                       [this](const QByteArray& message) { Binary.push_back(message); });
      QObject::connect(&Socket, &QWebSocket::textMessageReceived,
                       [this](const QString& message) { Text.push_back(message); });
    }
    QWebSocket Socket;
    QString Hello;
    bool Connected = false;
    bool Disconnected = false;
    std::vector<QByteArray> Binary;
    std::vector<QString> Text;
  };

  static QString HelloWith(const std::string& secret) {
    return QString::fromStdString("{\"type\":\"hello\",\"secret\":\"" + secret + "\"}");
  }

  std::unique_ptr<TLink> Open(const std::string& path, const std::string& sessionId,
                              const QString& origin, const std::string& bearer = {},
                              const QString& hello = {}) {
    auto link = std::make_unique<TLink>(origin);
    link->Hello = hello;
    QNetworkRequest request(
        QUrl(QString::fromStdString("ws://" + Host() + path + "?sessionid=" + sessionId)));
    if (!bearer.empty())
      request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + bearer));
    link->Socket.open(request);
    Pump([&] { return link->Connected || link->Disconnected; });
    return link;
  }
  // With the session's own secret unless another is given.
  std::unique_ptr<TLink> Connector(const std::string& sessionId, const char* secret = nullptr) {
    return Open("/", sessionId, QString(),
                secret != nullptr ? secret : FSecrets[sessionId].Connector);
  }
  std::unique_ptr<TLink> Page(const std::string& sessionId, const char* secret = nullptr) {
    return Open(BROWSER_PATH, sessionId, PageOrigin(), {},
                HelloWith(secret != nullptr ? secret : FSecrets[sessionId].Page));
  }
  // A page is taken once its hello has been read: then it shows on the session.
  bool PageTaken(const std::string& sessionId) {
    return Pump([&] {
      const TSessionStatus* status = Session(sessionId);
      return status != nullptr && status->PageLinked;
    });
  }

  const TSessionStatus* Session(const std::string& sessionId) {
    FStatus = FServer->Sessions();
    for (const TSessionStatus& status : FStatus)
      if (status.SessionId == sessionId) return &status;
    return nullptr;
  }

  fs::path FDir;
  TSessionStore FStore;
  std::unique_ptr<TGatewayServer> FServer;
  std::map<std::string, TSessionSecrets> FSecrets;
  quint16 FPort = 0;
  std::vector<TSessionStatus> FStatus;
};

// Holds each byte value once, zero included, so treating a message as text or stopping at a zero
// byte would change it.
QByteArray AllByteValues() {
  QByteArray bytes;
  for (int i = 0; i < 256; ++i)
    bytes.append(static_cast<char>(i));
  return bytes;
}

TEST_F(TGatewayServerTest, ForwardsMessagesUnchangedWithinOneSessionOnly) {
  Create("A");
  Create("B");
  auto connectorA = Connector("A");
  ASSERT_TRUE(connectorA->Connected);
  // Before the page is there, a message has no other side and is dropped.
  connectorA->Socket.sendBinaryMessage("early");
  auto pageA = Page("A");
  auto connectorB = Connector("B");
  auto pageB = Page("B");
  ASSERT_TRUE(pageA->Connected && connectorB->Connected && pageB->Connected);
  // Each page hears that its session's connector is there.
  ASSERT_TRUE(Pump([&] { return !pageA->Text.empty() && !pageB->Text.empty(); }));
  EXPECT_EQ(pageA->Text.front(), "{\"type\":\"paired\",\"agentPort\":0}");

  const QByteArray down = AllByteValues();
  const QByteArray up = QByteArray(70000, '\0') + AllByteValues();
  connectorA->Socket.sendBinaryMessage(down);
  pageA->Socket.sendBinaryMessage(up);
  connectorB->Socket.sendBinaryMessage("for B");
  ASSERT_TRUE(Pump([&] {
    return pageA->Binary.size() == 1 && connectorA->Binary.size() == 1 && pageB->Binary.size() == 1;
  }));
  EXPECT_EQ(pageA->Binary[0], down);
  EXPECT_EQ(connectorA->Binary[0], up);
  EXPECT_EQ(pageB->Binary[0], "for B");
  Settle();
  EXPECT_EQ(pageA->Binary.size(), 1u) << "the early message was dropped, B's stayed in B";
  EXPECT_TRUE(connectorB->Binary.empty());

  const TSessionStatus* a = Session("A");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->ConnectorLinked && a->PageLinked);
  EXPECT_EQ(a->ToPagePackets, 1u);
  EXPECT_EQ(a->ToPageBytes, 256u);
  EXPECT_EQ(a->ToConnectorPackets, 1u);
  EXPECT_EQ(a->ToConnectorBytes, static_cast<std::uint64_t>(up.size()));
  EXPECT_EQ(a->DroppedPackets, 1u);
}

// Only the page knows whether it reached an Agent: the status shows what the current page last
// said, never what a connector, a replaced page or a malformed text claims.
TEST_F(TGatewayServerTest, ShowsWhatThePageSaysOfItsAgentLink) {
  Create("S");
  auto connector = Connector("S");
  auto page = Page("S");
  ASSERT_TRUE(connector->Connected && PageTaken("S"));
  const auto agentLinked = [&] {
    Settle();
    const TSessionStatus* status = Session("S");
    return status != nullptr && status->AgentLinked;
  };
  const auto full = [&] {
    return Get("/", "Authorization: Bearer " + FStore.AdminToken() + "\r\n").Text;
  };
  EXPECT_FALSE(agentLinked()) << "a new page has no Agent yet";
  EXPECT_NE(full().find("<td>0</td><td>searching</td></tr>"), std::string::npos) << full();

  struct TCase {
    const char* Name;
    TLink* From;
    const char* Text;
    bool Linked;
  } cases[] = {
      {"a connector cannot say it", connector.get(), R"({"type":"agent","linked":true})", false},
      {"the page says it", page.get(), R"({"type":"agent","linked":true})", true},
      {"not a yes or no", page.get(), R"({"type":"agent","linked":"no"})", true},
      {"another type", page.get(), R"({"type":"hello","linked":false})", true},
      {"not JSON", page.get(), "agent linked false", true},
      {"the page takes it back", page.get(), R"({"type":"agent","linked":false})", false},
      {"and says it again", page.get(), R"({"type":"agent","linked":true})", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.From->Socket.sendTextMessage(QString::fromUtf8(c.Text));
    EXPECT_EQ(agentLinked(), c.Linked);
  }
  EXPECT_NE(full().find("<td>0</td><td>linked</td></tr>"), std::string::npos) << full();
  const std::string summary = Get("/").Text;
  EXPECT_NE(summary.find("<td>linked</td><td>linked</td><td>linked</td></tr>"), std::string::npos)
      << summary;

  // A newer page starts without an Agent, whatever the older one said.
  auto newer = Page("S");
  ASSERT_TRUE(newer->Connected);
  ASSERT_TRUE(Pump([&] { return page->Disconnected; }));
  ASSERT_TRUE(PageTaken("S"));
  EXPECT_FALSE(agentLinked());
}

TEST_F(TGatewayServerTest, EitherSideLeavingClosesTheOther) {
  Create("S");
  for (const bool pageLeaves : {true, false}) {
    SCOPED_TRACE(pageLeaves ? "page leaves" : "connector leaves");
    auto connector = Connector("S");
    auto page = Page("S");
    ASSERT_TRUE(connector->Connected && page->Connected);
    TLink& leaving = pageLeaves ? *page : *connector;
    TLink& staying = pageLeaves ? *connector : *page;
    leaving.Socket.close();
    EXPECT_TRUE(Pump([&] { return staying.Disconnected; }));
    EXPECT_TRUE(Pump([&] { return Session("S") == nullptr; }));
  }
}

TEST_F(TGatewayServerTest, ANewerLinkReplacesTheOlderAndEndsItsPair) {
  Create("S");
  Create("T");
  auto connector = Connector("S");
  auto oldPage = Page("S");
  ASSERT_TRUE(connector->Connected && oldPage->Connected);
  ASSERT_TRUE(Pump([&] { return !oldPage->Text.empty(); }));
  auto newPage = Page("S");
  ASSERT_TRUE(newPage->Connected);
  // The old pair goes whole: the connector must forget what it learnt through the old page.
  EXPECT_TRUE(Pump([&] { return oldPage->Disconnected && connector->Disconnected; }));
  Settle();
  EXPECT_FALSE(newPage->Disconnected);
  // The connector comes back and the new page is paired with it.
  auto again = Connector("S");
  ASSERT_TRUE(again->Connected);
  ASSERT_TRUE(Pump([&] { return !newPage->Text.empty(); }));
  again->Socket.sendBinaryMessage("after");
  ASSERT_TRUE(Pump([&] { return !newPage->Binary.empty(); }));
  EXPECT_EQ(newPage->Binary[0], "after");

  // Without a page, a newer connector only replaces the older one.
  auto lone = Connector("T");
  auto newer = Connector("T");
  EXPECT_TRUE(Pump([&] { return lone->Disconnected; }));
  auto page = Page("T");
  ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));
  EXPECT_FALSE(newer->Disconnected);
}

TEST_F(TGatewayServerTest, DropsALinkThatStopsAnsweringPingsWithItsPair) {
  FServer->SetPingInterval(500);
  Create("Q");
  Create("R");
  // A connector that completes its handshake and then reads nothing more, as a peer that
  // vanished would.
  QTcpSocket silent;
  QByteArray answer;
  QObject::connect(&silent, &QTcpSocket::readyRead, [&] {
    if (!answer.contains("\r\n\r\n")) answer += silent.readAll();
  });
  silent.connectToHost(QHostAddress::LocalHost, FPort);
  ASSERT_TRUE(Pump([&] { return silent.state() == QAbstractSocket::ConnectedState; }));
  silent.write(QByteArray::fromStdString(
      "GET /?sessionid=Q HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " +
      FSecrets["Q"].Connector + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(Pump([&] { return answer.contains("\r\n\r\n"); }));
  ASSERT_TRUE(answer.startsWith("HTTP/1.1 101")) << answer.toStdString();
  auto page = Page("Q");
  ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));
  // A pair whose ends answer (QWebSocket does by itself) stays.
  auto connector = Connector("R");
  auto other = Page("R");

  EXPECT_TRUE(Pump([&] { return page->Disconnected; }));
  EXPECT_TRUE(Pump([&] { return silent.state() == QAbstractSocket::UnconnectedState; }));
  Settle(1500); // three more rounds of pings
  EXPECT_FALSE(connector->Disconnected || other->Disconnected);
  EXPECT_EQ(Session("Q"), nullptr);
}

TEST_F(TGatewayServerTest, RefusesLinksFromOtherOrigins) {
  Create("O");
  struct TCase {
    const char* Path;
    QString Origin;
    bool Accepted;
  };
  const TCase cases[] = {
      {BROWSER_PATH, PageOrigin(), true},
      {BROWSER_PATH, QString(), false},
      {BROWSER_PATH, "http://evil.example", false},
      {BROWSER_PATH, PageOrigin() + ".evil.example", false},
      {BROWSER_PATH, "https://" + QString::fromStdString(Host()), false},
      {"/", QString(), true},
      {"/", PageOrigin(), false}, // a script of any page is no gateway connector
  };
  for (const TCase& c : cases) {
    auto link = Open(c.Path, "O", c.Origin, FSecrets["O"].Connector, HelloWith(FSecrets["O"].Page));
    EXPECT_EQ(link->Connected, c.Accepted) << c.Path << " " << c.Origin.toStdString();
    link->Socket.close();
    Pump([&] { return Session("O") == nullptr; });
  }
  // Nor is a session id outside the allowed characters taken.
  EXPECT_FALSE(Connector("a%3Cb")->Connected);
  EXPECT_FALSE(Connector(std::string(MAX_SESSION_ID_CHARS + 1, 'x'))->Connected);
}

TEST_F(TGatewayServerTest, RegistersInstancesAndShowsThemWithTheSessions) {
  Create("R1");
  const std::string bearer = "Authorization: Bearer " + FSecrets["R1"].Page + "\r\n";
  EXPECT_EQ(Get("/register?origin=server&sessionid=R1&address=127.0.0.1:6590", bearer).Status, 200);
  const THttpAnswer bad =
      Get("/register?origin=server&sessionid=%3Cb%3E&address=127.0.0.1:6590", bearer);
  EXPECT_EQ(bad.Status, 400);
  EXPECT_NE(bad.Text.find("sessionid"), std::string::npos) << bad.Text;
  EXPECT_EQ(Get("/register?origin=server&sessionid=R1&address=10.1.1.1:6590", bearer).Status, 400);

  // The page hears the registered Agent port when it is paired.
  auto connector = Connector("R1");
  auto page = Page("R1");
  ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));
  EXPECT_EQ(page->Text.front(), "{\"type\":\"paired\",\"agentPort\":6590}");
  connector->Socket.sendBinaryMessage("x");
  ASSERT_TRUE(Pump([&] { return !page->Binary.empty(); }));

  const THttpAnswer status = Get("/", "Authorization: Bearer " + FStore.AdminToken() + "\r\n");
  EXPECT_EQ(status.Status, 200);
  EXPECT_NE(status.Text.find("<tr><td>server</td><td>R1</td><td>127.0.0.1:6590</td>"),
            std::string::npos)
      << status.Text;
  EXPECT_NE(status.Text.find("<tr><td>R1</td><td>linked</td><td>linked</td><td>1</td><td>1</td>"),
            std::string::npos);
  EXPECT_EQ(status.Text.find("<b>"), std::string::npos);
}

TEST_F(TGatewayServerTest, AnswersHttpRequestsByRule) {
  struct TCase {
    std::string Head;
    int Status;
    const char* Contains;
  };
  const std::string host = "Host: " + Host() + "\r\n";
  // The Contains text of each case tells apart answers that share a status. The first two cases
  // show that agentport may be left out, while a value of 0 is refused. A Host field must name the
  // loopback address or localhost with the server's port. An upgrade with another protocol version
  // gets 426 and is told the version that is accepted.
  const TCase cases[] = {
      {"GET /relay?sessionid=12345678 HTTP/1.1\r\n" + host + "\r\n", 200, "/relay.js"},
      {"GET /relay?sessionid=1&agentport=6600 HTTP/1.1\r\n" + host + "\r\n", 200, "relay"},
      {"GET /relay.js HTTP/1.1\r\n" + host + "\r\n", 200, "connectGateway"},
      {"GET /relay?sessionid=a%20b HTTP/1.1\r\n" + host + "\r\n", 400, "sessionid"},
      {"GET /relay HTTP/1.1\r\n" + host + "\r\n", 400, "sessionid"},
      {"GET /relay?sessionid=1&agentport=0 HTTP/1.1\r\n" + host + "\r\n", 400, "agentport"},
      {"GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404, "not found"},
      {"POST /register HTTP/1.1\r\n" + host + "\r\n", 405, "GET"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "host"},
      // A name that points at the loopback address from elsewhere (DNS rebinding).
      {"GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(FPort) + "\r\n\r\n", 400, "host"},
      {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(FPort) + "\r\n\r\n", 200, "gateway"},
      {"NONSENSE\r\n\r\n", 400, "bad request"},
      {"GET /?sessionid=1 HTTP/1.1\r\n" + host +
           "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       400, "no Sec-WebSocket-Key"},
      {"GET /?sessionid=1 HTTP/1.1\r\n" + host +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
           "a2V5a2V5a2V5a2V5a2V5aw==\r\n"
           "Sec-WebSocket-Version: 8\r\n\r\n",
       426, "Sec-WebSocket-Version: 13"},
  };
  for (const TCase& c : cases) {
    // Each case has a connection of its own, so a refused request cannot disturb the next.
    const THttpAnswer answer = Request(c.Head);
    EXPECT_EQ(answer.Status, c.Status) << c.Head;
    // The text may stand in the head or the body; the version expected with 426 is a header field.
    EXPECT_NE(answer.Text.find(c.Contains), std::string::npos) << c.Head << answer.Text;
  }
}

// A connector shows its session's connector secret in the handshake; everything else gets the
// same 403 before the upgrade, so a prober cannot even tell which sessions exist.
TEST_F(TGatewayServerTest, RefusesConnectorLinksWithoutTheirSessionsSecret) {
  const TSessionSecrets own = Create("C1");
  const TSessionSecrets other = Create("C2");
  struct TCase {
    const char* What;
    std::string SessionId;
    std::string Authorization; // the whole field value; none when empty
    int Status;
  };
  const TCase cases[] = {
      {"no secret", "C1", "", 403},
      {"a wrong secret", "C1", "Bearer " + std::string(64, 'a'), 403},
      {"another session's secret", "C1", "Bearer " + other.Connector, 403},
      {"the session's page secret", "C1", "Bearer " + own.Page, 403},
      {"a session never created", "C9", "Bearer " + own.Connector, 403},
      {"the secret not as a Bearer", "C1", "Basic " + own.Connector, 403},
      {"the secret with a byte more", "C1", "Bearer " + own.Connector + "0", 403},
      {"the session's own secret", "C1", "Bearer " + own.Connector, 101},
  };
  std::string refusal;
  for (const TCase& c : cases) {
    const std::string head =
        "GET /?sessionid=" + c.SessionId + " HTTP/1.1\r\nHost: " + Host() + "\r\n" +
        (c.Authorization.empty() ? "" : "Authorization: " + c.Authorization + "\r\n") +
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    QTcpSocket socket;
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, FPort);
    ASSERT_TRUE(Pump([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(QByteArray::fromStdString(head));
    ASSERT_TRUE(Pump([&] { return answer.contains("\r\n\r\n"); })) << c.What;
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray::number(c.Status))) << c.What << "\n"
                                                                               << answer.toStdString();
    if (c.Status == 403) {
      const std::string body = answer.mid(answer.indexOf("\r\n\r\n")).toStdString();
      if (refusal.empty()) refusal = body;
      EXPECT_EQ(body, refusal) << c.What << ": every refusal reads the same";
    }
    socket.abort();
    Pump([&] { return Session("C1") == nullptr; });
  }
  EXPECT_EQ(Session("C9"), nullptr);
}

// A page link says nothing in its handshake: it is accepted, and closed with 4403 unless its
// first message is a hello with the page secret, in time.
TEST_F(TGatewayServerTest, ClosesPageLinksThatDoNotShowThePageSecretInTime) {
  const TSessionSecrets own = Create("P1");
  const TSessionSecrets other = Create("P2");
  auto connector = Connector("P1");
  ASSERT_TRUE(connector->Connected);
  struct TCase {
    const char* What;
    std::string SessionId;
    QString Hello;        // sent as a text message at once; none when empty
    QByteArray Binary;    // sent instead of a hello
    bool HelloLate = false; // the hello comes after the deadline
  };
  const TCase cases[] = {
      {"no hello at all", "P1", {}, {}},
      {"a wrong secret", "P1", HelloWith(std::string(64, 'b')), {}},
      {"another session's page secret", "P1", HelloWith(other.Page), {}},
      {"the connector secret", "P1", HelloWith(own.Connector), {}},
      {"a session never created", "P9", HelloWith(own.Page), {}},
      {"no JSON", "P1", QString::fromStdString(own.Page), {}},
      {"another message type", "P1",
       QString::fromStdString("{\"type\":\"hi\",\"secret\":\"" + own.Page + "\"}"), {}},
      {"a packet before the hello", "P1", {}, "packet"},
      {"the right hello after 5 s", "P1", HelloWith(own.Page), {}, true},
  };
  std::vector<std::unique_ptr<TLink>> links;
  for (const TCase& c : cases) {
    links.push_back(Open(BROWSER_PATH, c.SessionId, PageOrigin(), {},
                         c.HelloLate ? QString() : c.Hello));
    ASSERT_TRUE(links.back()->Connected) << c.What;
    if (!c.Binary.isEmpty()) links.back()->Socket.sendBinaryMessage(c.Binary);
  }
  // The late hello goes just after the deadline.
  Pump([] { return false; }, HELLO_TIMEOUT_MS + 300);
  for (std::size_t i = 0; i < links.size(); ++i)
    if (cases[i].HelloLate && !links[i]->Disconnected)
      links[i]->Socket.sendTextMessage(cases[i].Hello);
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(cases[i].What);
    TLink& link = *links[i];
    EXPECT_TRUE(Pump([&] { return link.Disconnected; }));
    // Read as a number at once: 4403 lies outside Qt's enumeration of close codes.
    const int code = static_cast<int>(link.Socket.closeCode());
    EXPECT_EQ(code, CLOSE_NOT_THIS_SESSION);
    EXPECT_EQ(link.Socket.closeReason(), "not this session's page");
    EXPECT_TRUE(link.Text.empty()) << "no paired message to a page that is not the session's";
  }
  // None of them was taken as the session's page, and the connector stayed.
  ASSERT_NE(Session("P1"), nullptr);
  EXPECT_FALSE(Session("P1")->PageLinked);
  EXPECT_FALSE(connector->Disconnected);
  EXPECT_EQ(Session("P9"), nullptr);
  // The right hello in time pairs it.
  auto page = Page("P1");
  ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));
  connector->Socket.sendBinaryMessage("through");
  ASSERT_TRUE(Pump([&] { return !page->Binary.empty(); }));
  // A page link from another origin is refused before the upgrade, whatever it would say next.
  auto forged = Open(BROWSER_PATH, "P1", "http://evil.example", {}, HelloWith(own.Page));
  EXPECT_FALSE(forged->Connected);
  Settle();
  EXPECT_FALSE(page->Disconnected);
}

// Only a link that presented the right secret replaces a live one; one that did replaces it.
TEST_F(TGatewayServerTest, ALiveLinkIsReplacedOnlyByOneWithTheSecret) {
  Create("L");
  const TSessionSecrets other = Create("M");
  for (const bool pageSide : {true, false}) {
    SCOPED_TRACE(pageSide ? "page" : "connector");
    auto connector = Connector("L");
    auto page = Page("L");
    ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));
    const std::string wrong = pageSide ? other.Page : other.Connector;
    auto intruder = pageSide ? Page("L", wrong.c_str()) : Connector("L", wrong.c_str());
    EXPECT_TRUE(Pump([&] { return intruder->Disconnected; }));
    Settle();
    EXPECT_FALSE(connector->Disconnected || page->Disconnected) << "the live pair stays";
    connector->Socket.sendBinaryMessage("still here");
    ASSERT_TRUE(Pump([&] { return page->Binary.size() == 1; }));

    auto rightful = pageSide ? Page("L") : Connector("L");
    ASSERT_TRUE(rightful->Connected);
    EXPECT_TRUE(Pump([&] { return connector->Disconnected && page->Disconnected; }))
        << "the replaced pair goes whole";
    rightful->Socket.close();
    ASSERT_TRUE(Pump([&] { return Session("L") == nullptr; }));
  }
}

TEST_F(TGatewayServerTest, StatusPageShowsOnlyCountsWithoutTheAdminToken) {
  const TSessionSecrets secrets = Create("status-session");
  ASSERT_EQ(Get("/register?origin=server&sessionid=status-session&address=127.0.0.1:6590",
                "Authorization: Bearer " + secrets.Page + "\r\n")
                .Status,
            200);
  auto connector = Connector("status-session");
  auto page = Page("status-session");
  ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));

  struct TCase {
    const char* What;
    std::string Authorization;
    bool Full;
  };
  const TCase cases[] = {
      {"no token", "", false},
      {"a wrong token", "Authorization: Bearer " + std::string(64, '0') + "\r\n", false},
      {"a session's secret", "Authorization: Bearer " + secrets.Connector + "\r\n", false},
      {"the admin token", "Authorization: Bearer " + FStore.AdminToken() + "\r\n", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const THttpAnswer answer = Get("/", c.Authorization);
    EXPECT_EQ(answer.Status, 200);
    for (const std::string& secret : {secrets.Connector, secrets.Page, FStore.AdminToken()})
      EXPECT_EQ(answer.Text.find(secret), std::string::npos) << "a secret on the page";
    EXPECT_EQ(answer.Text.find("status-session") != std::string::npos, c.Full) << answer.Text;
    if (c.Full) {
      EXPECT_NE(answer.Text.find("<td>127.0.0.1:6590</td>"), std::string::npos);
    } else {
      EXPECT_NE(answer.Text.find("Live sessions: 1; linked pairs: 1; registered instances: 1"),
                std::string::npos)
          << answer.Text;
      EXPECT_NE(answer.Text.find("<td>sta\u2026</td><td>linked</td><td>linked</td>"),
                std::string::npos);
      EXPECT_EQ(answer.Text.find("6590"), std::string::npos) << "no registration details";
    }
  }
}

// Whoever registers an Agent port decides where the session's page sends its packets: only the
// session's page (or connector) may, and only from the gateway's own origin.
TEST_F(TGatewayServerTest, RegistersOnlyWithTheSessionsSecretFromItsOwnOrigin) {
  const TSessionSecrets own = Create("G1");
  const TSessionSecrets other = Create("G2");
  const std::string query = "/register?origin=server&sessionid=G1&address=127.0.0.1:7001";
  struct TCase {
    const char* What;
    std::string Target;
    std::string Headers;
    int Status;
  };
  const std::string ownOrigin = "Origin: http://" + Host() + "\r\n";
  const TCase cases[] = {
      {"no secret", query, "", 401},
      {"a wrong secret", query, "Authorization: Bearer " + std::string(64, 'c') + "\r\n", 403},
      {"another session's secret", query, "Authorization: Bearer " + other.Page + "\r\n", 403},
      {"a session never created",
       "/register?origin=server&sessionid=G9&address=127.0.0.1:7001",
       "Authorization: Bearer " + own.Page + "\r\n", 403},
      {"a foreign origin with the right secret", query,
       "Origin: http://evil.example\r\nAuthorization: Bearer " + own.Page + "\r\n", 403},
      {"the page secret from the gateway's page", query,
       ownOrigin + "Authorization: Bearer " + own.Page + "\r\n", 200},
      {"the connector secret",
       "/register?origin=server&sessionid=G1&address=127.0.0.1:7002",
       "Authorization: Bearer " + own.Connector + "\r\n", 200},
  };
  for (const TCase& c : cases) {
    const THttpAnswer answer = Get(c.Target, c.Headers);
    EXPECT_EQ(answer.Status, c.Status) << c.What << "\n" << answer.Text;
  }
  // Only the two accepted registrations were kept, and the last one is the page's Agent port.
  ASSERT_EQ(FServer->Registrations().All().size(), 2u);
  EXPECT_EQ(FServer->Registrations().AgentPort("G1"), 7002);
  EXPECT_EQ(FServer->Registrations().AgentPort("G9"), 0);
}

// Connections that have not authenticated yet are bounded per client address: one client holding
// its share idle does not keep others from being served.
TEST_F(TGatewayServerTest, IdleSocketsOfOneClientDoNotBlockAnother) {
  const QHostAddress other("127.0.0.2");
  {
    QTcpSocket probe;
    if (!probe.bind(other)) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    auto socket = std::make_unique<QTcpSocket>();
    QObject::connect(socket.get(), &QTcpSocket::disconnected, [&refused] { ++refused; });
    socket->connectToHost(QHostAddress::LocalHost, FPort);
    socket->write("GET / HTTP/1.1\r\n"); // a head that never ends
    idle.push_back(std::move(socket));
  }
  // All beyond the first MAX_PENDING_PER_ADDRESS are refused at once, not after a deadline.
  EXPECT_TRUE(Pump([&] { return refused >= 64 - static_cast<int>(MAX_PENDING_PER_ADDRESS); },
                   REQUEST_HEAD_TIMEOUT_MS - 1000));
  const THttpAnswer answer = Request("GET / HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", other);
  EXPECT_EQ(answer.Status, 200) << answer.Text;
  // The idle ones go at the head deadline, and their client is served again.
  EXPECT_TRUE(Pump([&] { return refused == 64; }, REQUEST_HEAD_TIMEOUT_MS + 2000));
  EXPECT_EQ(Get("/").Status, 200);
}

// Made-up session ids hold nothing: a flood of them leaves the created session's links alone and
// its next links are still taken.
TEST_F(TGatewayServerTest, AFloodOfMadeUpSessionsLeavesACreatedOneAlone) {
  Create("real");
  auto connector = Connector("real");
  auto page = Page("real");
  ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "made-up-" + std::to_string(i);
    // Connector links and page links with hellos, in waves small enough for the pending bound.
    auto fake = i % 2 == 0 ? Connector(id, std::string(64, 'd').c_str())
                           : Page(id, std::string(64, 'e').c_str());
    if (Pump([&] { return fake->Disconnected; })) ++refused;
  }
  EXPECT_EQ(refused, 300);
  const std::vector<TSessionStatus> sessions = FServer->Sessions();
  ASSERT_EQ(sessions.size(), 1u) << "no made-up session was kept";
  EXPECT_EQ(sessions[0].SessionId, "real");
  EXPECT_FALSE(connector->Disconnected || page->Disconnected);
  connector->Socket.sendBinaryMessage("after the flood");
  ASSERT_TRUE(Pump([&] { return page->Binary.size() == 1; }));
  // Another created session is still taken after them.
  Create("second");
  auto second = Connector("second");
  EXPECT_TRUE(second->Connected);
}

// --- Behind a reverse proxy ------------------------------------------------------------------

// The answer's status line once the head of an answer has come (a 101 leaves the socket open).
int UpgradeStatus(quint16 port, const std::string& host, const std::string& origin,
                  const std::string& path = BROWSER_PATH) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!Pump([&] { return socket.state() == QAbstractSocket::ConnectedState; })) return 0;
  std::string head = "GET " + path + "?sessionid=P HTTP/1.1\r\nHost: " + host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) head += "Origin: " + origin + "\r\n";
  socket.write(QByteArray::fromStdString(head + "\r\n"));
  QByteArray received;
  Pump([&] {
    received += socket.readAll();
    return received.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
  });
  socket.abort();
  return received.startsWith("HTTP/1.1 ") ? received.mid(9, 3).toInt() : 0;
}

// Requests that reach the gateway through the proxy name the public url's host; the page there
// comes from the public url's origin (https, while the proxy speaks plain http to the gateway).
// Its own address is still taken as before, with its own origin, and nothing else is.
TEST_F(TGatewayServerTest, BehindAProxyTakesThePublicUrlsHostAndOriginAndNoOthers) {
  Create("P");
  std::string error;
  EXPECT_FALSE(FServer->SetPublicUrl("ftp://gw.example/", error));
  EXPECT_FALSE(FServer->SetPublicUrl("https:///path", error));
  ASSERT_TRUE(FServer->SetPublicUrl("https://GW.example:8443/solvanta/", error)) << error;
  const std::string own = Host();
  struct TCase {
    std::string Host, Origin, Path;
    int Status;
  };
  const TCase cases[] = {
      {"gw.example:8443", "https://gw.example:8443", BROWSER_PATH, 101},
      {"Gw.Example:8443", "https://gw.example:8443", BROWSER_PATH, 101},
      {"gw.example:8443", "http://gw.example:8443", BROWSER_PATH, 403},
      {"gw.example:8443", "https://gw.example", BROWSER_PATH, 403},
      {"gw.example:8443", "https://evil.example", BROWSER_PATH, 403},
      {"gw.example:8443", "", BROWSER_PATH, 403},
      {"gw.example", "https://gw.example", BROWSER_PATH, 400},
      {"gw.example:443", "https://gw.example:443", BROWSER_PATH, 400},
      {"evil.example:8443", "https://evil.example:8443", BROWSER_PATH, 400},
      {own, "http://" + own, BROWSER_PATH, 101},
      {own, "https://gw.example:8443", BROWSER_PATH, 403},
      // A connector through the proxy still sends no Origin, and is asked for its secret.
      {"gw.example:8443", "", "/", 403},
      {"gw.example:8443", "https://gw.example:8443", "/", 403},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(UpgradeStatus(FPort, c.Host, c.Origin, c.Path), c.Status)
        << c.Path << " Host " << c.Host << " Origin " << c.Origin;
  EXPECT_EQ(Request("GET / HTTP/1.1\r\nHost: gw.example:8443\r\n\r\n").Status, 200);
  EXPECT_EQ(Request("GET / HTTP/1.1\r\nHost: gw.example.evil:8443\r\n\r\n").Status, 400);

  // The scheme's own port is left out of Host and Origin, as browsers do.
  ASSERT_TRUE(FServer->SetPublicUrl("https://gw.example:443", error)) << error;
  EXPECT_EQ(UpgradeStatus(FPort, "gw.example", "https://gw.example"), 101);
  EXPECT_EQ(UpgradeStatus(FPort, "gw.example:8443", "https://gw.example:8443"), 400);
}

// Pages that have not sent their hello are bounded per client. Behind the proxy every client has
// the proxy's address, so the proxy's X-Real-IP says whose a link is; from any other peer that
// field is the client's own word and is ignored.
TEST_F(TGatewayServerTest, XRealIpNamesTheClientOnlyWhenTheTrustedProxySendsIt) {
  Create("X");
  struct TCase {
    const char* TrustedProxy;
    bool ForgedCounts; // whether a link naming another client gets a place of its own
  };
  const TCase cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::1", false}};
  for (const TCase& c : cases) {
    FServer->SetTrustedProxy(QHostAddress(QString::fromUtf8(c.TrustedProxy)));
    const auto open = [&](const std::string& realIp, bool hello) {
      auto link = std::make_unique<TLink>(PageOrigin());
      if (hello) link->Hello = HelloWith(FSecrets["X"].Page);
      QNetworkRequest request(QUrl(QString::fromStdString("ws://" + Host() + BROWSER_PATH +
                                                          "?sessionid=X")));
      request.setRawHeader("X-Real-IP", QByteArray::fromStdString(realIp));
      link->Socket.open(request);
      Pump([&] { return link->Connected || link->Disconnected; });
      return link;
    };
    // One client holds its share of places with pages that never say hello.
    std::vector<std::unique_ptr<TLink>> silent;
    for (std::size_t i = 0; i < MAX_PENDING_PER_ADDRESS; ++i) {
      silent.push_back(open("192.0.2.1", false));
      ASSERT_TRUE(silent.back()->Connected) << c.TrustedProxy << " " << i;
    }
    // The same client gets no more.
    auto over = open("192.0.2.1", true);
    EXPECT_TRUE(Pump([&] { return over->Disconnected; }, HELLO_TIMEOUT_MS - 1000))
        << c.TrustedProxy;
    // A page naming another client is that client's only when the trusted proxy says so.
    auto other = open("192.0.2.2", true);
    if (c.ForgedCounts) {
      EXPECT_TRUE(PageTaken("X")) << c.TrustedProxy;
      EXPECT_FALSE(other->Disconnected) << c.TrustedProxy;
    } else {
      EXPECT_TRUE(Pump([&] { return other->Disconnected; }, HELLO_TIMEOUT_MS - 1000))
          << c.TrustedProxy;
      EXPECT_EQ(Session("X"), nullptr) << c.TrustedProxy;
    }
    for (auto& link : silent)
      link->Socket.abort();
    other->Socket.close();
    over->Socket.abort();
    EXPECT_TRUE(Pump([&] { return Session("X") == nullptr; })) << c.TrustedProxy;
    Settle(200);
  }
}

} // namespace
} // namespace gateway
