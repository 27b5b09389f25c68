// The Agent's proof to its pages, against the real server with real WebSocket clients on loopback:
// the expected keys and proofs are computed here with Qt's own HMAC, not with the Agent's code.
#include "agent/page_proof.h"
#include "agent/websocket_server.h"
#include "agent_test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QUrlQuery>

using namespace agent_test;
using solvanta::TsgWebSocketServer;

namespace {

const QString PORTAL = "https://portal.example";
const QString OTHER = "http://10.1.2.3:7880";
const char* NONCE = "00112233445566778899aabbccddeeff";

QByteArray Hmac(const QByteArray& key, const QByteArray& message) {
  return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray ExpectedKey(const std::string& secretHex, const QString& origin) {
  return Hmac(QByteArray::fromHex(QByteArray::fromStdString(secretHex)),
              "solvanta-page-key\n" + origin.toLower().toUtf8());
}

QByteArray ExpectedProof(const QByteArray& key, const QString& nonce, int port) {
  return Hmac(key, "solvanta-agent\n" + nonce.toUtf8() + "\n" + QByteArray::number(port));
}

// One message as it arrived, text or binary, in order.
struct TArrived {
  bool Text = false;
  QByteArray Bytes;
};

struct ProofFixture : ::testing::Test {
  void SetUp() override {
    App();
    policy = std::make_shared<pylox::TAccessPolicy>();
    policy->SetAllowedOrigins({PORTAL.toStdString(), OTHER.toStdString()});
    server.SetAccessPolicy(policy);
    // Stands for the connector's session announcement: the first thing it sends a new browser.
    server.SetOnClientConnect([this](const std::string& id, const std::string&) {
      server.Send(id, "announcement", 12);
    });
    server.Start("127.0.0.1", 0, false);
    ASSERT_TRUE(server.Active());
    secret = AgentSecret();
    ASSERT_EQ(secret.size(), 64u);
  }

  // Opens a client (a page of origin, or a program when origin is empty) at the query and
  // returns what arrived until the announcement did.
  std::vector<TArrived> Arrivals(TTestClient& client, const QString& query, bool& opened) {
    std::vector<TArrived> arrived;
    QObject::connect(&client.Socket(), &QWebSocket::textMessageReceived,
                     [&arrived](const QString& m) { arrived.push_back({true, m.toUtf8()}); });
    QObject::connect(&client.Socket(), &QWebSocket::binaryMessageReceived,
                     [&arrived](const QByteArray& m) { arrived.push_back({false, m}); });
    opened = client.Open(LocalUrl(server.Port()) + "/" + query);
    if (opened) {
      WaitUntil([&] {
        return std::any_of(arrived.begin(), arrived.end(), [](const TArrived& a) { return !a.Text; });
      });
    }
    QObject::disconnect(&client.Socket(), nullptr, nullptr, nullptr);
    return arrived;
  }

  std::shared_ptr<pylox::TAccessPolicy> policy;
  TsgWebSocketServer server;
  std::string secret;
};

} // namespace

TEST_F(ProofFixture, PagesGetTheProofFirstAndTheKeyOnlyWhenTheyAskProgramsNothing) {
  struct Case {
    const char* what;
    QString origin; // empty: a program with the Agent's secret
    QString query;
    bool proof;
    bool key;
  };
  const QString nonce = NONCE;
  const Case cases[] = {
      {"page with a nonce", PORTAL, "?nonce=" + nonce, true, false},
      {"page asking for the key", PORTAL, "?nonce=" + nonce + "&key=1", true, true},
      {"page of another origin", OTHER, "?key=1&nonce=" + nonce, true, true},
      {"page with other items beside", PORTAL, "?x=2&nonce=" + nonce.toUpper() + "&y", true, false},
      {"page without a nonce", PORTAL, "", false, false},
      {"program", "", "", false, false},
      {"program with a nonce", "", "?nonce=" + nonce + "&key=1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTestClient client(c.origin);
    bool opened = false;
    const std::vector<TArrived> arrived = Arrivals(client, c.query, opened);
    ASSERT_TRUE(opened);
    ASSERT_FALSE(arrived.empty());
    if (!c.proof) {
      // Nothing but what the connection always gets: behaves as before the proof existed.
      EXPECT_FALSE(arrived[0].Text) << arrived[0].Bytes.toStdString();
      EXPECT_EQ(arrived.size(), 1u);
      continue;
    }
    ASSERT_TRUE(arrived[0].Text) << "the proof must come before anything else";
    ASSERT_EQ(arrived.size(), 2u);
    const QJsonObject message = QJsonDocument::fromJson(arrived[0].Bytes).object();
    EXPECT_EQ(message.value("type").toString(), "agent");
    const QByteArray key = ExpectedKey(secret, c.origin);
    const QString sentNonce = QUrlQuery(c.query.mid(1)).queryItemValue("nonce");
    EXPECT_EQ(message.value("proof").toString().toLatin1(),
              ExpectedProof(key, sentNonce, server.Port()).toHex());
    EXPECT_EQ(message.contains("key"), c.key);
    if (c.key) {
      EXPECT_EQ(message.value("key").toString().toLatin1(), key.toHex());
    }
  }
}

TEST_F(ProofFixture, TwoOriginsHaveDifferentKeysAndEveryNonceItsOwnProof) {
  auto proofOf = [this](const QString& origin, const QString& nonce) {
    TTestClient client(origin);
    bool opened = false;
    const std::vector<TArrived> arrived = Arrivals(client, "?key=1&nonce=" + nonce, opened);
    EXPECT_TRUE(opened);
    if (arrived.empty() || !arrived[0].Text) return QJsonObject();
    return QJsonDocument::fromJson(arrived[0].Bytes).object();
  };
  const QJsonObject portal = proofOf(PORTAL, NONCE);
  const QJsonObject other = proofOf(OTHER, NONCE);
  const QJsonObject again = proofOf(PORTAL, "ffeeddccbbaa99887766554433221100");
  ASSERT_FALSE(portal.value("key").toString().isEmpty());
  EXPECT_NE(portal.value("key"), other.value("key"));
  EXPECT_NE(portal.value("proof"), other.value("proof"));
  EXPECT_EQ(portal.value("key"), again.value("key")); // derived, the same on every link
  EXPECT_NE(portal.value("proof"), again.value("proof"));
  // One origin's key proves nothing for the other.
  EXPECT_NE(QString::fromStdString(pylox::AgentProofHex(
                portal.value("key").toString().toStdString(), NONCE, server.Port())),
            other.value("proof").toString());
}

TEST_F(ProofFixture, MalformedNoncesAreRefusedBeforeTheHandshake) {
  const QString nonce = NONCE;
  const QString notHex = QString(NONCE).replace(0, 1, "g");
  const QString queries[] = {"?nonce=0011",
                             "?nonce=" + nonce + "0",
                             "?nonce=" + notHex,
                             "?nonce=" + nonce + "&nonce=" + nonce,
                             "?key=1",
                             "?nonce=" + nonce + "&key=2",
                             "?nonce=" + nonce + "&key=1&key=1",
                             "?nonce="};
  for (const QString& query : queries) {
    SCOPED_TRACE(query.toStdString());
    TTestClient client(PORTAL);
    EXPECT_FALSE(client.Open(LocalUrl(server.Port()) + "/" + query, 3000));
  }
  // A page of an origin not allowed learns nothing, nonce or not.
  TTestClient stranger("https://evil.example");
  EXPECT_FALSE(stranger.Open(LocalUrl(server.Port()) + "/?key=1&nonce=" + QString(NONCE), 3000));
}

// The derivation on its own, for what the server never sends.
TEST(PageProof, UnusableSecretsAndKeysGiveNothing) {
  const pylox::TPageProofRequest request{NONCE, true};
  EXPECT_EQ(pylox::AgentProofMessage("", "https://a.example", request, 6588), "");
  EXPECT_EQ(pylox::AgentProofMessage(std::string(63, 'a'), "https://a.example", request, 6588), "");
  EXPECT_EQ(pylox::AgentProofMessage(std::string(64, 'x'), "https://a.example", request, 6588), "");
  EXPECT_EQ(pylox::AgentProofHex(std::string(62, '0'), NONCE, 1), "");
  const std::string key = pylox::PageKeyHex(std::string(64, '1'), "https://a.example");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(pylox::AgentProofHex(key, NONCE, 6588), pylox::AgentProofHex(key, NONCE, 6589));
}
