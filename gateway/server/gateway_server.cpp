#include "gateway/server/gateway_server.h"

#include "runtime/log.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include <chrono>

namespace gateway {

namespace {

const char* ReasonPhrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 503:
    return "Service Unavailable";
  default:
    return "Error";
  }
}

QByteArray Resource(const QString& name) {
  QFile file(":/gateway/" + name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A port given in a page address: plain decimal digits, 1..65535; 0 for anything else.
int PortValue(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.front() == '0') return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

QByteArray Text(const std::string& text) {
  return QByteArray::fromStdString(text + "\n");
}

// Static pages: the browser may run only the gateway's own script and reach only the gateway and
// an Agent on the user's loopback address.
constexpr const char* PAGE_POLICY =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; "
    "connect-src 'self' ws://127.0.0.1:*; base-uri 'none'; form-action 'none'\r\n";
// The same answer for an unknown session and a wrong secret: a prober learns nothing of which.
constexpr const char* NOT_ALLOWED = "not allowed\n";

QString PeerKey(const QHostAddress& address, quint16 port) {
  return address.toString() + " " + QString::number(port);
}

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not PEM";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}
constexpr const char* STATUS_POLICY =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";

} // namespace

void TListener::incomingConnection(qintptr descriptor) {
  if (!FSecure) {
    QTcpServer::incomingConnection(descriptor);
    return;
  }
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  socket->setSslConfiguration(FTls);
  addPendingConnection(socket);
  // The handshake runs while the request head is awaited, under the same deadline.
  socket->startServerEncryption();
}

bool LoadTls(const std::string& certFile, const std::string& keyFile, QSslConfiguration& tls,
             std::string& error) {
  // OpenSSL reads both files first: it says what is wrong with them, and whether the key is the
  // certificate's, which Qt would only show as failing handshakes later.
  ERR_clear_error();
  std::FILE* certStream = std::fopen(certFile.c_str(), "r");
  if (certStream == nullptr) {
    error = "cannot read the certificate " + certFile + ": " + std::strerror(errno);
    return false;
  }
  X509* cert = PEM_read_X509(certStream, nullptr, nullptr, nullptr);
  std::fclose(certStream);
  if (cert == nullptr) {
    error = "the certificate " + certFile + " is no PEM certificate (" + OpenSslError() + ")";
    return false;
  }
  std::FILE* keyStream = std::fopen(keyFile.c_str(), "r");
  if (keyStream == nullptr) {
    error = "cannot read the key " + keyFile + ": " + std::strerror(errno);
    X509_free(cert);
    return false;
  }
  // No pass phrase is asked for: an encrypted key file is refused like a bad one.
  EVP_PKEY* key = PEM_read_PrivateKey(keyStream, nullptr,
                                      [](char*, int, int, void*) { return 0; }, nullptr);
  std::fclose(keyStream);
  if (key == nullptr) {
    error = "the key " + keyFile + " is no unencrypted PEM private key (" + OpenSslError() + ")";
    X509_free(cert);
    return false;
  }
  const bool matches = X509_check_private_key(cert, key) == 1;
  const int keyType = EVP_PKEY_base_id(key);
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!matches) {
    error = "the key " + keyFile + " is not the key of the certificate " + certFile;
    return false;
  }
  const QList<QSslCertificate> chain =
      QSslCertificate::fromPath(QString::fromStdString(certFile), QSsl::Pem);
  QFile keyText(QString::fromStdString(keyFile));
  if (chain.isEmpty() || !keyText.open(QIODevice::ReadOnly)) {
    error = "cannot read " + certFile + " or " + keyFile;
    return false;
  }
  const QSsl::KeyAlgorithm algorithm = keyType == EVP_PKEY_RSA ? QSsl::Rsa
                                       : keyType == EVP_PKEY_EC ? QSsl::Ec
                                                                : QSsl::Opaque;
  const QSslKey qtKey(keyText.readAll(), algorithm, QSsl::Pem, QSsl::PrivateKey);
  if (algorithm == QSsl::Opaque || qtKey.isNull()) {
    error = "the key " + keyFile + " is neither RSA nor EC";
    return false;
  }
  if (!QSslSocket::supportsSsl()) {
    error = "no TLS backend in Qt Network (is the OpenSSL backend plug-in installed?)";
    return false;
  }
  tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(chain);
  tls.setPrivateKey(qtKey);
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients show no certificate
  return true;
}

TGatewayServer::TGatewayServer(TSessionStore& store, QObject* parent)
    : QObject(parent), FStore(store),
      FWebSockets(QStringLiteral("Solvanta.Channels.Gateway"), QWebSocketServer::NonSecureMode) {
  FWebSockets.setHandshakeTimeout(std::chrono::milliseconds(REQUEST_HEAD_TIMEOUT_MS));
  connect(&FTcp, &QTcpServer::newConnection, this, &TGatewayServer::OnNewTcpConnection);
  connect(&FWebSockets, &QWebSocketServer::newConnection, this, &TGatewayServer::OnNewWebSocket);
  FPingTimer.setInterval(LINK_PING_INTERVAL_MS);
  connect(&FPingTimer, &QTimer::timeout, this, &TGatewayServer::PingLinks);
}

TGatewayServer::~TGatewayServer() {
  Close();
}

bool TGatewayServer::Listen(const QHostAddress& address, quint16 port, QString& error) {
  if (FTcp.listen(address, port)) {
    tolvik::LogMessageFmt("Listening at %s:%u", address.toString().toUtf8().constData(),
                          static_cast<unsigned>(FTcp.serverPort()));
    FPingTimer.start();
    return true;
  }
  error = FTcp.errorString();
  return false;
}

void TGatewayServer::Close() {
  FTcp.close();
  FPingTimer.stop();
  std::vector<QObject*> pending;
  for (const auto& [connection, address] : FPending)
    pending.push_back(connection);
  for (QObject* connection : pending) {
    if (auto* socket = qobject_cast<QTcpSocket*>(connection)) socket->abort();
    if (auto* link = qobject_cast<QWebSocket*>(connection)) link->abort();
  }
  FPending.clear();
  FPendingPerAddress.clear();
  FPendingUnbounded.clear();
  std::vector<std::string> sessions;
  for (const auto& [sessionId, session] : FSessions)
    sessions.push_back(sessionId);
  for (const std::string& sessionId : sessions)
    Dissolve(sessionId, QStringLiteral("gateway stopping"));
  // Links replaced by newer ones may still be closing. Closing one may report it gone at once,
  // which changes the list, so the list is copied first.
  std::vector<QWebSocket*> links;
  for (const auto& [link, owner] : FLinks)
    links.push_back(link);
  for (QWebSocket* link : links)
    link->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("gateway stopping"));
}

std::vector<TSessionStatus> TGatewayServer::Sessions() const {
  std::vector<TSessionStatus> result;
  for (const auto& [sessionId, session] : FSessions) {
    TSessionStatus status = session.Counts;
    status.SessionId = sessionId;
    status.ConnectorLinked = !session.Connector.isNull();
    status.PageLinked = !session.Page.isNull();
    status.AgentLinked = status.PageLinked && session.PageAgentLinked;
    result.push_back(status);
  }
  return result;
}

// --- HTTP ----------------------------------------------------------------------------------------

bool TGatewayServer::SetPublicUrl(const std::string& text, std::string& error) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
      url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
    error = "bad public url: " + text + " (http:// or https://, a host, an optional port and path)";
    return false;
  }
  // As a browser writes Host and Origin: the host in lower case, the port only when it is not the
  // scheme's own.
  const int defaultPort = url.scheme() == "https" ? 443 : 80;
  std::string host = url.host(QUrl::FullyEncoded).toLower().toStdString();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (url.port(defaultPort) != defaultPort) host += ":" + std::to_string(url.port());
  FPublicHost = host;
  FPublicOrigin = url.scheme().toStdString() + "://" + host;
  return true;
}

bool TGatewayServer::FromTrustedProxy(const QTcpSocket* socket) const {
  return !FTrustedProxy.isNull() &&
         FTrustedProxy.isEqual(socket->peerAddress(), QHostAddress::ConvertV4MappedToIPv4);
}

QString TGatewayServer::ClientAddress(const QTcpSocket* socket,
                                      const THttpRequest& request) const {
  if (FromTrustedProxy(socket)) {
    // Only a well-formed address is taken; a proxy that sent none is counted as one client.
    QHostAddress client;
    if (client.setAddress(QString::fromStdString(request.Header("x-real-ip"))))
      return client.toString();
  }
  return socket->peerAddress().toString();
}

bool TGatewayServer::AddPending(QObject* connection, const QString& address, bool perAddress) {
  if (!perAddress) {
    if (FPending.size() >= MAX_PENDING_TOTAL) return false;
    FPending[connection] = address;
    FPendingUnbounded.insert(connection);
    return true;
  }
  std::size_t& ofAddress = FPendingPerAddress[address];
  if (ofAddress >= MAX_PENDING_PER_ADDRESS || FPending.size() >= MAX_PENDING_TOTAL) {
    if (ofAddress == 0) FPendingPerAddress.erase(address);
    return false;
  }
  ++ofAddress;
  FPending[connection] = address;
  return true;
}

void TGatewayServer::RemovePending(QObject* connection) {
  const auto found = FPending.find(connection);
  if (found == FPending.end()) return;
  if (FPendingUnbounded.erase(connection) != 0) {
    FPending.erase(found);
    return;
  }
  const auto count = FPendingPerAddress.find(found->second);
  if (count != FPendingPerAddress.end() && --count->second == 0) FPendingPerAddress.erase(count);
  FPending.erase(found);
}

void TGatewayServer::OnNewTcpConnection() {
  while (QTcpSocket* socket = FTcp.nextPendingConnection()) {
    // Refused at once, without a word: a client over its bound is not waited for, and the
    // others are still served. Behind the trusted proxy every client has the proxy's address
    // until its head names it; the proxy sends heads whole and bounds its own clients, so its
    // connections count in the total only, and a page link's wait for its hello is counted for
    // the client the head named.
    if (!AddPending(socket, socket->peerAddress().toString(), !FromTrustedProxy(socket))) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnRequestBytes(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      RemovePending(socket);
      socket->deleteLater();
    });
    // A peer that never finishes its request head does not hold a place for long.
    // Timed on the server: a socket handed on to the WebSocket server may outlive it.
    QTimer::singleShot(REQUEST_HEAD_TIMEOUT_MS, this, [this, socket = QPointer<QTcpSocket>(socket)] {
      if (!socket.isNull() && FPending.count(socket.data()) != 0) socket->abort();
    });
  }
}

void TGatewayServer::OnRequestBytes(QTcpSocket* socket) {
  if (FPending.count(socket) == 0) return;
  // Peeked, not read: a WebSocket upgrade hands the socket on with its request still unread.
  const QByteArray head = socket->peek(static_cast<qint64>(HTTP_MAX_HEAD_BYTES));
  THttpRequest request;
  switch (ParseHttpHead(std::string_view(head.constData(), head.size()), request)) {
  case THeadResult::Incomplete:
    return;
  case THeadResult::Bad:
    Answer(socket, 400, "text/plain", "bad request\n");
    return;
  case THeadResult::Complete:
    Serve(socket, request);
    return;
  }
}

bool TGatewayServer::IsOwnHost(const std::string& host) const {
  if (!FPublicHost.empty() && QString::fromStdString(host).toLower().toStdString() == FPublicHost)
    return true;
  const QHostAddress bound = FTcp.serverAddress();
  if (bound == QHostAddress::Any || bound == QHostAddress::AnyIPv4 ||
      bound == QHostAddress::AnyIPv6)
    return !host.empty();
  // Built by appending: GCC 12 warns wrongly about "literal" + std::string at -O3.
  const std::string port = std::string(":").append(std::to_string(FTcp.serverPort()));
  const std::string shown = bound.toString().toStdString();
  const std::string address = bound.protocol() == QAbstractSocket::IPv6Protocol
                                  ? std::string("[").append(shown).append("]")
                                  : shown;
  if (host == address + port) return true;
  // A name that another site could point at the loopback address is not taken: only the names
  // the machine itself gives its loopback address.
  return bound.isLoopback() && (host == "localhost" + port || host == "127.0.0.1" + port);
}

std::string TGatewayServer::OwnOrigin(const THttpRequest& request) const {
  // Reached by its public url, the gateway's page is that url's page, whatever the proxy spoke
  // to the gateway.
  if (!FPublicHost.empty() &&
      QString::fromStdString(request.Header("host")).toLower().toStdString() == FPublicHost)
    return FPublicOrigin;
  return (Secure() ? "https://" : "http://") + request.Header("host");
}

bool TGatewayServer::BearerOf(const THttpRequest& request, std::string& value) {
  const std::string field = request.Header("authorization");
  if (field.size() <= 7 || (field.compare(0, 7, "Bearer ") != 0 && field.compare(0, 7, "bearer ") != 0))
    return false;
  value = field.substr(7);
  return true;
}

bool TGatewayServer::IsSessionSecret(const std::string& sessionId, const std::string& secret,
                                     bool connector, bool page) {
  const std::optional<TSessionRecord> record = FStore.Find(sessionId);
  // Digested also for an unknown session, so that the two take the same time.
  const std::string digest = Sha256Hex(secret);
  if (!record) return false;
  const bool isConnector = SameText(digest, record->ConnectorDigest);
  const bool isPage = SameText(digest, record->PageDigest);
  return (connector && isConnector) || (page && isPage);
}

void TGatewayServer::Serve(QTcpSocket* socket, const THttpRequest& request) {
  if (!IsOwnHost(request.Header("host"))) {
    Answer(socket, 400, "text/plain", "unknown host\n");
    return;
  }
  if (request.Method != "GET") {
    Answer(socket, 405, "text/plain", "only GET is served\n", "Allow: GET\r\n");
    return;
  }
  if (request.IsWebSocketUpgrade()) {
    Upgrade(socket, request);
  } else if (request.Path == "/") {
    ServeStatus(socket, request);
  } else if (request.Path == "/register") {
    ServeRegister(socket, request);
  } else if (request.Path == "/relay") {
    const std::string sessionId = QueryValue(request.Query, "sessionid");
    bool hasPort = false;
    const std::string agentPort = QueryValue(request.Query, "agentport", &hasPort);
    if (!IsValidSessionId(sessionId))
      Answer(socket, 400, "text/plain", "bad sessionid\n");
    else if (hasPort && PortValue(agentPort) == 0)
      Answer(socket, 400, "text/plain", "bad agentport\n");
    else
      Answer(socket, 200, "text/html; charset=utf-8", Resource("relay.html"), PAGE_POLICY);
  } else if (request.Path == "/relay.js") {
    Answer(socket, 200, "text/javascript; charset=utf-8", Resource("relay.js"), PAGE_POLICY);
  } else {
    Answer(socket, 404, "text/plain", "not found\n");
  }
}

void TGatewayServer::ServeStatus(QTcpSocket* socket, const THttpRequest& request) {
  std::string token;
  const bool admin = BearerOf(request, token) && SameText(token, FStore.AdminToken());
  const std::string html = admin ? RenderStatusPage(FRegistrations.All(), Sessions())
                                 : RenderStatusSummary(FRegistrations.All(), Sessions());
  Answer(socket, 200, "text/html; charset=utf-8", QByteArray::fromStdString(html), STATUS_POLICY);
}

void TGatewayServer::ServeRegister(QTcpSocket* socket, const THttpRequest& request) {
  // Whoever may register decides which Agent port a session's page links to, so only the
  // session's own page (or its connector) may: it shows one of the session's secrets. A script
  // of another site cannot add that header without a preflight, which the gateway refuses; an
  // Origin other than the gateway's own is refused all the same.
  const std::string requestOrigin = request.Header("origin");
  if (!requestOrigin.empty() && requestOrigin != OwnOrigin(request)) {
    tolvik::LogWarning("Refused a registration from origin " + requestOrigin);
    Answer(socket, 403, "text/plain", "origin not allowed\n");
    return;
  }
  const std::string origin = QueryValue(request.Query, "origin");
  const std::string sessionId = QueryValue(request.Query, "sessionid");
  const std::string address = QueryValue(request.Query, "address");
  std::string secret;
  if (!BearerOf(request, secret)) {
    Answer(socket, 401, "text/plain", "a session's secret is needed (Authorization: Bearer)\n",
           "WWW-Authenticate: Bearer\r\n");
    return;
  }
  if (!IsValidSessionId(sessionId)) {
    Answer(socket, 400, "text/plain", "sessionid must be 1 to 64 letters, digits, '-', '_' or '.'\n");
    return;
  }
  if (!IsSessionSecret(sessionId, secret, true, true)) {
    Answer(socket, 403, "text/plain", NOT_ALLOWED);
    return;
  }
  const std::string error =
      FRegistrations.Register(origin, sessionId, address, std::chrono::system_clock::now());
  if (!error.empty()) {
    Answer(socket, 400, "text/plain", Text(error));
    return;
  }
  tolvik::LogMessageFmt("Registered %s of session %s at %s", origin.c_str(), sessionId.c_str(),
                        address.c_str());
  Answer(socket, 200, "text/plain", "registered\n");
}

void TGatewayServer::Answer(QTcpSocket* socket, int status, const QByteArray& contentType,
                            const QByteArray& body, const QByteArray& extraHeaders) {
  RemovePending(socket);
  disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
  QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " " + ReasonPhrase(status) +
                        "\r\nContent-Type: " + contentType +
                        "\r\nContent-Length: " + QByteArray::number(body.size()) +
                        "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                        "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n" +
                        extraHeaders + "Connection: close\r\n\r\n" + body;
  socket->write(response);
  // One request per connection: the peer reads to the end and the socket goes.
  socket->disconnectFromHost();
}

void TGatewayServer::Upgrade(QTcpSocket* socket, const THttpRequest& request) {
  const std::string sessionId = QueryValue(request.Query, "sessionid");
  const bool isPage = request.Path == BROWSER_PATH;
  const std::string origin = request.Header("origin");
  if (!IsValidSessionId(sessionId)) {
    Answer(socket, 400, "text/plain", "bad sessionid\n");
    return;
  }
  // The WebSocket server drops a handshake it cannot take without a word; the peer gets an
  // answer here instead.
  if (request.Header("sec-websocket-key").empty()) {
    Answer(socket, 400, "text/plain", "bad WebSocket handshake: no Sec-WebSocket-Key\n");
    return;
  }
  if (request.Header("sec-websocket-version") != "13") {
    Answer(socket, 426, "text/plain", "WebSocket version 13 only\n",
           "Sec-WebSocket-Version: 13\r\n");
    return;
  }
  // A page link comes from the gateway's own relay page and nowhere else; a gateway connector is
  // no browser and sends no Origin, so a link with one (a web page's script) is no connector.
  if (isPage ? origin != OwnOrigin(request) : !origin.empty()) {
    tolvik::LogWarning(std::string("Refused a ") + (isPage ? "page" : "connector") +
                       " link of session " + sessionId + " from origin " +
                       (origin.empty() ? "(none)" : origin));
    Answer(socket, 403, "text/plain", "origin not allowed\n");
    return;
  }
  if (!isPage) {
    // A connector shows the session's connector secret before it gets a link; an unknown session
    // gets the same answer as a wrong secret.
    std::string secret;
    if (!BearerOf(request, secret) || !IsSessionSecret(sessionId, secret, true, false)) {
      tolvik::LogWarning("Refused a connector link of session " + sessionId +
                         ": no session with that secret");
      Answer(socket, 403, "text/plain", NOT_ALLOWED);
      return;
    }
    if (FSessions.count(sessionId) == 0 && FSessions.size() >= MAX_SESSIONS) {
      Answer(socket, 503, "text/plain", "too many sessions\n");
      return;
    }
  }
  // A page cannot add a header to its WebSocket handshake: it shows its secret in its first
  // message, and until then its link holds the pending place this socket held.
  const QString key = PeerKey(socket->peerAddress(), socket->peerPort());
  FUpgrades[key] = {socket, sessionId, isPage, ClientAddress(socket, request)};
  connect(socket, &QObject::destroyed, this, [this, key, socket] {
    const auto found = FUpgrades.find(key);
    if (found != FUpgrades.end() && found->second.Socket == socket) FUpgrades.erase(found);
  });
  RemovePending(socket);
  disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
  disconnect(socket, &QTcpSocket::disconnected, this, nullptr);
  // From here on the WebSocket that the socket becomes owns it; the listening server must not
  // delete it as its child when the gateway stops.
  socket->setParent(nullptr);
  // A link carries a channel's packets and their small replies back and forth: each goes out at
  // once, not held back until the previous one is acknowledged.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  FWebSockets.handleConnection(socket);
}

// --- Links ---------------------------------------------------------------------------------------

void TGatewayServer::OnNewWebSocket() {
  while (QWebSocket* link = FWebSockets.nextPendingConnection()) {
    link->setParent(this);
    const auto found = FUpgrades.find(PeerKey(link->peerAddress(), link->peerPort()));
    if (found == FUpgrades.end()) { // every link passed Upgrade; kept as a guard
      link->abort();
      link->deleteLater();
      continue;
    }
    const TUpgrade upgrade = found->second;
    FUpgrades.erase(found);
    if (upgrade.IsPage)
      AwaitHello(link, upgrade.SessionId, upgrade.ClientAddress);
    else
      Attach(link, false, upgrade.SessionId);
  }
}

void TGatewayServer::AwaitHello(QWebSocket* link, const std::string& sessionId,
                                const QString& clientAddress) {
  if (!AddPending(link, clientAddress)) {
    link->abort();
    link->deleteLater();
    return;
  }
  link->setMaxAllowedIncomingMessageSize(MAX_HELLO_BYTES);
  link->setMaxAllowedIncomingFrameSize(MAX_HELLO_BYTES);
  THelloWait& wait = FHelloWaits[link];
  wait.SessionId = sessionId;
  wait.Text = connect(link, &QWebSocket::textMessageReceived, this,
                      [this, link](const QString& message) { OnHello(link, message); });
  wait.Binary = connect(link, &QWebSocket::binaryMessageReceived, this,
                        [this, link](const QByteArray&) { RefusePage(link); });
  connect(link, &QWebSocket::disconnected, this, [this, link] {
    if (FHelloWaits.erase(link) == 0) return; // an attached link: OnLinkGone sees to it
    RemovePending(link);
    link->deleteLater();
  });
  QTimer::singleShot(HELLO_TIMEOUT_MS, link, [this, link] {
    if (FHelloWaits.count(link) != 0) RefusePage(link);
  });
}

void TGatewayServer::OnHello(QWebSocket* link, const QString& message) {
  const auto found = FHelloWaits.find(link);
  if (found == FHelloWaits.end()) return;
  const QJsonObject hello = QJsonDocument::fromJson(message.toUtf8()).object();
  const std::string sessionId = found->second.SessionId;
  if (hello.value("type").toString() != "hello" || !hello.value("secret").isString() ||
      !IsSessionSecret(sessionId, hello.value("secret").toString().toStdString(), false, true)) {
    tolvik::LogWarning("Refused a page link of session " + sessionId +
                       ": no hello with the session's page secret");
    RefusePage(link);
    return;
  }
  if (FSessions.count(sessionId) == 0 && FSessions.size() >= MAX_SESSIONS) {
    RemovePending(link);
    disconnect(found->second.Text);
    disconnect(found->second.Binary);
    FHelloWaits.erase(found);
    link->close(QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("too many sessions"));
    return;
  }
  disconnect(found->second.Text);
  disconnect(found->second.Binary);
  FHelloWaits.erase(found);
  RemovePending(link);
  Attach(link, true, sessionId);
}

void TGatewayServer::RefusePage(QWebSocket* link) {
  const auto found = FHelloWaits.find(link);
  if (found == FHelloWaits.end()) return;
  disconnect(found->second.Text);
  disconnect(found->second.Binary);
  // Still counted as pending until it is gone, so that a client cannot open the next one first.
  link->close(static_cast<QWebSocketProtocol::CloseCode>(CLOSE_NOT_THIS_SESSION),
              QString::fromUtf8(CLOSE_NOT_THIS_SESSION_REASON));
  // A peer that does not answer the close is not waited for long.
  QTimer::singleShot(1000, link, [link] { link->abort(); });
}

void TGatewayServer::Attach(QWebSocket* link, bool isPage, const std::string& sessionId) {
  link->setMaxAllowedIncomingMessageSize(MAX_MESSAGE_BYTES);
  link->setMaxAllowedIncomingFrameSize(MAX_MESSAGE_BYTES);
  FLinks[link] = {sessionId, isPage};
  connect(link, &QWebSocket::binaryMessageReceived, this,
          [this, link](const QByteArray& message) { Forward(link, message); });
  connect(link, &QWebSocket::textMessageReceived, this,
          [this, link](const QString& message) { OnLinkText(link, message); });
  connect(link, &QWebSocket::disconnected, this, [this, link] { OnLinkGone(link); });
  connect(link, &QWebSocket::pong, this, [this, link] { FUnanswered.erase(link); });

  auto found = FSessions.find(sessionId);
  if (found != FSessions.end()) {
    TSession& session = found->second;
    QPointer<QWebSocket>& same = isPage ? session.Page : session.Connector;
    QPointer<QWebSocket>& other = isPage ? session.Connector : session.Page;
    if (!same.isNull()) {
      // The newer link wins. A pair it breaks is closed whole, since the far ends forget each
      // other's channels only when their own links end.
      tolvik::LogMessageFmt("Session %s: a newer %s link replaces the older", sessionId.c_str(),
                            isPage ? "page" : "connector");
      if (!other.isNull()) {
        Dissolve(sessionId, QStringLiteral("replaced by a newer link"));
      } else {
        // Forgotten before it is closed: closing may report the link gone at once.
        QWebSocket* older = same.data();
        same.clear();
        older->close(QWebSocketProtocol::CloseCodeGoingAway,
                     QStringLiteral("replaced by a newer link"));
      }
    }
  }
  TSession& session = FSessions[sessionId];
  (isPage ? session.Page : session.Connector) = link;
  if (isPage) session.PageAgentLinked = false;
  tolvik::LogMessageFmt("Session %s: %s linked", sessionId.c_str(), isPage ? "page" : "connector");
  if (!session.Page.isNull() && !session.Connector.isNull()) SendPaired(session, sessionId);
}

void TGatewayServer::SendPaired(TSession& session, const std::string& sessionId) {
  // The page links to the Agent only now: the Agent opens its channels when a browser connects,
  // and those opens must find the gateway connector at the other end.
  const int agentPort = FRegistrations.AgentPort(sessionId);
  session.Page->sendTextMessage(
      QStringLiteral("{\"type\":\"paired\",\"agentPort\":%1}").arg(agentPort));
}

void TGatewayServer::Forward(QWebSocket* from, const QByteArray& message) {
  const auto owner = FLinks.find(from);
  if (owner == FLinks.end()) return;
  const auto found = FSessions.find(owner->second.first);
  if (found == FSessions.end()) return;
  TSession& session = found->second;
  const bool fromPage = owner->second.second;
  if ((fromPage ? session.Page : session.Connector) != from) return; // a replaced link
  QWebSocket* to = fromPage ? session.Connector : session.Page;
  if (to == nullptr) {
    ++session.Counts.DroppedPackets;
    return;
  }
  if (to->bytesToWrite() > MAX_QUEUED_BYTES) {
    tolvik::LogWarning("Session " + owner->second.first + ": the " +
                       (fromPage ? "connector" : "page") + " does not keep up; closing the pair");
    Dissolve(owner->second.first, QStringLiteral("receiver does not keep up"));
    return;
  }
  to->sendBinaryMessage(message);
  const auto bytes = static_cast<std::uint64_t>(message.size());
  if (fromPage) {
    ++session.Counts.ToConnectorPackets;
    session.Counts.ToConnectorBytes += bytes;
  } else {
    ++session.Counts.ToPagePackets;
    session.Counts.ToPageBytes += bytes;
  }
}

void TGatewayServer::OnLinkText(QWebSocket* from, const QString& message) {
  const auto owner = FLinks.find(from);
  if (owner == FLinks.end() || !owner->second.second) return; // only pages say anything
  const auto found = FSessions.find(owner->second.first);
  if (found == FSessions.end() || found->second.Page != from) return; // a replaced page
  const QJsonObject said = QJsonDocument::fromJson(message.toUtf8()).object();
  if (said.value("type").toString() != "agent" || !said.value("linked").isBool()) return;
  found->second.PageAgentLinked = said.value("linked").toBool();
}

void TGatewayServer::PingLinks() {
  std::vector<QWebSocket*> links;
  for (const auto& [link, owner] : FLinks)
    links.push_back(link);
  for (QWebSocket* link : links) {
    const auto owner = FLinks.find(link);
    if (owner == FLinks.end()) continue; // gone while an earlier one was dropped
    if (FUnanswered.count(link) != 0) {
      tolvik::LogWarning("Session " + owner->second.first + ": the " +
                         (owner->second.second ? "page" : "connector") +
                         " does not answer pings; dropping its link");
      link->abort();
      continue;
    }
    FUnanswered.insert(link);
    link->ping();
  }
}

void TGatewayServer::OnLinkGone(QWebSocket* link) {
  FUnanswered.erase(link);
  const auto owner = FLinks.find(link);
  if (owner != FLinks.end()) {
    const std::string sessionId = owner->second.first;
    const bool isPage = owner->second.second;
    FLinks.erase(owner);
    const auto found = FSessions.find(sessionId);
    if (found != FSessions.end() &&
        (isPage ? found->second.Page : found->second.Connector) == link) {
      tolvik::LogMessageFmt("Session %s: %s left", sessionId.c_str(),
                            isPage ? "page" : "connector");
      Dissolve(sessionId, QStringLiteral("the other end left"));
    }
  }
  link->deleteLater();
}

void TGatewayServer::Dissolve(const std::string& sessionId, const QString& reason) {
  const auto found = FSessions.find(sessionId);
  if (found == FSessions.end()) return;
  // Forgotten before the links are closed: closing may report a link gone at once.
  const TSession session = found->second;
  FSessions.erase(found);
  // The ends see their links go and start again from nothing, each in its own time.
  for (QWebSocket* link : {session.Connector.data(), session.Page.data()})
    if (link != nullptr) link->close(QWebSocketProtocol::CloseCodeGoingAway, reason);
}

} // namespace gateway
