#include "agent/websocket_server.h"

#include "platform/socket_owner.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <strings.h>

namespace solvanta {

namespace {

bool SameText(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string TrimBlanks(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool Listed(const std::string& connectionList, const std::string& connId) {
  if (connectionList.empty()) return true;
  size_t start = 0;
  while (start <= connectionList.size()) {
    size_t comma = connectionList.find(',', start);
    if (comma == std::string::npos) comma = connectionList.size();
    if (SameText(TrimBlanks(connectionList.substr(start, comma - start)), connId)) return true;
    start = comma + 1;
  }
  return false;
}

QSslConfiguration TlsConfiguration(const std::string& certFile, const std::string& keyFile) {
  if (!QSslSocket::supportsSsl()) throw ETlsSetup("TLS is not available on this system");
  if (certFile.empty() || keyFile.empty()) {
    throw ETlsSetup("wss needs a certificate and a key (CertFile and KeyFile in section \"WS\")");
  }
  const QList<QSslCertificate> chain =
      QSslCertificate::fromPath(QString::fromStdString(certFile), QSsl::Pem);
  if (chain.isEmpty() || chain.first().isNull()) {
    throw ETlsSetup("No certificate could be read from " + certFile);
  }
  QFile file(QString::fromStdString(keyFile));
  if (!file.open(QIODevice::ReadOnly)) throw ETlsSetup("Cannot read the key file " + keyFile);
  const QByteArray pem = file.readAll();
  QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
  if (key.isNull()) key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
  if (key.isNull()) throw ETlsSetup("No usable private key could be read from " + keyFile);
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificateChain(chain);
  config.setPrivateKey(key);
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  config.setProtocol(QSsl::TlsV1_2OrLater);
  return config;
}

const char* StatusLine(int status) {
  switch (status) {
  case 400:
    return "400 Bad Request";
  case 401:
    return "401 Unauthorized";
  case 431:
    return "431 Request Header Fields Too Large";
  case 503:
    return "503 Service Unavailable";
  default:
    return "403 Forbidden";
  }
}

// The target of a request head's first line ("GET <target> HTTP/1.1").
std::string_view RequestTarget(const QByteArray& head) {
  const std::string_view text(head.constData(), static_cast<std::size_t>(head.size()));
  const std::string_view line = text.substr(0, text.find("\r\n"));
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find(' '));
}

std::string EndpointText(const QHostAddress& address, quint16 port) {
  return address.toString().toStdString() + ":" + std::to_string(port);
}

} // namespace

// Accepts TCP connections and hands each descriptor to the server's checks; the listening socket
// is Qt's, the sockets made of the descriptors are the server's.
class TsgWebSocketServer::TListener : public QTcpServer {
public:
  explicit TListener(std::function<void(qintptr)> onIncoming)
      : FOnIncoming(std::move(onIncoming)) {}

protected:
  void incomingConnection(qintptr descriptor) override { FOnIncoming(descriptor); }

private:
  std::function<void(qintptr)> FOnIncoming;
};

bool TWSBinaryHandler::ProcessData(const std::string& connId, const QByteArray& data) {
  bool handled = false;
  if (FOnDataAvailable) FOnDataAvailable(connId, data, handled);
  return handled;
}

TsgWebSocketServer::TsgWebSocketServer() : FContext(std::make_unique<QObject>()) {}

TsgWebSocketServer::~TsgWebSocketServer() {
  try {
    Stop();
  } catch (...) {
    tolvik::LogException("TsgWebSocketServer.Destroy");
  }
  FListener.reset();
  FServer.reset();
  FContext.reset(); // the connections still waiting for deletion, and queued sends, go with it
  for (TWSBinaryHandler* handler : FHandlers)
    delete handler;
  FHandlers.clear();
}

void TsgWebSocketServer::Start(const std::string& bindIP, int port, bool ssl) {
  Stop();
  std::unique_ptr<QSslConfiguration> tls;
  if (ssl) tls = std::make_unique<QSslConfiguration>(TlsConfiguration(FCertFile, FKeyFile));
  const QHostAddress address(QString::fromStdString(bindIP));
  if (address.isNull()) throw tolvik::Exception("Not an IP address: " + bindIP);
  if (!FAccessPolicy) FAccessPolicy = std::make_shared<pylox::TAccessPolicy>();
  // The programs' secret exists from the first start on, for the programs to read.
  if (!FAccessPolicy->SecretLoaded()) FAccessPolicy->LoadSecret();
  // Qt's server only answers the handshakes of connections that passed the checks; TLS, where
  // configured, is already set up on them by then.
  FServer = std::make_unique<QWebSocketServer>(QStringLiteral("Solvanta.Channels.Agent"),
                                               QWebSocketServer::NonSecureMode);
  QObject::connect(FServer.get(), &QWebSocketServer::newConnection, FContext.get(),
                   [this] { AcceptPending(); });
  FListener = std::make_unique<TListener>([this](qintptr descriptor) { Incoming(descriptor); });
  QObject::connect(FListener.get(), &QTcpServer::acceptError, FContext.get(),
                   [this](QAbstractSocket::SocketError) {
                     DoError({}, FListener->errorString().toStdString());
                   });
  if (!FListener->listen(address, static_cast<quint16>(port))) {
    const std::string reason = FListener->errorString().toStdString();
    FListener.reset();
    FServer.reset();
    throw tolvik::Exception(reason);
  }
  FTls = std::move(tls);
  FAccessPolicy->SetOnRevoked([this](const std::string& origin) { CloseOrigin(origin); });
  FRevocationHooked = true;
  DoStartup();
}

void TsgWebSocketServer::Stop() {
  for (const TChecking& checking : FChecking) {
    checking.Socket->disconnect();
    checking.Socket->abort();
    checking.Socket->deleteLater();
    checking.Deadline->deleteLater();
  }
  FChecking.clear();
  for (TConnection& connection : FConnections) {
    QWebSocket* socket = connection.Socket;
    socket->disconnect(); // no events from a connection the server has let go
    socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    socket->deleteLater();
  }
  FConnections.clear();
  if (FRevocationHooked) FAccessPolicy->SetOnRevoked(nullptr);
  FRevocationHooked = false;
  if (FListener && FListener->isListening()) {
    FListener->close();
    FTls.reset();
    DoShutdown();
  }
}

void TsgWebSocketServer::AddBinaryHandler(TWSBinaryHandler* handler) {
  if (handler == nullptr) return;
  if (std::find(FHandlers.begin(), FHandlers.end(), handler) != FHandlers.end()) return;
  FHandlers.push_back(handler);
}

bool TsgWebSocketServer::Active() const {
  return FListener && FListener->isListening();
}

int TsgWebSocketServer::Port() const {
  return FListener ? FListener->serverPort() : 0;
}

void TsgWebSocketServer::SetTlsFiles(std::string certFile, std::string keyFile) {
  FCertFile = std::move(certFile);
  FKeyFile = std::move(keyFile);
}

void TsgWebSocketServer::SetAccessPolicy(std::shared_ptr<pylox::TAccessPolicy> policy) {
  if (FRevocationHooked && FAccessPolicy != policy) {
    FAccessPolicy->SetOnRevoked(nullptr);
    FRevocationHooked = false;
  }
  // Never none: a server is never open to anybody.
  FAccessPolicy = policy ? std::move(policy) : std::make_shared<pylox::TAccessPolicy>();
}

std::string TsgWebSocketServer::ConnectionOrigin(const std::string& connId) const {
  for (const TConnection& connection : FConnections)
    if (connection.Id == connId) return connection.Origin;
  return {};
}

void TsgWebSocketServer::CloseOrigin(const std::string& origin) {
  for (const TConnection& connection : FConnections) {
    if (connection.Origin != origin) continue;
    tolvik::LogMessage("Closing WebSocket connection " + connection.Id + " of the page " + origin);
    connection.Socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                             QStringLiteral("No longer allowed"));
  }
}

void TsgWebSocketServer::Close(const std::string& connId, const std::string& reason) {
  RunOnOwner([this, connId, reason] {
    for (const TConnection& connection : FConnections) {
      if (connection.Id != connId) continue;
      tolvik::LogMessage("Closing WebSocket connection " + connId + ": " + reason);
      connection.Socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                               QString::fromStdString(reason));
    }
  });
}

// --- sending -----------------------------------------------------------------------------------

bool TsgWebSocketServer::OnOwnerThread() const {
  return QThread::currentThread() == FContext->thread();
}

void TsgWebSocketServer::RunOnOwner(std::function<void()> call) {
  if (OnOwnerThread()) {
    call();
    return;
  }
  // Queued to the owner object: if the server goes before the call runs, the call goes with it.
  QMetaObject::invokeMethod(FContext.get(), std::move(call), Qt::QueuedConnection);
}

void TsgWebSocketServer::Send(const std::string& connId, const std::string& text) {
  QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
  RunOnOwner([this, connId, bytes] { SendNow(connId, bytes, false); });
}

void TsgWebSocketServer::Send(const std::string& connId, const void* data, std::size_t size) {
  Broadcast(data, size, connId);
}

void TsgWebSocketServer::Broadcast(const void* data, std::size_t size,
                                   const std::string& connectionList) {
  QByteArray bytes(static_cast<const char*>(data), static_cast<qsizetype>(size));
  if (OnOwnerThread()) {
    BroadcastNow(bytes, true, connectionList);
  } else {
    RunOnOwner([this, bytes, connectionList] { BroadcastNow(bytes, true, connectionList); });
  }
}

void TsgWebSocketServer::Broadcast(const std::string& message, const std::string& connectionList) {
  QByteArray bytes(message.data(), static_cast<qsizetype>(message.size()));
  RunOnOwner([this, bytes, connectionList] { BroadcastNow(bytes, false, connectionList); });
}

void TsgWebSocketServer::SendNow(const std::string& connId, const QByteArray& data, bool binary) {
  BroadcastNow(data, binary, connId);
}

void TsgWebSocketServer::BroadcastNow(const QByteArray& data, bool binary,
                                      const std::string& connectionList) {
  for (const TConnection& connection : FConnections) {
    if (!Listed(connectionList, connection.Id)) continue;
    if (connection.Socket->state() != QAbstractSocket::ConnectedState) continue;
    if (binary) {
      connection.Socket->sendBinaryMessage(data);
    } else {
      connection.Socket->sendTextMessage(QString::fromUtf8(data));
    }
  }
}

// --- events ------------------------------------------------------------------------------------

void TsgWebSocketServer::Incoming(std::intptr_t descriptor) {
  QTcpSocket* socket = FTls ? new QSslSocket(FContext.get()) : new QTcpSocket(FContext.get());
  if (!socket->setSocketDescriptor(static_cast<qintptr>(descriptor))) {
    DoError({}, socket->errorString().toStdString());
    delete socket;
    return;
  }
  CheckIncoming(socket);
}

void TsgWebSocketServer::CheckIncoming(QTcpSocket* socket) {
  const std::string peer = EndpointText(socket->peerAddress(), socket->peerPort());
  if (FChecking.size() >= static_cast<std::size_t>(MAX_CONNECTIONS_IN_CHECK)) {
    FAccessPolicy->ReportRefusal("busy", "Refused the connection from " + peer +
                                             ": too many connections are being checked");
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Who is at the other end, before a byte of it is read: the kernel knows the socket's owner.
  const platform::TSocketOwner owner = platform::LoopbackPeerOwner(
      {socket->localAddress().toString().toStdString(), socket->localPort()},
      {socket->peerAddress().toString().toStdString(), socket->peerPort()});
  if (!FAccessPolicy->JudgePeer(owner, peer)) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  auto* deadline = new QTimer(FContext.get());
  deadline->setSingleShot(true);
  FChecking.push_back(TChecking{socket, deadline, peer});
  QObject::connect(deadline, &QTimer::timeout, FContext.get(), [this, socket, peer] {
    FAccessPolicy->ReportRefusal("slow", "Closed the connection from " + peer +
                                             ": no complete handshake in time");
    EndCheck(socket);
    socket->abort();
    socket->deleteLater();
  });
  deadline->start(HANDSHAKE_TIMEOUT_MS);
  QObject::connect(socket, &QTcpSocket::readyRead, FContext.get(),
                   [this, socket] { ReadHead(socket); });
  QObject::connect(socket, &QTcpSocket::disconnected, FContext.get(), [this, socket] {
    EndCheck(socket);
    socket->deleteLater();
  });
  if (FTls) {
    auto* secure = static_cast<QSslSocket*>(socket);
    QObject::connect(secure, &QSslSocket::sslErrors, FContext.get(),
                     [this](const QList<QSslError>& errors) {
                       for (const QSslError& e : errors)
                         DoError({}, e.errorString().toStdString());
                     });
    secure->setSslConfiguration(*FTls);
    secure->startServerEncryption(); // readyRead comes with the first decrypted bytes
  } else if (socket->bytesAvailable() > 0) {
    ReadHead(socket);
  }
}

void TsgWebSocketServer::ReadHead(QTcpSocket* socket) {
  const auto it = std::find_if(FChecking.begin(), FChecking.end(),
                               [socket](const TChecking& c) { return c.Socket == socket; });
  if (it == FChecking.end()) return;
  const std::string peer = it->Peer;
  const qint64 available = socket->bytesAvailable();
  const QByteArray bytes = socket->peek(std::min<qint64>(available, MAX_HANDSHAKE_HEAD_BYTES));
  const qsizetype end = bytes.indexOf("\r\n\r\n");
  if (end < 0) {
    if (available >= MAX_HANDSHAKE_HEAD_BYTES) {
      FAccessPolicy->ReportRefusal("large head", "Refused the connection from " + peer +
                                                     ": its handshake is too large");
      Refuse(socket, 431);
    }
    return;
  }
  // A client waits for the answer to its handshake before it sends anything else.
  if (available > end + 4) {
    FAccessPolicy->ReportRefusal("early data", "Refused the connection from " + peer +
                                                   ": it sent data before its handshake was "
                                                   "answered");
    Refuse(socket, 400);
    return;
  }
  const std::optional<pylox::THandshakeHead> head =
      pylox::ParseHandshakeHead(std::string_view(bytes.constData(), static_cast<size_t>(end + 2)));
  if (!head) {
    FAccessPolicy->ReportRefusal("bad head", "Refused the connection from " + peer +
                                                 ": its handshake is not an HTTP request");
    Refuse(socket, 400);
    return;
  }
  const pylox::TAccessDecision decision = FAccessPolicy->JudgeHandshake(*head, peer);
  if (!decision.Accepted) {
    Refuse(socket, decision.HttpStatus);
    return;
  }
  // A page that asks for the Agent's proof must ask in the one form it is answered in; a
  // malformed nonce is refused here, not answered with a proof of something else.
  if (!decision.Origin.empty() &&
      !pylox::ParsePageProofQuery(pylox::RequestTargetQuery(RequestTarget(bytes))).Valid) {
    FAccessPolicy->ReportRefusal("bad nonce", "Refused the page of " + decision.Origin + " from " +
                                                  peer + ": its nonce or key request is not "
                                                         "well formed");
    Refuse(socket, 400);
    return;
  }
  EndCheck(socket);
  // From here Qt's handshake owns the socket: it deletes it when the handshake fails, and the
  // QWebSocket it becomes deletes it with itself.
  socket->setParent(nullptr);
  FServer->handleConnection(socket);
}

void TsgWebSocketServer::Refuse(QTcpSocket* socket, int httpStatus) {
  EndCheck(socket);
  const std::string answer = std::string("HTTP/1.1 ") + StatusLine(httpStatus) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  socket->write(answer.data(), static_cast<qint64>(answer.size()));
  // Closed once the answer is out; a peer that does not read it is dropped all the same.
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(HANDSHAKE_TIMEOUT_MS, socket, [socket] { socket->abort(); });
  socket->disconnectFromHost();
}

void TsgWebSocketServer::EndCheck(QTcpSocket* socket) {
  const auto it = std::find_if(FChecking.begin(), FChecking.end(),
                               [socket](const TChecking& c) { return c.Socket == socket; });
  if (it == FChecking.end()) return;
  // Possibly called from the timer's own timeout: it goes once that is over.
  it->Deadline->stop();
  it->Deadline->deleteLater();
  FChecking.erase(it);
  QObject::disconnect(socket, nullptr, FContext.get(), nullptr);
}

void TsgWebSocketServer::AcceptPending() {
  while (FServer && FServer->hasPendingConnections()) {
    QWebSocket* socket = FServer->nextPendingConnection();
    if (socket == nullptr) break;
    socket->setParent(FContext.get());
    // Before any of its messages is read: a larger one closes the connection (code 1009).
    socket->setMaxAllowedIncomingFrameSize(MAX_INCOMING_MESSAGE_BYTES);
    socket->setMaxAllowedIncomingMessageSize(MAX_INCOMING_MESSAGE_BYTES);
    const std::string id = QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdString();
    const std::string ip = socket->peerAddress().toString().toStdString();
    const QByteArray origin = socket->request().rawHeader("Origin");
    FConnections.push_back(TConnection{
        id, ip, socket,
        origin.isEmpty() ? std::string() : pylox::NormalizedOrigin(origin.toStdString())});
    QObject::connect(socket, &QWebSocket::textMessageReceived, FContext.get(),
                     [this, id](const QString& message) { DoMessage(id, message); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, FContext.get(),
                     [this, id](const QByteArray& message) { DoBinary(id, message); });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                     FContext.get(), [this, id, socket](QAbstractSocket::SocketError) {
                       DoError(id, socket->errorString().toStdString());
                     });
    QObject::connect(socket, &QWebSocket::disconnected, FContext.get(), [this, id, ip, socket] {
      const int code = socket->closeCode();
      if (code == QWebSocketProtocol::CloseCodeTooMuchData) {
        tolvik::LogWarning(tolvik::Format(
            "WebSocket connection %s closed: it sent a message larger than %llu bytes", id.c_str(),
            static_cast<unsigned long long>(MAX_INCOMING_MESSAGE_BYTES)));
      }
      Forget(socket);
      DoDisconnect(id, ip, code);
    });
    // The proof goes before anything else the connection is sent, the session announcement of
    // DoConnect included: the page passes no packet of a link that has not shown it.
    if (!FConnections.back().Origin.empty()) {
      const pylox::TPageProofQuery query = pylox::ParsePageProofQuery(
          socket->request().url().query(QUrl::FullyEncoded).toStdString());
      if (query.Request) {
        const std::string proof =
            FAccessPolicy->PageProofMessage(FConnections.back().Origin, *query.Request, Port());
        if (!proof.empty()) socket->sendTextMessage(QString::fromStdString(proof));
      }
    }
    DoConnect(id, ip);
  }
}

void TsgWebSocketServer::Forget(QWebSocket* socket) {
  auto it = std::find_if(FConnections.begin(), FConnections.end(),
                         [socket](const TConnection& c) { return c.Socket == socket; });
  if (it == FConnections.end()) return;
  FConnections.erase(it);
  socket->disconnect();
  socket->deleteLater();
}

void TsgWebSocketServer::Dispatch(const std::string& connId, const QByteArray& message) {
  for (size_t i = 0; i < FHandlers.size(); ++i) {
    if (FHandlers[i]->ProcessData(connId, message)) return;
  }
}

void TsgWebSocketServer::DoMessage(const std::string& connId, const QString& message) {
  // Text arrives as the system's narrow encoding (UTF-8), no terminator, no byte order mark.
  Dispatch(connId, message.toUtf8());
}

void TsgWebSocketServer::DoBinary(const std::string& connId, const QByteArray& message) {
  Dispatch(connId, message);
}

void TsgWebSocketServer::DoStartup() {
  if (FOnStatusChanged) FOnStatusChanged(tolvik::Format("Server started at port %d", Port()));
}

void TsgWebSocketServer::DoShutdown() {
  if (FOnStatusChanged) FOnStatusChanged("Server stopped");
}

void TsgWebSocketServer::DoConnect(const std::string& connId, const std::string& ipAddress) {
  if (FOnClientConnect) FOnClientConnect(connId, ipAddress);
}

void TsgWebSocketServer::DoDisconnect(const std::string& connId, const std::string& ipAddress,
                                      int code) {
  if (FOnClientDisconnect) FOnClientDisconnect(connId, ipAddress, code);
}

void TsgWebSocketServer::DoError(const std::string& connId, const std::string& error) {
  if (FOnError) FOnError(connId, error);
}

} // namespace solvanta
