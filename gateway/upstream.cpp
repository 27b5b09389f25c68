#include "gateway/upstream.h"

#include "platform/ini.h"
#include "runtime/log.h"

#include <QFile>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <algorithm>

namespace gateway {

namespace {

// A connection attempt that has not become a WebSocket connection by then is given up.
constexpr int CONNECT_TIMEOUT_MS = 10000;
// A ping goes out this often while the link is up; a link whose previous ping found no answer is
// dropped, so a peer that vanished without closing is noticed.
constexpr int PING_INTERVAL_MS = 20000;

std::string Text(const QString& text) {
  return text.toStdString();
}

} // namespace

QUrl UpstreamUrl(const QString& address, const QString& sessionId) {
  QUrl url(address.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return QUrl();
  const QString scheme = url.scheme().toLower();
  if (scheme == "http" || scheme == "ws") {
    url.setScheme("ws");
  } else if (scheme == "https" || scheme == "wss") {
    url.setScheme("wss");
  } else {
    return QUrl();
  }
  // Encoded here, every reserved character included: a "+" or "&" in a session id must reach the
  // gateway as itself.
  const QString item = "sessionid=" + QString::fromLatin1(QUrl::toPercentEncoding(sessionId));
  const QString query = url.query(QUrl::FullyEncoded);
  url.setQuery(query.isEmpty() ? item : query + "&" + item, QUrl::StrictMode);
  return url.isValid() ? url : QUrl();
}

QString LoggableUrl(const QUrl& url) {
  return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QNetworkRequest UpstreamRequest(const QUrl& target) {
  // The encoded query is taken apart by hand: the other items go on exactly as they were
  // encoded (a session id's "+" or "&" stays escaped).
  QStringList kept;
  QString secret;
  for (const QString& item : target.query(QUrl::FullyEncoded).split('&', Qt::SkipEmptyParts)) {
    const qsizetype equals = item.indexOf('=');
    const QString name = QUrl::fromPercentEncoding(item.left(equals).toLatin1());
    if (name.compare(QString::fromLatin1(AGENT_SECRET_QUERY_ITEM), Qt::CaseInsensitive) == 0 ||
        name.compare(QString::fromLatin1(SESSION_SECRET_QUERY_ITEM), Qt::CaseInsensitive) == 0) {
      secret = equals < 0 ? QString() : QUrl::fromPercentEncoding(item.mid(equals + 1).toLatin1());
    } else {
      kept << item;
    }
  }
  QUrl url = target;
  if (kept.isEmpty()) {
    url.setQuery(QString()); // no "?" left behind
  } else {
    url.setQuery(kept.join('&'), QUrl::StrictMode);
  }
  QNetworkRequest request(url);
  if (!secret.isEmpty()) request.setRawHeader("Authorization", ("Bearer " + secret).toUtf8());
  return request;
}

bool LoadPrivateCas(const std::string& folder, QList<QSslCertificate>& cas, std::string& error) {
  cas.clear();
  platform::TIniFile ini;
  ini.SetUnicode(true);
  const std::string settings = folder + GW_CONNECTOR_SETTINGS_FILE;
  if (ini.LoadFile(settings.c_str()) < 0) return true; // no settings: the system's store alone
  const char* named = ini.GetValue("Upstream", "cafile", nullptr);
  if (named == nullptr || *named == '\0') return true;
  std::string path = named;
  if (path.front() != '/' && !(path.size() > 2 && path[1] == ':')) path = folder + path;
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    error = settings + ": cafile " + path + " cannot be read: " + file.errorString().toStdString();
    return false;
  }
  cas = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  if (cas.isEmpty()) {
    error = settings + ": cafile " + path + " holds no PEM certificate";
    return false;
  }
  return true;
}

TUpstream::TUpstream(QObject* parent) : QObject(parent) {
  FSocket.setMaxAllowedIncomingMessageSize(UPSTREAM_MESSAGE_LIMIT);
  FSocket.setMaxAllowedIncomingFrameSize(UPSTREAM_MESSAGE_LIMIT);
  FRetry.setSingleShot(true);
  connect(&FRetry, &QTimer::timeout, this, [this] { Connect(); });
  FConnectWatch.setSingleShot(true);
  connect(&FConnectWatch, &QTimer::timeout, this, [this] {
    tolvik::LogWarning("Upstream: connection attempt timed out");
    FSocket.abort();
  });
  FPing.setInterval(PING_INTERVAL_MS);
  connect(&FPing, &QTimer::timeout, this, [this] {
    if (FPingPending) {
      tolvik::LogWarning("Upstream: no answer to the last ping, dropping the link");
      FSocket.abort();
      return;
    }
    FPingPending = true;
    FSocket.ping();
  });
  connect(&FSocket, &QWebSocket::pong, this, [this] { FPingPending = false; });
  connect(&FSocket, &QWebSocket::connected, this, [this] { OnConnected(); });
  connect(&FSocket, &QWebSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState) OnDisconnected();
  });
  connect(&FSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
          [this](QAbstractSocket::SocketError) { Warn(FSocket.errorString()); });
  connect(&FSocket, &QWebSocket::sslErrors, this,
          [this](const QList<QSslError>& errors) { OnSslErrors(errors); });
  connect(&FSocket, &QWebSocket::binaryMessageReceived, this,
          [this](const QByteArray& message) { emit PacketReceived(message); });
  connect(&FSocket, &QWebSocket::textMessageReceived, this, [](const QString&) {
    tolvik::LogWarning("Upstream: text message ignored; packets come as binary messages");
  });
  connect(&FSocket, &QWebSocket::bytesWritten, this,
          [this](qint64 bytes) { emit BytesWritten(bytes); });
}

TUpstream::~TUpstream() {
  // The socket goes after the members declared behind it; it must call nothing here by then.
  FSocket.disconnect();
  FSocket.abort();
}

void TUpstream::SetTarget(const QUrl& url) {
  if (url == FTarget || FStopped) return;
  tolvik::LogMessage("Upstream target: " + Text(LoggableUrl(url)));
  FTarget = url;
  FDelay = UPSTREAM_RETRY_FIRST_MS;
  if (FSocket.state() != QAbstractSocket::UnconnectedState) FSocket.abort();
  FRetry.stop();
  Connect();
}

bool TUpstream::Send(const QByteArray& packet) {
  if (!FUp) return false;
  return FSocket.sendBinaryMessage(packet) == packet.size();
}

void TUpstream::Stop() {
  FStopped = true;
  FRetry.stop();
  FConnectWatch.stop();
  FPing.stop();
  FSocket.abort();
}

void TUpstream::Connect() {
  if (FStopped || !FTarget.isValid()) return;
  if (FSocket.state() != QAbstractSocket::UnconnectedState) return;
  tolvik::LogMessage("Upstream: connecting to " + Text(LoggableUrl(FTarget)));
  if (FTarget.scheme() == "wss") {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!FPrivateCas.isEmpty()) tls.addCaCertificates(FPrivateCas);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    FSocket.setSslConfiguration(tls);
  }
  FConnectWatch.start(CONNECT_TIMEOUT_MS);
  FSocket.open(UpstreamRequest(FTarget));
}

void TUpstream::OnConnected() {
  FConnectWatch.stop();
  FDelay = UPSTREAM_RETRY_FIRST_MS;
  FLoggedErrors.clear();
  FUp = true;
  ++FConnectionNumber;
  FPingPending = false;
  FPing.start();
  tolvik::LogMessageFmt("Upstream: link %d up", FConnectionNumber);
  emit LinkUp();
}

void TUpstream::OnDisconnected() {
  FConnectWatch.stop();
  FPing.stop();
  if (FUp) {
    FUp = false;
    if (FSocket.closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
      tolvik::LogWarning(tolvik::Format(
          "Upstream: a message over %llu bytes came down link %d; the link is closed",
          static_cast<unsigned long long>(UPSTREAM_MESSAGE_LIMIT), FConnectionNumber));
    tolvik::LogMessageFmt("Upstream: link %d down", FConnectionNumber);
    emit LinkDown();
  }
  ScheduleRetry();
}

void TUpstream::Warn(const QString& text) {
  // A target that stays unreachable fails the same way every few seconds (a refused certificate
  // with two lines each time): once is news, until the link has been up again.
  if (FLoggedErrors.contains(text)) return;
  if (FLoggedErrors.size() < 16) FLoggedErrors.insert(text);
  tolvik::LogWarning("Upstream: " + Text(text));
}

void TUpstream::OnSslErrors(const QList<QSslError>& errors) {
  // Never ignored: the socket gives the attempt up, and it is retried as any failed one.
  QStringList reasons;
  for (const QSslError& error : errors)
    reasons << error.errorString();
  Warn("the certificate of " + FTarget.host() + " does not verify (" + reasons.join("; ") +
       "); link refused");
}

void TUpstream::ScheduleRetry() {
  if (FStopped || !FTarget.isValid() || FRetry.isActive()) return;
  FRetry.start(FDelay);
  FDelay = std::min(FDelay * 2, UPSTREAM_RETRY_MAX_MS);
}

} // namespace gateway
