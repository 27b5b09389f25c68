// The gateway serving https and wss in the test's process: certificates made by the test (a
// private CA and a server certificate for 127.0.0.1), clients that trust only that CA, and the
// road through the gateway with the sessions' secrets over TLS.
#include "gateway/server/gateway_server.h"
#include "gateway_test_support.h"

#include <QNetworkRequest>
#include <QSslSocket>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace gateway {
namespace {

namespace fs = std::filesystem;
using gateway_test::Pump;

class TGatewayTlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    gateway_test::App();
    FDir = fs::temp_directory_path() /
           ("solvanta-gwtls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    ASSERT_TRUE(gateway_test::MakeTestCertificates(FDir.string())) << "openssl failed";
    std::string error;
    ASSERT_TRUE(FStore.Open((FDir / "state").string(), error)) << error;
  }
  void TearDown() override {
    FServer.reset();
    fs::remove_all(FDir);
  }

  std::string File(const char* name) const { return (FDir / name).string(); }

  void StartSecure() {
    QSslConfiguration tls;
    std::string error;
    ASSERT_TRUE(LoadTls(File("server.pem"), File("server.key"), tls, error)) << error;
    FServer = std::make_unique<TGatewayServer>(FStore);
    FServer->SetTls(tls);
    QString listenError;
    ASSERT_TRUE(FServer->Listen(QHostAddress::LocalHost, 0, listenError));
    ASSERT_TRUE(FServer->Secure());
  }

  // Trusts the test's CA and nothing else, and checks the host name.
  QSslConfiguration ClientTls() const {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(File("ca.pem"))));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
  }

  fs::path FDir;
  TSessionStore FStore;
  std::unique_ptr<TGatewayServer> FServer;
};

TEST_F(TGatewayTlsTest, RefusesBadCertificateOrKeyFilesWithAReason) {
  std::ofstream(File("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  struct TCase {
    const char* Cert;
    const char* Key;
    const char* Says;
  };
  const TCase cases[] = {
      {"missing.pem", "server.key", "cannot read the certificate"},
      {"server.pem", "missing.key", "cannot read the key"},
      {"garbage.pem", "server.key", "is no PEM certificate"},
      {"server.key", "server.key", "is no PEM certificate"},
      {"server.pem", "garbage.pem", "is no unencrypted PEM private key"},
      {"server.pem", "other.key", "is not the key of the certificate"},
      {"ca.pem", "server.key", "is not the key of the certificate"},
  };
  for (const TCase& c : cases) {
    QSslConfiguration tls;
    std::string error;
    EXPECT_FALSE(LoadTls(File(c.Cert), File(c.Key), tls, error)) << c.Cert << " " << c.Key;
    EXPECT_NE(error.find(c.Says), std::string::npos) << error;
  }
  QSslConfiguration tls;
  std::string error;
  EXPECT_TRUE(LoadTls(File("server.pem"), File("server.key"), tls, error)) << error;
  EXPECT_EQ(tls.localCertificate().subjectInfo(QSslCertificate::CommonName).value(0), "localhost");
}

// The whole road through TLS: a connector presenting its secret in the handshake, a page saying
// hello with its secret, and a binary message each way.
TEST_F(TGatewayTlsTest, JoinsAConnectorAndAPageOverWss) {
  StartSecure();
  TSessionSecrets secrets;
  std::string error;
  ASSERT_TRUE(FStore.Create("tls", false, secrets, error)) << error;
  const QString base = QStringLiteral("wss://127.0.0.1:%1").arg(FServer->Port());

  QWebSocket connector;
  connector.setSslConfiguration(ClientTls());
  std::vector<QByteArray> toConnector;
  bool connectorOpen = false;
  QObject::connect(&connector, &QWebSocket::connected, [&] { connectorOpen = true; });
  QObject::connect(&connector, &QWebSocket::binaryMessageReceived,
                   [&](const QByteArray& message) { toConnector.push_back(message); });
  QNetworkRequest request(QUrl(base + "/?sessionid=tls"));
  request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + secrets.Connector));
  connector.open(request);
  ASSERT_TRUE(Pump([&] { return connectorOpen; })) << connector.errorString().toStdString();

  // The page comes from the gateway's https origin.
  QWebSocket page(QStringLiteral("https://127.0.0.1:%1").arg(FServer->Port()));
  page.setSslConfiguration(ClientTls());
  std::vector<QByteArray> toPage;
  std::vector<QString> pageTexts;
  QObject::connect(&page, &QWebSocket::connected, [&] {
    page.sendTextMessage(
        QString::fromStdString("{\"type\":\"hello\",\"secret\":\"" + secrets.Page + "\"}"));
  });
  QObject::connect(&page, &QWebSocket::binaryMessageReceived,
                   [&](const QByteArray& message) { toPage.push_back(message); });
  QObject::connect(&page, &QWebSocket::textMessageReceived,
                   [&](const QString& message) { pageTexts.push_back(message); });
  page.open(QUrl(base + "/browser?sessionid=tls"));
  ASSERT_TRUE(Pump([&] { return !pageTexts.empty(); })) << page.errorString().toStdString();
  EXPECT_EQ(pageTexts.front(), "{\"type\":\"paired\",\"agentPort\":0}");

  QByteArray down(100000, '\x01');
  down[0] = '\0';
  connector.sendBinaryMessage(down);
  page.sendBinaryMessage("up\xff");
  ASSERT_TRUE(Pump([&] { return toPage.size() == 1 && toConnector.size() == 1; }));
  EXPECT_EQ(toPage[0], down);
  EXPECT_EQ(toConnector[0], QByteArray("up\xff"));

  // A page of the plain-http origin is not this gateway's page any more.
  QWebSocket plainOrigin(QStringLiteral("http://127.0.0.1:%1").arg(FServer->Port()));
  plainOrigin.setSslConfiguration(ClientTls());
  bool refused = false;
  QObject::connect(&plainOrigin, &QWebSocket::disconnected, [&] { refused = true; });
  plainOrigin.open(QUrl(base + "/browser?sessionid=tls"));
  EXPECT_TRUE(Pump([&] { return refused; }));
  EXPECT_EQ(FServer->Sessions().size(), 1u);
  EXPECT_TRUE(FServer->Sessions()[0].PageLinked);
}

TEST_F(TGatewayTlsTest, ServesHttpsAndNothingInTheClear) {
  StartSecure();
  const quint16 port = FServer->Port();
  const QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                             "\r\n\r\n";
  // A client that trusts the CA gets the status page.
  QSslSocket secure;
  secure.setSslConfiguration(ClientTls());
  QByteArray answer;
  QObject::connect(&secure, &QSslSocket::readyRead, [&] { answer += secure.readAll(); });
  QObject::connect(&secure, &QSslSocket::encrypted, [&] { secure.write(request); });
  secure.connectToHostEncrypted("127.0.0.1", port);
  ASSERT_TRUE(Pump([&] { return answer.contains("</html>"); }))
      << secure.errorString().toStdString();
  EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();

  // One that does not know the CA refuses the gateway's certificate.
  QSslSocket untrusting;
  bool failed = false;
  QObject::connect(&untrusting, &QSslSocket::sslErrors, [&] { failed = true; });
  untrusting.connectToHostEncrypted("127.0.0.1", port);
  EXPECT_TRUE(Pump([&] { return failed; }));

  // A plain request gets no page: the port speaks TLS only.
  QTcpSocket plain;
  QByteArray clear;
  QObject::connect(&plain, &QTcpSocket::readyRead, [&] { clear += plain.readAll(); });
  plain.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(Pump([&] { return plain.state() == QAbstractSocket::ConnectedState; }));
  plain.write(request);
  EXPECT_TRUE(Pump([&] { return plain.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_FALSE(clear.contains("HTTP/1.1 200"));
}

} // namespace
} // namespace gateway
