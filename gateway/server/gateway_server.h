// The reference gateway: one TCP port that serves HTTP (the relay page, the status page, the
// instance registration) and WebSocket links. For each session it joins the link of the session's
// gateway connector with the link of the relay page in the user's browser and passes every
// message between them unchanged. It pairs no channels itself: the gateway connector does that
// (docs/relay.md). Only sessions created in its state folder exist: a connector link presents the
// session's connector secret in its handshake, a page link sends the page secret as its first
// message. With a certificate it serves https and wss instead of http and ws. Lives on the main
// thread.
#pragma once

#include "gateway/server/http_request.h"
#include "gateway/server/registrations.h"
#include "gateway/server/session_store.h"
#include "gateway/server/status_page.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <map>
#include <set>
#include <string>
#include <vector>

class QTcpSocket;

namespace gateway {

// The page's link; every other path that asks for a WebSocket is a gateway connector's link.
constexpr const char* BROWSER_PATH = "/browser";
// One channel packet per message; bigger ones close the link that sent them.
constexpr quint64 MAX_MESSAGE_BYTES = 64ull * 1024 * 1024;
// A receiver that has this much still to send is not keeping up: its pair is closed rather than
// letting the gateway's memory grow without end.
constexpr qint64 MAX_QUEUED_BYTES = 256ll * 1024 * 1024;
// Live sessions (created ones with at least one link).
constexpr std::size_t MAX_SESSIONS = 256;
// Connections not yet authenticated: those still sending their request head (and TLS handshake)
// and page links that have not sent their hello. Bounded per client address, so that one client
// cannot take every place, and in total.
constexpr std::size_t MAX_PENDING_PER_ADDRESS = 8;
constexpr std::size_t MAX_PENDING_TOTAL = 64;
constexpr int REQUEST_HEAD_TIMEOUT_MS = 5000;
// A page link must have sent its hello this soon after it opened.
constexpr int HELLO_TIMEOUT_MS = 5000;
// A page's messages before its hello are small: the hello itself.
constexpr qint64 MAX_HELLO_BYTES = 1024;
// The close code and reason a page link gets when it is not the session's page.
constexpr int CLOSE_NOT_THIS_SESSION = 4403;
constexpr const char* CLOSE_NOT_THIS_SESSION_REASON = "not this session's page";
// Every link is pinged this often; one that has not answered by the next ping is dropped, so a
// peer that vanished without closing (a machine gone to sleep) does not hold its session.
constexpr int LINK_PING_INTERVAL_MS = 20000;

// Hands every accepted connection on as a QSslSocket that has started server encryption when a
// TLS configuration is set, else as the plain QTcpSocket.
class TListener : public QTcpServer {
  Q_OBJECT
public:
  using QTcpServer::QTcpServer;
  void SetTls(const QSslConfiguration& tls) { FTls = tls; FSecure = true; }
  bool Secure() const { return FSecure; }

protected:
  void incomingConnection(qintptr descriptor) override;

private:
  QSslConfiguration FTls;
  bool FSecure = false;
};

// Reads a PEM certificate (chain) and its private key; false with error filled when either file
// is missing or bad, or the key is not the certificate's.
bool LoadTls(const std::string& certFile, const std::string& keyFile, QSslConfiguration& tls,
             std::string& error);

class TGatewayServer : public QObject {
  Q_OBJECT
public:
  // store: the opened state folder; it must outlive the server.
  explicit TGatewayServer(TSessionStore& store, QObject* parent = nullptr);
  ~TGatewayServer() override;

  // Serves https and wss from the next Listen on.
  void SetTls(const QSslConfiguration& tls) { FTcp.SetTls(tls); }
  bool Secure() const { return FTcp.Secure(); }

  // Behind a reverse proxy (TLS ending there): the address users reach the gateway by. Requests
  // whose Host is that url's host (and port) are taken besides those naming the gateway's own
  // address, and a page link arriving under that Host must come from that url's origin, https
  // included when the url says so. False with error filled for a url that is not http(s) with a
  // host.
  bool SetPublicUrl(const std::string& url, std::string& error);
  // Connections from this address (the reverse proxy) are counted against the per-client bounds
  // under the address its X-Real-IP field names; from any other peer that field is ignored.
  void SetTrustedProxy(const QHostAddress& proxy) { FTrustedProxy = proxy; }

  // Starts listening; port 0 takes any free port. False with error filled when it cannot.
  bool Listen(const QHostAddress& address, quint16 port, QString& error);
  quint16 Port() const { return FTcp.serverPort(); }
  QHostAddress Address() const { return FTcp.serverAddress(); }
  // Stops listening and closes every link and pending request.
  void Close();
  void SetPingInterval(int ms) { FPingTimer.setInterval(ms); }

  std::vector<TSessionStatus> Sessions() const;
  const TRegistrations& Registrations() const { return FRegistrations; }

private:
  struct TSession {
    QPointer<QWebSocket> Connector;
    QPointer<QWebSocket> Page;
    // What the current page last said of its Agent link.
    bool PageAgentLinked = false;
    TSessionStatus Counts;
  };

  // What Upgrade found out about a link, until the WebSocket server hands the link over.
  struct TUpgrade {
    QTcpSocket* Socket = nullptr;
    std::string SessionId;
    bool IsPage = false;
    // The client the page's pending place is counted for.
    QString ClientAddress;
  };
  // A page link waiting for its hello.
  struct THelloWait {
    std::string SessionId;
    QMetaObject::Connection Text, Binary;
  };

  // perAddress false: counted in the total only (a trusted proxy's connection before its head
  // told whose it is).
  bool AddPending(QObject* connection, const QString& address, bool perAddress = true);
  bool FromTrustedProxy(const QTcpSocket* socket) const;
  // The client a request is from: the peer, or the X-Real-IP a trusted proxy gave.
  QString ClientAddress(const QTcpSocket* socket, const THttpRequest& request) const;
  void RemovePending(QObject* connection);
  void OnNewTcpConnection();
  void OnRequestBytes(QTcpSocket* socket);
  void Serve(QTcpSocket* socket, const THttpRequest& request);
  void ServeRegister(QTcpSocket* socket, const THttpRequest& request);
  void Upgrade(QTcpSocket* socket, const THttpRequest& request);
  void ServeStatus(QTcpSocket* socket, const THttpRequest& request);
  void Answer(QTcpSocket* socket, int status, const QByteArray& contentType, const QByteArray& body,
              const QByteArray& extraHeaders = {});
  bool IsOwnHost(const std::string& host) const;
  std::string OwnOrigin(const THttpRequest& request) const;
  // The value of "Authorization: Bearer <value>"; false when there is none.
  static bool BearerOf(const THttpRequest& request, std::string& value);
  bool IsSessionSecret(const std::string& sessionId, const std::string& secret, bool connector,
                       bool page);

  void OnNewWebSocket();
  void AwaitHello(QWebSocket* link, const std::string& sessionId, const QString& clientAddress);
  void OnHello(QWebSocket* link, const QString& message);
  void RefusePage(QWebSocket* link);
  void Attach(QWebSocket* link, bool isPage, const std::string& sessionId);
  void Forward(QWebSocket* from, const QByteArray& message);
  // A text message of an attached link: a page's word on its Agent link; anything else is dropped.
  void OnLinkText(QWebSocket* from, const QString& message);
  void OnLinkGone(QWebSocket* link);
  // Closes both links of the session and forgets it.
  void Dissolve(const std::string& sessionId, const QString& reason);
  void SendPaired(TSession& session, const std::string& sessionId);
  void PingLinks();

  TSessionStore& FStore;
  TListener FTcp;
  QWebSocketServer FWebSockets;
  // Unauthenticated connections (sockets and page links) and the client address of each.
  std::map<QObject*, QString> FPending;
  std::map<QString, std::size_t> FPendingPerAddress;
  // Keys of FPending entries counted in the total only.
  std::set<QObject*> FPendingUnbounded;
  // The public url's host[:port] (lower case, no default port) and its origin; empty without one.
  std::string FPublicHost;
  std::string FPublicOrigin;
  QHostAddress FTrustedProxy;
  // Keyed by the peer's "address port", which the socket and the WebSocket it becomes share.
  std::map<QString, TUpgrade> FUpgrades;
  std::map<QWebSocket*, THelloWait> FHelloWaits;
  std::map<std::string, TSession> FSessions;
  // Which session and side each open link belongs to.
  std::map<QWebSocket*, std::pair<std::string, bool>> FLinks;
  TRegistrations FRegistrations;
  QTimer FPingTimer;
  // Links pinged and not heard from since.
  std::set<QWebSocket*> FUnanswered;
};

} // namespace gateway
