// The reference gateway: one TCP port that serves HTTP (the relay page, the status page, the
// instance registration) and WebSocket links. For each session it joins the link of the session's
// gateway connector with the link of the relay page in the user's browser and passes every
// message between them unchanged. It pairs no channels itself: the gateway connector does that
// (docs/relay.md). Lives on the main thread.
#pragma once

#include "gateway/server/http_request.h"
#include "gateway/server/registrations.h"
#include "gateway/server/status_page.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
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
constexpr std::size_t MAX_SESSIONS = 256;
// Connections still sending their request head; and how long one may take.
constexpr std::size_t MAX_PENDING_REQUESTS = 64;
constexpr int REQUEST_HEAD_TIMEOUT_MS = 10000;
// Every link is pinged this often; one that has not answered by the next ping is dropped, so a
// peer that vanished without closing (a machine gone to sleep) does not hold its session.
constexpr int LINK_PING_INTERVAL_MS = 20000;

class TGatewayServer : public QObject {
  Q_OBJECT
public:
  explicit TGatewayServer(QObject* parent = nullptr);
  ~TGatewayServer() override;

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
    TSessionStatus Counts;
  };

  void OnNewTcpConnection();
  void OnRequestBytes(QTcpSocket* socket);
  void Serve(QTcpSocket* socket, const THttpRequest& request);
  void ServeRegister(QTcpSocket* socket, const THttpRequest& request);
  void Upgrade(QTcpSocket* socket, const THttpRequest& request);
  void Answer(QTcpSocket* socket, int status, const QByteArray& contentType, const QByteArray& body,
              const QByteArray& extraHeaders = {});
  bool IsOwnHost(const std::string& host) const;

  void OnNewWebSocket();
  void Attach(QWebSocket* link, bool isPage, const std::string& sessionId);
  void Forward(QWebSocket* from, const QByteArray& message);
  void OnLinkGone(QWebSocket* link);
  // Closes both links of the session and forgets it.
  void Dissolve(const std::string& sessionId, const QString& reason);
  void SendPaired(TSession& session, const std::string& sessionId);
  void PingLinks();

  QTcpServer FTcp;
  QWebSocketServer FWebSockets;
  std::set<QTcpSocket*> FPending;
  std::map<std::string, TSession> FSessions;
  // Which session and side each open link belongs to.
  std::map<QWebSocket*, std::pair<std::string, bool>> FLinks;
  TRegistrations FRegistrations;
  QTimer FPingTimer;
  // Links pinged and not heard from since.
  std::set<QWebSocket*> FUnanswered;
};

} // namespace gateway
