// The gateway connector's one link up: a WebSocket client connection to the gateway (or straight
// to an Agent), one channel packet per binary message, reconnected with a bounded back-off while
// it has a target. Lives on the main thread.
#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <string>

namespace gateway {

// First and longest pause before a new connection attempt.
constexpr int UPSTREAM_RETRY_FIRST_MS = 250;
constexpr int UPSTREAM_RETRY_MAX_MS = 5000;
// Largest message taken from the upstream link. A bigger one is no packet of any channel (a
// packet is at most what an application may write); the link is closed rather than left to fill
// the gateway connector's memory, and made again as after any loss.
constexpr quint64 UPSTREAM_MESSAGE_LIMIT = quint64{64} << 20;

// The WebSocket address for a gateway address given by an application: http becomes ws, https
// wss (ws and wss stay), and the session id is added as the query item "sessionid". An address
// without host or of another scheme gives an invalid QUrl.
QUrl UpstreamUrl(const QString& address, const QString& sessionId);
// The address as it may be logged: scheme, host, port and path; no user, password or query.
QString LoggableUrl(const QUrl& url);

// Query items of a target address that carry a secret: "agentsecret", an Agent's, for a link
// straight to an Agent ("ws://127.0.0.1:6588/?agentsecret=<hex>"), and "secret", the session's
// connector secret that a gateway hands out with the session ("https://gw/?secret=<hex>").
// Neither ever goes out in the address nor into a log: the link sends it as the handshake's
// header "Authorization: Bearer <secret>".
inline constexpr const char* AGENT_SECRET_QUERY_ITEM = "agentsecret";
inline constexpr const char* SESSION_SECRET_QUERY_ITEM = "secret";

// The handshake request for a target: the address without its secret items, and the
// Authorization header when one carried a secret (the last one, when there are several).
QNetworkRequest UpstreamRequest(const QUrl& target);

// The settings file of the gateway connector, beside its program: section [Upstream], key
// "cafile", a PEM file of certificate authorities trusted for wss links besides the system's
// (an absolute path, or one relative to the program's folder).
inline constexpr const char* GW_CONNECTOR_SETTINGS_FILE = "Solvanta.Channels.GwConnector.ini";
// Reads the settings file in folder (ending with a path delimiter) and the CA file it names into
// cas. True when there is nothing to read or all was read; false, with a reason, when a CA file
// is named but cannot be read or holds no certificate.
bool LoadPrivateCas(const std::string& folder, QList<QSslCertificate>& cas, std::string& error);

class TUpstream : public QObject {
  Q_OBJECT
public:
  explicit TUpstream(QObject* parent = nullptr);
  ~TUpstream() override;

  // Connects to url, dropping a connection to another target. Setting the current target again
  // changes nothing.
  void SetTarget(const QUrl& url);
  const QUrl& Target() const { return FTarget; }
  bool IsUp() const { return FUp; }
  // Number of the current connection, counting from 1; names it in the "notify" calls.
  int ConnectionNumber() const { return FConnectionNumber; }
  // Sends one packet as one binary message; false when the link is down.
  bool Send(const QByteArray& packet);
  // Closes the link for good.
  void Stop();
  // Authorities a wss server's certificate may be issued by, besides the system's. The
  // certificate is always verified, its host name included; one that does not verify fails the
  // attempt, which is retried as any failed one.
  void SetPrivateCas(QList<QSslCertificate> cas) { FPrivateCas = std::move(cas); }

signals:
  void LinkUp();
  void LinkDown();
  void PacketReceived(const QByteArray& packet);
  // Bytes the socket has handed to the network.
  void BytesWritten(qint64 bytes);

private:
  void Connect();
  void OnConnected();
  void OnDisconnected();
  void ScheduleRetry();
  void OnSslErrors(const QList<QSslError>& errors);
  void Warn(const QString& text);

  QWebSocket FSocket;
  QList<QSslCertificate> FPrivateCas;
  QTimer FRetry;
  QTimer FConnectWatch;
  QTimer FPing;
  bool FPingPending = false;
  QSet<QString> FLoggedErrors;
  QUrl FTarget;
  int FDelay = UPSTREAM_RETRY_FIRST_MS;
  int FConnectionNumber = 0;
  bool FUp = false;
  bool FStopped = false;
};

} // namespace gateway
