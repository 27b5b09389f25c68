// The WebSocket server wrapper against real clients on loopback ports.
#include "agent/websocket_server.h"
#include "agent_test_support.h"

#include <gtest/gtest.h>

#include <QSslCertificate>

#include <thread>

using namespace agent_test;
using solvanta::TsgWebSocketServer;
using solvanta::TWSBinaryHandler;

namespace {

// A handler that notes what it saw and answers with a fixed claim.
class TNotingHandler : public TWSBinaryHandler {
public:
  // seen and destroyed belong to the test and are written through for as long as the handler
  // lives, so they are declared where they outlast the server's calls to it.
  TNotingHandler(bool claim, std::vector<QByteArray>& seen, int* destroyed = nullptr)
      : FClaim(claim), FSeen(seen), FDestroyed(destroyed) {}
  ~TNotingHandler() override {
    if (FDestroyed != nullptr) ++*FDestroyed;
  }
  // The view is copied into a QByteArray because its bytes need not outlive the call. The returned
  // claim decides whether the next handler in the chain gets the message too.
  bool ProcessData(const std::string&, std::string_view data) override {
    FSeen.push_back(QByteArray(data.data(), static_cast<qsizetype>(data.size())));
    return FClaim;
  }

private:
  bool FClaim;
  std::vector<QByteArray>& FSeen;
  int* FDestroyed;
};

// Collects what the server reports about its connections. SetUp registers the callbacks but does
// not start the server, so a test can first add handlers, an access policy or TLS files and then
// call StartServer.
struct ServerFixture : ::testing::Test {
  void SetUp() override {
    App();
    server.SetOnClientConnect([this](const std::string& id, const std::string& ip) {
      connected.push_back(id);
      ips.push_back(ip);
    });
    server.SetOnClientDisconnect(
        [this](const std::string& id, const std::string&, int) { disconnected.push_back(id); });
  }
  void StartServer() {
    // Port 0 lets the system pick a free port, so tests do not collide; clients read the real one
    // from server.Port().
    server.Start("127.0.0.1", 0, false);
    ASSERT_TRUE(server.Active());
  }
  TsgWebSocketServer server;
  std::vector<std::string> connected;
  std::vector<std::string> ips;
  std::vector<std::string> disconnected;
};

} // namespace

TEST_F(ServerFixture, PortInUseRaisesAndStaysInactive) {
  // This socket keeps listening for the whole test, so the port is certain to be occupied when
  // Start tries to bind it.
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  EXPECT_ANY_THROW(server.Start("127.0.0.1", taken.serverPort(), false));
  EXPECT_FALSE(server.Active());
}

TEST_F(ServerFixture, StatusTextsOnStartAndStop) {
  std::vector<std::string> status;
  server.SetOnStatusChanged([&](const std::string& text) { status.push_back(text); });
  // A concrete port is needed here instead of 0, because the number appears in the expected status
  // text and the second Start must bind the same one.
  const int port = FreePort();
  server.Start("127.0.0.1", port, false);
  server.Stop();
  EXPECT_EQ(status, (std::vector<std::string>{"Server started at port " + std::to_string(port),
                                              "Server stopped"}));
  EXPECT_FALSE(server.Active());
  // The same port again after a stop.
  server.Start("127.0.0.1", port, false);
  EXPECT_TRUE(server.Active());
  // The lambda holds a reference to the local vector while the fixture's server lives on after the
  // test body, so a status text during teardown would write to a destroyed object.
  server.SetOnStatusChanged(nullptr); // status outlives this test's locals otherwise
}

TEST_F(ServerFixture, HandlerChainStopsAtTheFirstClaim) {
  struct Case {
    bool firstClaims;
    size_t secondSees;
  };
  // If the first handler claims, the second must see 0 messages; if it declines, the second must
  // see 1.
  for (Case c : {Case{true, 0}, Case{false, 1}}) {
    // A new server for each case starts with an empty chain; handlers added in the previous round
    // would otherwise still take part.
    TsgWebSocketServer local;
    std::vector<QByteArray> first, second;
    local.AddBinaryHandler(new TNotingHandler(c.firstClaims, first));
    local.AddBinaryHandler(new TNotingHandler(true, second));
    local.Start("127.0.0.1", 0, false);
    TTestClient client;
    ASSERT_TRUE(client.Open(LocalUrl(local.Port())));
    client.Socket().sendBinaryMessage(QByteArray("\x01\x02\x03", 3));
    ASSERT_TRUE(WaitUntil([&] { return first.size() == 1; }));
    // The first handler's call is already confirmed. The extra time lets a wrongly forwarded
    // message reach the second handler, otherwise the expected 0 could pass too early.
    Pump(50);
    // Fatal on a mismatch, so that second[0] below is not read from an empty vector.
    ASSERT_EQ(second.size(), c.secondSees);
    if (c.secondSees == 1) {
      EXPECT_EQ(second[0], first[0]);
    }
  }
}

TEST_F(ServerFixture, SameHandlerTwiceIsChainedAndFreedOnce) {
  // Both locals stand outside the inner block because the handler's destructor, run when the
  // server goes out of scope, still increments the counter.
  int destroyed = 0;
  std::vector<QByteArray> seen;
  {
    TsgWebSocketServer local;
    auto* handler = new TNotingHandler(false, seen, &destroyed);
    local.AddBinaryHandler(handler);
    local.AddBinaryHandler(handler);
    local.Start("127.0.0.1", 0, false);
    TTestClient client;
    ASSERT_TRUE(client.Open(LocalUrl(local.Port())));
    client.Socket().sendBinaryMessage("x");
    ASSERT_TRUE(WaitUntil([&] { return !seen.empty(); }));
    Pump(50);
    EXPECT_EQ(seen.size(), 1u); // one entry, so one call for one message
  }
  // The server owns its handlers and deletes them with itself. Registering one pointer twice must
  // not lead to a second delete.
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ServerFixture, TextMessageReachesHandlersAsBytes) {
  std::vector<QByteArray> seen;
  server.AddBinaryHandler(new TNotingHandler(true, seen));
  StartServer();
  TTestClient client;
  ASSERT_TRUE(client.Open(LocalUrl(server.Port())));
  client.Socket().sendTextMessage("abc");
  ASSERT_TRUE(WaitUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0], QByteArray("abc"));
}

TEST_F(ServerFixture, BroadcastReachesTheListedConnections) {
  StartServer();
  TTestClient a, b;
  ASSERT_TRUE(a.Open(LocalUrl(server.Port())));
  ASSERT_TRUE(b.Open(LocalUrl(server.Port())));
  // The connect callback runs while events are pumped, so a client's Open returning does not by
  // itself mean its id is listed yet.
  ASSERT_TRUE(WaitUntil([&] { return connected.size() == 2; }));
  EXPECT_EQ(ips[0], "127.0.0.1");

  struct Case {
    std::string list;
    size_t a, b;
  };
  // b is opened after a's Open has returned, so the second reported id is taken as b's.
  const std::string lowerB = QString::fromStdString(connected[1]).toLower().toStdString();
  const std::vector<Case> cases = {
      {"", 1, 1},                                       // everyone
      {lowerB, 0, 1},                                   // one id, in other letter case
      {connected[0] + "," + connected[1], 1, 1},        // both listed
      {"{00000000-0000-0000-0000-000000000000}", 0, 0}, // not connected
  };
  for (const Case& c : cases) {
    // Clearing both inboxes makes each case count just its own broadcast.
    a.Binary.clear();
    b.Binary.clear();
    const char payload[] = "packet";
    // The length 6 leaves out the terminating zero of the seven-byte array.
    server.Broadcast(payload, 6, c.list);
    // A fixed wait, since some cases expect no message and there is then no condition to wait for.
    Pump(100);
    EXPECT_EQ(a.Binary.size(), c.a) << c.list;
    EXPECT_EQ(b.Binary.size(), c.b) << c.list;
  }
}

TEST_F(ServerFixture, SendFromAnotherThreadArrivesWhole) {
  StartServer();
  TTestClient client;
  ASSERT_TRUE(client.Open(LocalUrl(server.Port())));
  ASSERT_TRUE(WaitUntil([&] { return connected.size() == 1; }));
  std::vector<char> big(300000, 'z');
  // The owner's thread is blocked in join while this runs, so Send must finish without needing the
  // owner's event loop; otherwise the test would hang.
  std::thread writer([&] {
    server.Send(connected[0], big.data(), big.size());
    server.Send(connected[0], std::string("text"));
  });
  writer.join();
  ASSERT_TRUE(client.WaitMessages(1));
  ASSERT_TRUE(WaitUntil([&] { return !client.Text.empty(); }));
  // The full size in the first binary message shows that a large payload is delivered as one
  // message, not in pieces.
  EXPECT_EQ(client.Binary[0].size(), 300000);
  EXPECT_EQ(client.Text[0], QString("text"));
}

TEST_F(ServerFixture, ClientLeavingFiresDisconnectWithItsId) {
  StartServer();
  {
    TTestClient client;
    ASSERT_TRUE(client.Open(LocalUrl(server.Port())));
    ASSERT_TRUE(WaitUntil([&] { return connected.size() == 1; }));
    client.Socket().close();
    ASSERT_TRUE(WaitUntil([&] { return client.Disconnected; }));
  }
  // The client seeing its socket closed and the server reporting the loss are separate events, so
  // each has its own wait.
  ASSERT_TRUE(WaitUntil([&] { return disconnected.size() == 1; }));
  EXPECT_EQ(disconnected[0], connected[0]);
}

TEST_F(ServerFixture, AllowedOriginsRefuseOtherPages) {
  auto policy = std::make_shared<pylox::TAccessPolicy>();
  policy->SetAllowedOrigins({"https://portal.example", "http://localhost:8080"});
  server.SetAccessPolicy(policy);
  StartServer();
  struct Case {
    QString origin;
    bool accepted;
  };
  // The upper-case entry shows that letter case does not matter. The last one begins with an
  // allowed origin but continues, so a mere prefix match would wrongly accept it.
  for (const Case& c :
       {Case{"https://portal.example", true}, Case{"HTTP://LOCALHOST:8080", true},
        Case{"https://evil.example", false}, Case{"https://portal.example.evil", false}}) {
    TTestClient client(c.origin);
    EXPECT_EQ(client.Open(LocalUrl(server.Port())), c.accepted) << c.origin.toStdString();
  }
  Pump(50);
  // Two of the four origins are accepted; the refused ones must not reach the connect callback
  // either.
  EXPECT_EQ(connected.size(), 2u);
}

// --- TLS ---------------------------------------------------------------------------------------

TEST_F(ServerFixture, WssWithTestCertificate) {
  const TlsFiles tls = MakeTestCertificate();
  ASSERT_FALSE(tls.Cert.empty()) << "openssl could not make a test certificate";
  std::vector<QByteArray> seen;
  server.AddBinaryHandler(new TNotingHandler(true, seen));
  server.SetTlsFiles(tls.Cert, tls.Key);
  // The certificate and key paths have to be set before this call, because Start with TLS
  // requested throws ETlsSetup when they are unusable.
  server.Start("127.0.0.1", 0, true);
  ASSERT_TRUE(server.Active());

  TTestClient secure;
  secure.SetSsl(TrustOnly(tls.Cert)); // the server's certificate is verified, not ignored
  ASSERT_TRUE(secure.Open(LocalUrl(server.Port(), true)));
  secure.Socket().sendBinaryMessage("over tls");
  ASSERT_TRUE(WaitUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0], QByteArray("over tls"));

  TTestClient plain; // no clear-text handshake on a TLS port
  EXPECT_FALSE(plain.Open(LocalUrl(server.Port()), 3000));
  std::filesystem::remove_all(tls.Dir);
}

TEST_F(ServerFixture, WssWithoutUsableCertificateDoesNotStart) {
  const TlsFiles tls = MakeTestCertificate();
  ASSERT_FALSE(tls.Cert.empty());
  struct Case {
    std::string cert, key;
  };
  const std::vector<Case> cases = {
      {"", ""},                            // not configured
      {tls.Dir + "/missing.pem", tls.Key}, // no such file
      {tls.Cert, tls.Cert},                // a certificate where the key belongs
  };
  // Every case must raise the same exception type and leave the server inactive, whether the paths
  // are empty, missing or hold the wrong kind of content.
  for (const Case& c : cases) {
    TsgWebSocketServer local;
    local.SetTlsFiles(c.cert, c.key);
    EXPECT_THROW(local.Start("127.0.0.1", 0, true), solvanta::ETlsSetup) << c.cert << " " << c.key;
    EXPECT_FALSE(local.Active());
  }
  std::filesystem::remove_all(tls.Dir);
}

// --- threads -----------------------------------------------------------------------------------

// The server's network work runs on a thread of its own; what it reports must still come on the
// thread that made it, one event at a time and in the order the client sent, while other threads
// send to the same connection. Each writer's messages arrive whole and in its order.
TEST_F(ServerFixture, EventsComeOnTheOwnersThreadInOrderWhileOtherThreadsSend) {
  const std::thread::id owner = std::this_thread::get_id();
  std::vector<std::string> events; // "connect", "message <n>", "disconnect"
  // Accumulated with |=, so a single callback on a wrong thread is remembered until the final
  // check.
  bool elsewhere = false;
  server.SetOnClientConnect([&](const std::string& id, const std::string&) {
    elsewhere |= std::this_thread::get_id() != owner;
    connected.push_back(id);
    events.push_back("connect");
  });
  server.SetOnClientDisconnect([&](const std::string&, const std::string&, int) {
    elsewhere |= std::this_thread::get_id() != owner;
    events.push_back("disconnect");
  });
  auto* handler = new TWSBinaryHandler();
  handler->SetOnDataAvailable([&](const std::string&, std::string_view data, bool& handled) {
    elsewhere |= std::this_thread::get_id() != owner;
    // Keeps the part before the first space: "17 xxx" is noted as "message 17", which leaves the
    // filler out of the order comparison.
    events.push_back("message " + std::string(data.substr(0, data.find(' '))));
    handled = true;
  });
  server.AddBinaryHandler(handler);
  StartServer();

  constexpr int MESSAGES = 300, WRITERS = 4, WRITES = 50;
  {
    TTestClient client;
    ASSERT_TRUE(client.Open(LocalUrl(server.Port())));
    ASSERT_TRUE(WaitUntil([&] { return connected.size() == 1; }));
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
      // w is captured by value because the loop changes it while earlier threads still run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < WRITES; ++i) {
          // Sizes from a few bytes to a few frames' worth, the number in front.
          std::string message = std::to_string(w) + " " + std::to_string(i) + " ";
          // Filler length varies with i: 0 gives 0, 25 gives 197975 and 26 wraps round to 5894.
          // The letter identifies the writer.
          message.resize(message.size() + static_cast<std::size_t>((i * 7919) % 200000),
                         static_cast<char>('a' + w));
          server.Send(connected[0], message.data(), message.size());
        }
      });
    }
    for (int n = 0; n < MESSAGES; ++n) {
      // Binary and text alternately: both reach the handlers as bytes, in one order.
      const QByteArray message = QByteArray::number(n) + " " + QByteArray(n % 50, 'x');
      if (n % 2 == 0) {
        client.Socket().sendBinaryMessage(message);
      } else {
        client.Socket().sendTextMessage(QString::fromLatin1(message));
      }
    }
    for (std::thread& writer : writers)
      writer.join();
    ASSERT_TRUE(client.WaitMessages(WRITERS * WRITES, 20000));
    // One connect plus 300 messages, so 301 events before the client closes.
    ASSERT_TRUE(WaitUntil([&] { return events.size() == 1 + MESSAGES; }, 20000));

    // Holds the number expected next from each writer. Messages of different writers may
    // interleave freely, but each writer's own must count up without gaps.
    std::vector<int> next(WRITERS, 0);
    for (const QByteArray& m : client.Binary) {
      const QList<QByteArray> parts = m.split(' ');
      // Even a message without filler, such as "2 0 ", splits into three parts, the last one
      // empty, because of its trailing space.
      ASSERT_GE(parts.size(), 3);
      const int w = parts[0].toInt(), i = parts[1].toInt();
      ASSERT_TRUE(w >= 0 && w < WRITERS);
      EXPECT_EQ(i, next[w]) << "writer " << w;
      next[w] = i + 1;
      // Digits of both numbers plus the two spaces: "2 10 " has a head of 1 + 2 + 2 = 5 bytes.
      const qsizetype head = parts[0].size() + parts[1].size() + 2;
      EXPECT_EQ(m.size() - head, (i * 7919) % 200000) << "writer " << w << " message " << i;
      // The head contains no letters, so the count of the writer's letter equals the filler length
      // only if no other writer's bytes were mixed in.
      EXPECT_EQ(m.count(static_cast<char>('a' + w)), m.size() - head);
    }
    client.Socket().close();
  }
  ASSERT_TRUE(WaitUntil([&] { return events.size() == 2 + MESSAGES; }));
  std::vector<std::string> expected{"connect"};
  for (int n = 0; n < MESSAGES; ++n)
    expected.push_back("message " + std::to_string(n));
  expected.push_back("disconnect");
  // Comparing the whole list catches lost, repeated and reordered events at once, including a
  // disconnect reported before the last message.
  EXPECT_EQ(events, expected);
  EXPECT_FALSE(elsewhere) << "an event came on another thread than the server's owner";
  // These callbacks refer to locals of this test, which are gone by the time the fixture destroys
  // the server.
  server.SetOnClientConnect(nullptr);
  server.SetOnClientDisconnect(nullptr);
}
