// The gateway server in the test's own process, reached through real loopback sockets: raw HTTP
// requests, and QWebSocket clients standing for gateway connectors and relay pages.
#include "gateway/server/gateway_server.h"
#include "gateway_test_support.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace gateway {
namespace {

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
    QString error;
    // Port 0 asks the system for a free port, so the real number is known only after Listen and
    // has to be read back.
    ASSERT_TRUE(FServer.Listen(QHostAddress::LocalHost, 0, error)) << error.toStdString();
    FPort = FServer.Port();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  QString PageOrigin() const { return QString::fromStdString("http://" + Host()); }

  // Takes the closing of the connection as the end of the answer and does not look at any length
  // field. If the server kept the connection open, Pump would give up after its ten seconds and
  // the bytes received so far would be used. A failed connect returns Status 0 and no text.
  THttpAnswer Request(const std::string& head) {
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, FPort);
    if (!Pump([&] { return socket.state() == QAbstractSocket::ConnectedState; })) return {};
    socket.write(QByteArray::fromStdString(head));
    Pump([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    // Takes what is still buffered when the connection has closed.
    received += socket.readAll();
    THttpAnswer answer;
    answer.Text = received.toStdString();
    // The prefix is nine characters long, so "HTTP/1.1 404 Not Found" yields "404". An answer with
    // another start keeps Status 0, which matches no expected status.
    if (answer.Text.rfind("HTTP/1.1 ", 0) == 0) answer.Status = std::stoi(answer.Text.substr(9, 3));
    return answer;
  }

  // The Host field is needed even here, since the server answers 400 to a request without it.
  THttpAnswer Get(const std::string& target) {
    return Request("GET " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  }

  // A client link; pages carry the Origin of the gateway's page unless told otherwise.
  struct TLink {
    // The lambdas keep this, so a link must stay at one address for its whole life; Open therefore
    // hands it out in a unique_ptr.
    explicit TLink(const QString& origin) : Socket(origin) {
      QObject::connect(&Socket, &QWebSocket::connected, [this] { Connected = true; });
      QObject::connect(&Socket, &QWebSocket::disconnected, [this] { Disconnected = true; });
      QObject::connect(&Socket, &QWebSocket::binaryMessageReceived,
                       [this](const QByteArray& message) { Binary.push_back(message); });
      QObject::connect(&Socket, &QWebSocket::textMessageReceived,
                       [this](const QString& message) { Text.push_back(message); });
    }
    QWebSocket Socket;
    bool Connected = false;
    bool Disconnected = false;
    std::vector<QByteArray> Binary;
    std::vector<QString> Text;
  };

  // Returns as soon as the link is either up or refused, so the caller must check Connected. The
  // session id goes into the URL as it is, and characters that are special there must already be
  // percent-encoded.
  std::unique_ptr<TLink> Open(const std::string& path, const std::string& sessionId,
                              const QString& origin) {
    auto link = std::make_unique<TLink>(origin);
    link->Socket.open(
        QUrl(QString::fromStdString("ws://" + Host() + path + "?sessionid=" + sessionId)));
    Pump([&] { return link->Connected || link->Disconnected; });
    return link;
  }
  // A connector uses the path "/" and sends no Origin; with an Origin the server refuses that
  // path.
  std::unique_ptr<TLink> Connector(const std::string& sessionId) {
    return Open("/", sessionId, QString());
  }
  std::unique_ptr<TLink> Page(const std::string& sessionId) {
    return Open(BROWSER_PATH, sessionId, PageOrigin());
  }

  // The pointer leads into FStatus, which the next call overwrites, so it must not be kept across
  // calls. A null result means that the server has no session of that id.
  const TSessionStatus* Session(const std::string& sessionId) {
    FStatus = FServer.Sessions();
    for (const TSessionStatus& status : FStatus)
      if (status.SessionId == sessionId) return &status;
    return nullptr;
  }

  TGatewayServer FServer;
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
  // No instance has registered for session A, so the port is 0.
  EXPECT_EQ(pageA->Text.front(), "{\"type\":\"paired\",\"agentPort\":0}");

  const QByteArray down = AllByteValues();
  // 70000 + 256 = 70256 bytes, more than the 65535 that the 16-bit length of a WebSocket frame can
  // express, so the longer length form is exercised too.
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
  // The sizes were already right when Pump returned; this gives a stray message the time to arrive
  // and spoil them.
  Settle();
  EXPECT_EQ(pageA->Binary.size(), 1u) << "the early message was dropped, B's stayed in B";
  EXPECT_TRUE(connectorB->Binary.empty());

  const TSessionStatus* a = Session("A");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->ConnectorLinked && a->PageLinked);
  // Only down counts towards the page, one packet of 256 bytes. The early message appears in
  // DroppedPackets and not in these totals.
  EXPECT_EQ(a->ToPagePackets, 1u);
  EXPECT_EQ(a->ToPageBytes, 256u);
  EXPECT_EQ(a->ToConnectorPackets, 1u);
  EXPECT_EQ(a->ToConnectorBytes, static_cast<std::uint64_t>(up.size()));
  EXPECT_EQ(a->DroppedPackets, 1u);
}

TEST_F(TGatewayServerTest, EitherSideLeavingClosesTheOther) {
  // Both rounds use the id S, so each must end with the session gone or the next would meet its
  // remains.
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
  auto connector = Connector("S");
  auto oldPage = Page("S");
  ASSERT_TRUE(connector->Connected && oldPage->Connected);
  auto newPage = Page("S");
  ASSERT_TRUE(newPage->Connected);
  // The old pair goes whole: the connector must forget what it learnt through the old page.
  EXPECT_TRUE(Pump([&] { return oldPage->Disconnected && connector->Disconnected; }));
  // Gives a wrongly spread closing time to reach the new page before it is checked.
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
  // The page got its pairing text after lone had gone, so newer is the connector it was paired
  // with and must still be up.
  EXPECT_FALSE(newer->Disconnected);
}

TEST_F(TGatewayServerTest, DropsALinkThatStopsAnsweringPingsWithItsPair) {
  // At 500 ms a dead link shows up well within Pump's limit, and three rounds fit into the Settle
  // further down.
  FServer.SetPingInterval(500);
  // A connector that completes its handshake and then reads nothing more, as a peer that
  // vanished would.
  QTcpSocket silent;
  QByteArray answer;
  QObject::connect(&silent, &QTcpSocket::readyRead, [&] {
    // Reading stops once the answer's head is complete. Pings that follow stay in the buffer and
    // get no reply.
    if (!answer.contains("\r\n\r\n")) answer += silent.readAll();
  });
  silent.connectToHost(QHostAddress::LocalHost, FPort);
  ASSERT_TRUE(Pump([&] { return silent.state() == QAbstractSocket::ConnectedState; }));
  // The handshake is written by hand because a QWebSocket would answer the pings by itself.
  silent.write(QByteArray::fromStdString(
      "GET /?sessionid=Q HTTP/1.1\r\nHost: " + Host() +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(Pump([&] { return answer.contains("\r\n\r\n"); }));
  ASSERT_TRUE(answer.startsWith("HTTP/1.1 101")) << answer.toStdString();
  auto page = Page("Q");
  // The pairing text proves that the silent link was accepted as Q's connector, so the closing
  // awaited below is that of a real pair.
  ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));
  // A pair whose ends answer (QWebSocket does by itself) stays.
  auto connector = Connector("R");
  auto other = Page("R");

  // This page does answer its pings; it is closed only because its partner is dropped.
  EXPECT_TRUE(Pump([&] { return page->Disconnected; }));
  // The silent peer never sends a close frame back, so the server has to end the TCP connection
  // without one.
  EXPECT_TRUE(Pump([&] { return silent.state() == QAbstractSocket::UnconnectedState; }));
  Settle(1500); // three more rounds of pings
  EXPECT_FALSE(connector->Disconnected || other->Disconnected);
  EXPECT_EQ(Session("Q"), nullptr);
}

TEST_F(TGatewayServerTest, RefusesLinksFromOtherOrigins) {
  struct TCase {
    const char* Path;
    QString Origin;
    bool Accepted;
  };
  // A page's Origin must match as a whole: the fourth case begins with the right text and would
  // pass a mere prefix check, and the fifth differs only in its scheme.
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
    auto link = Open(c.Path, "O", c.Origin);
    EXPECT_EQ(link->Connected, c.Accepted) << c.Path << " " << c.Origin.toStdString();
    link->Socket.close();
    // Each case uses the session O, so an accepted link has to be gone from the server before the
    // next one opens.
    Pump([&] { return Session("O") == nullptr; });
  }
  // Nor is a session id outside the allowed characters taken.
  EXPECT_FALSE(Connector("a%3Cb")->Connected);
  // One character over the limit is already too long.
  EXPECT_FALSE(Connector(std::string(MAX_SESSION_ID_CHARS + 1, 'x'))->Connected);
}

TEST_F(TGatewayServerTest, RegistersInstancesAndShowsThemWithTheSessions) {
  EXPECT_EQ(Get("/register?origin=server&sessionid=R1&address=127.0.0.1:6590").Status, 200);
  // The id decodes to "<b>". The answer must name the parameter at fault, which the check for
  // "sessionid" confirms.
  const THttpAnswer bad = Get("/register?origin=server&sessionid=%3Cb%3E&address=127.0.0.1:6590");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_NE(bad.Text.find("sessionid"), std::string::npos) << bad.Text;
  // The id is the one accepted above, so only the address, which is not loopback, can be the
  // cause.
  EXPECT_EQ(Get("/register?origin=server&sessionid=R1&address=10.1.1.1:6590").Status, 400);

  // The page hears the registered Agent port when it is paired.
  auto connector = Connector("R1");
  auto page = Page("R1");
  ASSERT_TRUE(Pump([&] { return !page->Text.empty(); }));
  // The port comes from the registration made over HTTP, although the links were opened later and
  // never mention it.
  EXPECT_EQ(page->Text.front(), "{\"type\":\"paired\",\"agentPort\":6590}");
  connector->Socket.sendBinaryMessage("x");
  ASSERT_TRUE(Pump([&] { return !page->Binary.empty(); }));

  const THttpAnswer status = Get("/");
  EXPECT_EQ(status.Status, 200);
  EXPECT_NE(status.Text.find("<tr><td>server</td><td>R1</td><td>127.0.0.1:6590</td>"),
            std::string::npos)
      << status.Text;
  // Both sides are linked, and the two numbers are one packet and one byte to the page, from the
  // message "x".
  EXPECT_NE(status.Text.find("<tr><td>R1</td><td>linked</td><td>linked</td><td>1</td><td>1</td>"),
            std::string::npos);
  // The refused registration must leave no trace of its id as markup.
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

} // namespace
} // namespace gateway
