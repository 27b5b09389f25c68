// A program that is not the user's Agent but holds a port the relay page tries: it takes the
// page's WebSocket, answers as told, and reports every message the page sends it. It stands for
// another user's program that got the Agent's port first; the page must pass it nothing.
//
//   page_squatter --port P --behaviour B [--agent-port N]
//
// Behaviours (what it sends the page):
//   silent       nothing at all
//   packets      the genuine Agent's binary channel packets, without any proof first
//   wrong-proof  {"type":"agent","proof":"<64 hex of something else>"}, then the Agent's packets
//   own-key      a proof that holds under a key of its own, with that key, then the Agent's packets
//   relay        everything the genuine Agent sends for the page's own nonce, proof included
// "The Agent's packets" come from a link of its own to the genuine Agent at --agent-port, opened
// with the page's query and Origin, as a squatter that can reach the Agent would do; they are real
// session announcements and channel opens, so that a page which passed them on would get the
// session's channels linked to this program. The Agent's first half second is held and sent in
// one burst right behind the answer, so that it reaches the page while the page checks the answer.
//
// Standard output, one line per event, flushed at once: "Squatter listening at <port>",
// "connection key=<0|1>", "to page text", "to page binary <bytes>", "from page text <bytes>",
// "from page binary <bytes>", "closed". It listens on 127.0.0.1 only, keeps at most 8 page
// connections and takes messages of at most 1 MiB.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int MAX_CONNECTIONS = 8;
constexpr qint64 MAX_MESSAGE = 1 << 20;
// How long the Agent's first messages are held before they go to the page together.
constexpr int HOLD_MS = 500;

void Report(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

QString Hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

class TSquatter : public QObject {
public:
  TSquatter(QString behaviour, int agentPort)
      : FBehaviour(std::move(behaviour)), FAgentPort(agentPort) {}

  bool Listen(int port) {
    FServer.setMaxPendingConnections(MAX_CONNECTIONS);
    if (!FServer.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) return false;
    connect(&FServer, &QWebSocketServer::newConnection, this, &TSquatter::Accept);
    Report("Squatter listening at " + std::to_string(FServer.serverPort()));
    return true;
  }

private:
  void Accept() {
    while (QWebSocket* page = FServer.nextPendingConnection()) {
      if (FConnections >= MAX_CONNECTIONS) {
        page->abort();
        page->deleteLater();
        continue;
      }
      ++FConnections;
      page->setParent(this);
      page->setMaxAllowedIncomingMessageSize(MAX_MESSAGE);
      Serve(page);
    }
  }

  void Serve(QWebSocket* page) {
    const QString query = page->requestUrl().query();
    const QUrlQuery items(query);
    const QString nonce = items.queryItemValue("nonce");
    Report(std::string("connection key=") + (items.queryItemValue("key") == "1" ? "1" : "0"));
    connect(page, &QWebSocket::textMessageReceived, this, [](const QString& text) {
      Report("from page text " + std::to_string(text.toUtf8().size()));
    });
    connect(page, &QWebSocket::binaryMessageReceived, this, [](const QByteArray& data) {
      Report("from page binary " + std::to_string(data.size()));
    });

    QString answer; // what it says first instead of the Agent's proof; empty: nothing
    if (FBehaviour == "wrong-proof") {
      const QByteArray other =
          QCryptographicHash::hash("something else " + nonce.toLatin1(), QCryptographicHash::Sha256);
      answer = "{\"type\":\"agent\",\"proof\":\"" + Hex(other) + "\"}";
    } else if (FBehaviour == "own-key") {
      QByteArray key(32, '\0');
      QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
      const QByteArray message =
          "solvanta-agent\n" + nonce.toLatin1() + "\n" + QByteArray::number(FServer.serverPort());
      const QByteArray proof =
          QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
      answer = "{\"type\":\"agent\",\"proof\":\"" + Hex(proof) + "\",\"key\":\"" + Hex(key) +
               "\"}";
    }

    QWebSocket* agent = nullptr;
    if (FBehaviour != "silent") {
      // The genuine Agent lets this link in as the page: same Origin, same query. What it sends
      // in its first moments is held and goes to the page in one burst behind the answer, so
      // that the packets reach the page while it still checks that answer.
      agent = new QWebSocket(page->origin(), QWebSocketProtocol::VersionLatest, page);
      agent->setMaxAllowedIncomingMessageSize(MAX_MESSAGE);
      auto held = std::make_shared<std::vector<QByteArray>>();
      auto proof = std::make_shared<QString>();
      auto released = std::make_shared<bool>(false);
      const bool relayText = FBehaviour == "relay";
      connect(agent, &QWebSocket::textMessageReceived, page, [proof](const QString& text) {
        if (proof->isEmpty()) *proof = text;
      });
      connect(agent, &QWebSocket::binaryMessageReceived, page,
              [page, held, released](const QByteArray& data) {
                if (!*released) {
                  held->push_back(data);
                  return;
                }
                SendBinary(page, data);
              });
      connect(agent, &QWebSocket::connected, page, [page, held, proof, released, relayText, answer] {
        QTimer::singleShot(HOLD_MS, page, [page, held, proof, released, relayText, answer] {
          if (relayText && !proof->isEmpty()) SendText(page, *proof);
          if (!answer.isEmpty()) SendText(page, answer);
          for (const QByteArray& data : *held)
            SendBinary(page, data);
          held->clear();
          *released = true;
        });
      });
      agent->open(QUrl("ws://127.0.0.1:" + QString::number(FAgentPort) + "/?" + query));
    }
    connect(page, &QWebSocket::disconnected, this, [this, page, agent] {
      Report("closed");
      if (agent != nullptr) agent->close();
      --FConnections;
      page->deleteLater();
    });
  }

  static void SendBinary(QWebSocket* page, const QByteArray& data) {
    if (page->state() != QAbstractSocket::ConnectedState) return;
    page->sendBinaryMessage(data);
    Report("to page binary " + std::to_string(data.size()));
  }

  static void SendText(QWebSocket* page, const QString& text) {
    if (page->state() != QAbstractSocket::ConnectedState) return;
    page->sendTextMessage(text);
    Report("to page text");
  }

  QWebSocketServer FServer{"page squatter", QWebSocketServer::NonSecureMode};
  QString FBehaviour;
  int FAgentPort = 0;
  int FConnections = 0;
};

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int port = 0;
  int agentPort = 0;
  QString behaviour;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--agent-port") == 0) agentPort = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--behaviour") == 0) behaviour = QString::fromLocal8Bit(argv[i + 1]);
  }
  const QStringList known = {"silent", "packets", "wrong-proof", "own-key", "relay"};
  if (port <= 0 || port > 65535 || !known.contains(behaviour) ||
      (behaviour != "silent" && (agentPort <= 0 || agentPort > 65535))) {
    std::fprintf(stderr,
                 "usage: page_squatter --port P --behaviour silent|packets|wrong-proof|own-key|"
                 "relay [--agent-port N]\n");
    return 2;
  }
  TSquatter squatter(behaviour, agentPort);
  if (!squatter.Listen(port)) {
    std::fprintf(stderr, "page_squatter: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  return app.exec();
}
