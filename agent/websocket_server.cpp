#include "agent/websocket_server.h"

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
#include <QThread>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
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

} // namespace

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
  FServer.reset();
  FContext.reset(); // the connections still waiting for deletion, and queued sends, go with it
  for (TWSBinaryHandler* handler : FHandlers)
    delete handler;
  FHandlers.clear();
}

void TsgWebSocketServer::Start(const std::string& bindIP, int port, bool ssl) {
  Stop();
  QSslConfiguration tls;
  if (ssl) tls = TlsConfiguration(FCertFile, FKeyFile);
  const QHostAddress address(QString::fromStdString(bindIP));
  if (address.isNull()) throw tolvik::Exception("Not an IP address: " + bindIP);
  FServer = std::make_unique<QWebSocketServer>(QStringLiteral("Solvanta.Channels.Agent"),
                                               ssl ? QWebSocketServer::SecureMode
                                                   : QWebSocketServer::NonSecureMode);
  if (ssl) FServer->setSslConfiguration(tls);
  QObject::connect(FServer.get(), &QWebSocketServer::newConnection, FContext.get(),
                   [this] { AcceptPending(); });
  QObject::connect(
      FServer.get(), &QWebSocketServer::originAuthenticationRequired, FContext.get(),
      [this](QWebSocketCorsAuthenticator* authenticator) {
        if (FAllowedOrigins.empty()) return;
        const std::string origin = authenticator->origin().toStdString();
        const bool allowed = std::any_of(FAllowedOrigins.begin(), FAllowedOrigins.end(),
                                         [&](const std::string& o) { return SameText(o, origin); });
        authenticator->setAllowed(allowed);
        if (!allowed) {
          tolvik::LogWarning("Refused WebSocket connection from origin \"" + origin + "\"");
        }
      });
  QObject::connect(FServer.get(), &QWebSocketServer::sslErrors, FContext.get(),
                   [this](const QList<QSslError>& errors) {
                     for (const QSslError& e : errors)
                       DoError({}, e.errorString().toStdString());
                   });
  QObject::connect(
      FServer.get(), &QWebSocketServer::acceptError, FContext.get(),
      [this](QAbstractSocket::SocketError) { DoError({}, FServer->errorString().toStdString()); });
  if (!FServer->listen(address, static_cast<quint16>(port))) {
    const std::string reason = FServer->errorString().toStdString();
    FServer.reset();
    throw tolvik::Exception(reason);
  }
  DoStartup();
}

void TsgWebSocketServer::Stop() {
  for (TConnection& connection : FConnections) {
    QWebSocket* socket = connection.Socket;
    socket->disconnect(); // no events from a connection the server has let go
    socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    socket->deleteLater();
  }
  FConnections.clear();
  if (FServer && FServer->isListening()) {
    FServer->close();
    DoShutdown();
  }
}

void TsgWebSocketServer::AddBinaryHandler(TWSBinaryHandler* handler) {
  if (handler == nullptr) return;
  if (std::find(FHandlers.begin(), FHandlers.end(), handler) != FHandlers.end()) return;
  FHandlers.push_back(handler);
}

bool TsgWebSocketServer::Active() const {
  return FServer && FServer->isListening();
}

int TsgWebSocketServer::Port() const {
  return FServer ? FServer->serverPort() : 0;
}

void TsgWebSocketServer::SetTlsFiles(std::string certFile, std::string keyFile) {
  FCertFile = std::move(certFile);
  FKeyFile = std::move(keyFile);
}

void TsgWebSocketServer::SetAllowedOrigins(std::vector<std::string> origins) {
  FAllowedOrigins = std::move(origins);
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

void TsgWebSocketServer::AcceptPending() {
  while (FServer && FServer->hasPendingConnections()) {
    QWebSocket* socket = FServer->nextPendingConnection();
    if (socket == nullptr) break;
    socket->setParent(FContext.get());
    const std::string id = QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdString();
    const std::string ip = socket->peerAddress().toString().toStdString();
    FConnections.push_back(TConnection{id, ip, socket});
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
      Forget(socket);
      DoDisconnect(id, ip, code);
    });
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
