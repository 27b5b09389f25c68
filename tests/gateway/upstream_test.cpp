// The upstream link against a real WebSocket server in the same process that it finds, loses and
// finds again (its addresses: upstream_url_test.cpp).
#include "gateway/upstream.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using gateway::TUpstream;
using gateway::UpstreamUrl;

// The link's loop and the Qt peers' loop, run in turn on the test's thread.
boost::asio::io_context* GIo = nullptr;

// Runs both event loops in turns of a few milliseconds until done() holds, and returns false on
// timeout. GIo must point to the running test's io_context. done() is tested before the clock, so
// a condition met in the last turn still counts. Callbacks of the link and of the Qt sockets run
// inside this call on the one thread, which is why the tests can share plain counters with them.
bool Pump(const std::function<bool()>& done, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // An io_context that ran out of work is stopped, and run_for would then return at once without
    // running anything added later. The restart clears that state on each turn.
    GIo->restart();
    GIo->run_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Port(quint16 port) {
  return std::to_string(port);
}

TEST(Upstream, ReconnectsWhenTheServerComesBackAndCarriesBinaryMessages) {
  // QCoreApplication keeps references to argc and argv, so both must outlive it and are declared
  // before it. Each test makes its own application, as only one may exist at a time.
  int argc = 1;
  char name[] = "upstream_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  boost::asio::io_context io;
  GIo = &io;

  auto server = std::make_unique<QWebSocketServer>("test", QWebSocketServer::NonSecureMode);
  // Port 0 lets the system choose a free port. The number is kept because the second server must
  // listen on the same one for the link to find it again.
  ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
  const quint16 port = server->serverPort();
  QList<QWebSocket*> accepted;
  QByteArray echoed;
  // Used for both servers of this test. The server pointer is captured by value because the
  // parameter is gone when the signal fires; the list is captured by reference and outlives the
  // servers' use. The loop takes every pending connection, since one signal may stand for several.
  auto accept = [&](QWebSocketServer* s) {
    QObject::connect(s, &QWebSocketServer::newConnection, [&, s] {
      while (QWebSocket* socket = s->nextPendingConnection()) {
        accepted.push_back(socket);
        // The added "!" proves that the bytes made the round trip through the server and were not
        // just handed back locally.
        QObject::connect(socket, &QWebSocket::binaryMessageReceived,
                         [socket](const QByteArray& m) { socket->sendBinaryMessage(m + "!"); });
      }
    });
  };
  accept(server.get());

  TUpstream upstream(io);
  int ups = 0;
  int downs = 0;
  upstream.OnLinkUp = [&] { ++ups; };
  upstream.OnLinkDown = [&] { ++downs; };
  upstream.OnPacket = [&](const std::string& m) { echoed = QByteArray::fromStdString(m); };
  // No target is set yet, so Send must refuse the message and say so. The later check of the echo
  // shows that "early" was not queued either: the first message to come back is the second one.
  EXPECT_FALSE(upstream.Send("early"));
  // The http address is taken as ws. The agentsecret value has to move from the query to the
  // Authorization header, leaving only sessionid=s in the address.
  upstream.SetTarget(UpstreamUrl("http://127.0.0.1:" + Port(port) + "/?agentsecret=c0ffee", "s"));
  ASSERT_TRUE(Pump([&] { return ups == 1; }));
  // The secret reached the server as the handshake's header, not in the address.
  ASSERT_EQ(accepted.size(), 1);
  EXPECT_EQ(accepted[0]->request().rawHeader("Authorization"), "Bearer c0ffee");
  EXPECT_EQ(accepted[0]->requestUrl().query(), "sessionid=s");
  EXPECT_EQ(upstream.ConnectionNumber(), 1);
  // The length is given because the message starts with a zero byte, at which a plain literal
  // would end. It has 9 bytes: two control bytes, a space and "packet"; the echo with "!" has 10.
  EXPECT_TRUE(upstream.Send(std::string("\x00\x01 packet", 9)));
  ASSERT_TRUE(Pump([&] { return !echoed.isEmpty(); }));
  EXPECT_EQ(echoed, QByteArray("\x00\x01 packet!", 10));

  // The server goes away: the link goes down, and comes up again once a server listens there.
  qDeleteAll(accepted);
  accepted.clear();
  server.reset();
  ASSERT_TRUE(Pump([&] { return downs == 1; }));
  EXPECT_FALSE(upstream.IsUp());
  QElapsedTimer away;
  away.start();
  // The result is not needed: the call just keeps both loops running for a second while nobody
  // listens on the port.
  Pump([&] { return away.elapsed() > 1000; }); // a few failed attempts meanwhile
  server = std::make_unique<QWebSocketServer>("test", QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server->listen(QHostAddress::LocalHost, port));
  accept(server.get());
  ASSERT_TRUE(Pump([&] { return ups == 2; }));
  // The number counts links that were made, not attempts: the failed ones in between leave it at
  // 2. Nor do they report a further loss, so downs stays at 1.
  EXPECT_EQ(upstream.ConnectionNumber(), 2);
  EXPECT_EQ(downs, 1);
  upstream.Stop();
  qDeleteAll(accepted);
}

// A message of the limit is a packet like any; one byte more closes the link (logged), which is
// then made again as after any loss.
TEST(Upstream, AMessageOverTheLimitClosesTheLink) {
  int argc = 1;
  char name[] = "upstream_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  boost::asio::io_context io;
  GIo = &io;
  // Made before the link, so that everything the link logs is caught.
  testing_support::LogCapture log;

  QWebSocketServer server("test", QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QList<QWebSocket*> accepted;
  QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
    while (QWebSocket* socket = server.nextPendingConnection())
      accepted.push_back(socket);
  });
  TUpstream upstream(io);
  int ups = 0;
  int downs = 0;
  // Only sizes are kept, which is enough to tell the two messages apart without holding copies of
  // them.
  QList<qsizetype> received;
  upstream.OnLinkUp = [&] { ++ups; };
  upstream.OnLinkDown = [&] { ++downs; };
  upstream.OnPacket = [&](const std::string& m) {
    received.push_back(static_cast<qsizetype>(m.size()));
  };
  upstream.SetTarget(UpstreamUrl("ws://127.0.0.1:" + Port(server.serverPort()), "s"));
  ASSERT_TRUE(Pump([&] { return ups == 1; }));

  // The limit is 67108864 bytes, which is 64 * 1024 * 1024 and the number expected in the log text
  // below. The limit itself must still be delivered; limit + 1 must not.
  const auto limit = static_cast<qsizetype>(gateway::UPSTREAM_MESSAGE_LIMIT);
  accepted.back()->sendBinaryMessage(QByteArray(limit, 'a'));
  // The wait is longer than the default 10 seconds because the whole message has to pass through
  // both loops in their short turns.
  ASSERT_TRUE(Pump([&] { return received.size() == 1; }, 30000));
  EXPECT_EQ(received[0], limit);
  EXPECT_EQ(downs, 0);
  EXPECT_FALSE(log.Main->Has("over ") || log.Error->Has("over "));

  accepted.back()->sendBinaryMessage(QByteArray(limit + 1, 'b'));
  ASSERT_TRUE(Pump([&] { return downs == 1; }, 30000));
  // Still one message: the oversized one must not reach OnPacket, not even in part.
  EXPECT_EQ(received.size(), 1);
  // Either log may hold the line. The link number at its end is the connection number, 1 for the
  // first link.
  EXPECT_TRUE(log.Main->Has("a message over 67108864 bytes came down link 1") ||
              log.Error->Has("a message over 67108864 bytes came down link 1"));
  // And the link is made again.
  ASSERT_TRUE(Pump([&] { return ups == 2; }));
  upstream.Stop();
  qDeleteAll(accepted);
}

// A certificate authority and two server certificates it issued, made with the openssl program:
// one for 127.0.0.1, one for another host name.
struct TTestPki {
  std::string Dir;
  bool Made = false;
  TTestPki() {
    // The process id in the name keeps test programs running at the same time out of each other's
    // folder. applicationPid is static and works without an application object, which the settings
    // test below does not create.
    Dir = (std::filesystem::temp_directory_path() /
           ("solvanta-upstream-tls-" + std::to_string(QCoreApplication::applicationPid())))
              .string();
    std::filesystem::create_directories(Dir);
    // Opens a shell quote that is not closed here. Each use adds the rest of the name with the
    // closing quote, so d + "ca.pem'" gives the full path in quotes; a use without that last quote
    // would break the command.
    const std::string d = "'" + Dir + "/";
    // True only for exit status 0, so a missing openssl program counts as a failure like any
    // other. Its output is thrown away.
    auto run = [](const std::string& command) {
      return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    // Two commands for each server: the first makes the key and a signing request, the second has
    // the CA sign it. The host name or address that clients check comes from the .ext file, which
    // has to be written before the second command reads it.
    auto server = [&](const std::string& name, const std::string& cn, const std::string& san) {
      std::ofstream(Dir + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
      return run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + d + name +
                 ".key' -out " + d + name + ".csr'") &&
             run("openssl x509 -req -in " + d + name + ".csr' -CA " + d + "ca.pem' -CAkey " + d +
                 "ca.key' -CAcreateserial -days 1 -out " + d + name + ".pem' -extfile " + d + name +
                 ".ext'");
    };
    // The order matters: the CA's key and certificate must exist before a server certificate can
    // be signed. The && chain stops at the first failure and leaves Made false, which the tests
    // check before they use any file.
    Made = run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=Solvanta-Test-CA "
               "-addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
               d + "ca.key' -out " + d + "ca.pem'") &&
           server("local", "127.0.0.1", "IP:127.0.0.1") &&
           server("other", "gw.example", "DNS:gw.example");
  }
  // Takes the private keys away with the folder, so the files can be used only while the object
  // lives.
  ~TTestPki() { std::filesystem::remove_all(Dir); }
  std::string File(const std::string& name) const { return Dir + "/" + name; }
};

// A file that cannot be opened gives an empty array and no error, so callers notice it only by
// what they do with the content.
QByteArray ReadAll(const std::string& path) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A wss server is joined only when its certificate verifies, host name included; a refusal is
// logged once and the attempt made again as after any failure.
TEST(Upstream, AWssServerIsJoinedOnlyWithACertificateThatVerifies) {
  int argc = 1;
  char name[] = "upstream_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  boost::asio::io_context io;
  GIo = &io;
  // Checked before the certificates are made, so a machine without TLS skips the test instead of
  // failing it.
  if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "Qt has no TLS backend here";
  TTestPki pki;
  ASSERT_TRUE(pki.Made) << "openssl could not make the test certificates";
  const gateway::TCertificates ca{ReadAll(pki.File("ca.pem")).toStdString()};
  // Confirms with Qt's own reader that the file holds exactly one certificate. Otherwise a broken
  // CA file would look like a refusal by the link.
  ASSERT_EQ(QSslCertificate::fromPath(QString::fromStdString(pki.File("ca.pem"))).size(), 1);

  struct TCase {
    const char* What;
    const char* Server; // which server certificate
    bool TrustCa;
    bool Joined;
  };
  // Each refused case differs from the joined one in a single point: the second has the same
  // server certificate but no trust in its CA, the third trusts the CA but gets a certificate for
  // gw.example while connecting to 127.0.0.1.
  const TCase cases[] = {
      {"issued by the private CA, which is trusted", "local", true, true},
      {"issued by a CA nobody trusts", "local", false, false},
      {"issued for another host", "other", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A new capture for each case, so the counts below start at zero.
    testing_support::LogCapture log;
    QWebSocketServer server("test", QWebSocketServer::SecureMode);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(ReadAll(pki.File(std::string(c.Server) + ".pem"))));
    tls.setPrivateKey(QSslKey(ReadAll(pki.File(std::string(c.Server) + ".key")), QSsl::Rsa));
    // Applies to the server's view of its client: the link presents no certificate and none is
    // asked for. The link's own check of the server is not affected.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server.setSslConfiguration(tls);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QList<QWebSocket*> accepted;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
      while (QWebSocket* socket = server.nextPendingConnection())
        accepted.push_back(socket);
    });

    TUpstream upstream(io);
    if (c.TrustCa) upstream.SetPrivateCas(ca);
    int ups = 0;
    QByteArray echoed;
    upstream.OnLinkUp = [&] { ++ups; };
    upstream.OnPacket = [&](const std::string& m) { echoed = QByteArray::fromStdString(m); };
    // An https address is taken as wss.
    upstream.SetTarget(
        UpstreamUrl("https://127.0.0.1:" + Port(server.serverPort()) + "/?secret=ab12", "s"));
    if (c.Joined) {
      // Waits for both ends, because the link and the Qt server learn of the connection on
      // different loops and either may be first.
      ASSERT_TRUE(Pump([&] { return ups == 1 && accepted.size() == 1; }));
      EXPECT_EQ(accepted[0]->request().rawHeader("Authorization"), "Bearer ab12");
      // Connected before the message is sent, so the echo cannot miss it.
      QObject::connect(accepted[0], &QWebSocket::binaryMessageReceived,
                       [s = accepted[0]](const QByteArray& m) { s->sendBinaryMessage(m); });
      EXPECT_TRUE(upstream.Send("over tls"));
      ASSERT_TRUE(Pump([&] { return !echoed.isEmpty(); }));
      EXPECT_EQ(echoed, "over tls");
    } else {
      // Refused, and tried again; the reason is logged once.
      ASSERT_TRUE(Pump([&] { return log.Main->Count("Upstream: connecting to wss://") >= 3; }));
      EXPECT_EQ(ups, 0);
      EXPECT_TRUE(accepted.isEmpty());
      EXPECT_EQ(log.Main->Count("the certificate of 127.0.0.1 does not verify"), 1);
    }
    upstream.Stop();
    qDeleteAll(accepted);
  }
}

// The settings beside the program name the private CA file.
TEST(UpstreamTrust, TheSettingsFileNamesThePrivateCaFile) {
  TTestPki pki;
  ASSERT_TRUE(pki.Made) << "openssl could not make the test certificates";
  // The file name is appended directly, so the folder must end with a slash.
  const std::string folder = pki.Dir + "/";
  struct TCase {
    const char* What;
    const char* Settings; // nullptr: no settings file
    int Certificates;
    bool Ok;
    const char* Error;
  };
  // The cases also show that the case of section and key does not matter: "[upstream]" with
  // "CAFile" and "[Upstream]" with "cafile" both load the file. Having no settings, or no cafile
  // in them, is a success with zero certificates; a cafile that is named but unusable is an error.
  // The last case names ca.key, which exists and is readable but holds a private key.
  const TCase cases[] = {
      {"no settings file", nullptr, 0, true, ""},
      {"no cafile", "[Upstream]\n", 0, true, ""},
      {"relative to the program's folder", "[upstream]\nCAFile=ca.pem\n", 1, true, ""},
      {"absolute", nullptr, 1, true, ""}, // written below with the full path
      {"missing file", "[Upstream]\ncafile=nothere.pem\n", 0, false, "cannot be read"},
      {"not a certificate", "[Upstream]\ncafile=ca.key\n", 0, false, "holds no PEM certificate"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string settings = folder + gateway::GW_CONNECTOR_SETTINGS_FILE;
    // Removes what the previous case wrote, so a case without settings does not read them.
    std::filesystem::remove(settings);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // LoadPrivateCas reads it.
    if (c.Settings != nullptr) std::ofstream(settings) << c.Settings;
    if (std::string(c.What) == "absolute")
      std::ofstream(settings) << "[Upstream]\ncafile=" << pki.File("ca.pem") << "\n";
    gateway::TCertificates cas;
    std::string error;
    EXPECT_EQ(gateway::LoadPrivateCas(folder, cas, error), c.Ok);
    EXPECT_EQ(cas.size(), static_cast<std::size_t>(c.Certificates));
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
  }
}

// A gateway's connector address with the session's secret: the handshake carries it as the
// Bearer header, the address the server sees has no trace of it, and no log line has it.
TEST(Upstream, TheSessionSecretGoesAsHeaderAndNeverIntoTheLog) {
  int argc = 1;
  char name[] = "upstream_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  boost::asio::io_context io;
  GIo = &io;
  testing_support::LogCapture log;

  QWebSocketServer server("test", QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QList<QWebSocket*> accepted;
  QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
    while (QWebSocket* socket = server.nextPendingConnection())
      accepted.push_back(socket);
  });
  // Kept in one variable so that the address, the expected header and the search through the logs
  // all use the same text.
  const QString secret = "3f7bfffe70204a75";
  TUpstream upstream(io);
  int ups = 0;
  upstream.OnLinkUp = [&] { ++ups; };
  upstream.SetTarget(UpstreamUrl("http://127.0.0.1:" + Port(server.serverPort()) +
                                     "/gw/?secret=" + secret.toStdString(),
                                 "s-1"));
  ASSERT_TRUE(Pump([&] { return ups == 1; }));
  ASSERT_EQ(accepted.size(), 1);
  EXPECT_EQ(accepted[0]->request().rawHeader("Authorization"), "Bearer " + secret.toLatin1());
  // The path is kept as given; of the query, the secret is gone and the session id has taken its
  // place.
  EXPECT_EQ(accepted[0]->requestUrl().path(), "/gw/");
  EXPECT_EQ(accepted[0]->requestUrl().query(), "sessionid=s-1");

  // The link logged its target, without the query.
  EXPECT_TRUE(log.Main->Has("Upstream target: ws://127.0.0.1:")) << log.Main->Texts().size();
  // Both logs are searched line by line. The session id's query is looked for as well as the
  // secret, so a line with the full address fails even if the secret had been cut out of it.
  for (auto* sink : {log.Main.get(), log.Error.get()})
    for (const std::string& line : sink->Texts()) {
      EXPECT_EQ(line.find(secret.toStdString()), std::string::npos) << line;
      EXPECT_EQ(line.find("sessionid="), std::string::npos) << line;
    }
  upstream.Stop();
  qDeleteAll(accepted);
}

} // namespace
