// The Agent's WebSocket server: one listening address, a chain of handlers for incoming messages
// and four events about clients and errors. Everything the Agent knows about WebSockets goes
// through this class. Built on Qt WebSockets: every event and handler runs on the thread that
// made the server (the Qt main thread), one at a time, in arrival order; Send and Broadcast may be
// called from any thread.
//
// Nobody reaches the handshake unchecked: each accepted TCP connection is first put to the access
// policy (agent/access_policy.h) with the user that owns its far end, then, once its request head
// is complete (and bounded in size and time), with its Origin and Authorization. A refused
// connection gets an HTTP error and is closed; only an accepted one is handed to Qt's handshake.
// Incoming messages are bounded (MAX_INCOMING_MESSAGE_BYTES): a larger one closes its connection.
#pragma once

#include "agent/access_policy.h"
#include "runtime/exceptions.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;
class QSslConfiguration;
class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace solvanta {

// Largest message (and frame) a client may send; a larger one closes that connection. 64 MiB
// less 1 KiB: Qt collects a message in one buffer, and a message of exactly 64 MiB no longer fits
// a 64 MiB block with the buffer's header, so Qt would copy it into one twice that size, doubling
// the memory a client can make the Agent take for a moment.
inline constexpr std::uint64_t MAX_INCOMING_MESSAGE_BYTES = 64ull * 1024 * 1024 - 1024;
// A request head larger than this, or not complete within the time, closes the connection.
inline constexpr int MAX_HANDSHAKE_HEAD_BYTES = 16 * 1024;
inline constexpr int HANDSHAKE_TIMEOUT_MS = 10000;
// Connections whose checks are not done yet; more are closed at once.
inline constexpr int MAX_CONNECTIONS_IN_CHECK = 64;

// Base of the handlers chained on the server. A handler returns true when it consumed the
// message; the next handler then does not see it.
class TWSBinaryHandler {
public:
  using TOnDataAvailableEvent =
      std::function<void(const std::string& connId, const QByteArray& data, bool& handled)>;

  TWSBinaryHandler() = default;
  virtual ~TWSBinaryHandler() = default;
  TWSBinaryHandler(const TWSBinaryHandler&) = delete;
  TWSBinaryHandler& operator=(const TWSBinaryHandler&) = delete;

  // The message's bytes are valid for the call only. The base fires OnDataAvailable.
  virtual bool ProcessData(const std::string& connId, const QByteArray& data);

  void SetOnDataAvailable(TOnDataAvailableEvent handler) { FOnDataAvailable = std::move(handler); }

private:
  TOnDataAvailableEvent FOnDataAvailable;
};

// The server cannot start because its TLS certificate or key is not usable. Never a reason to
// fall back to clear text, nor to try another port.
class ETlsSetup : public tolvik::Exception {
public:
  using tolvik::Exception::Exception;
  std::string ClassName() const override { return "ETlsSetup"; }
};

class TsgWebSocketServer {
public:
  using TStatusChangedEvent = std::function<void(const std::string& status)>;
  using TClientConnectEvent =
      std::function<void(const std::string& connId, const std::string& ipAddress)>;
  using TClientDisconnectEvent =
      std::function<void(const std::string& connId, const std::string& ipAddress, int code)>;
  using TErrorEvent = std::function<void(const std::string& connId, const std::string& error)>;

  TsgWebSocketServer();
  virtual ~TsgWebSocketServer();
  TsgWebSocketServer(const TsgWebSocketServer&) = delete;
  TsgWebSocketServer& operator=(const TsgWebSocketServer&) = delete;

  // Listens on exactly bindIP:port, with TLS when ssl is set. Raises when the address cannot be
  // bound (the server stays inactive) and ETlsSetup when ssl is set without a usable certificate
  // and key.
  virtual void Start(const std::string& bindIP, int port, bool ssl);
  // Disconnects every client, then stops listening.
  virtual void Stop();
  // Appends the handler unless that very object is already chained; the server owns it from then.
  virtual void AddBinaryHandler(TWSBinaryHandler* handler);

  // One text message to one connection.
  void Send(const std::string& connId, const std::string& text);
  // One binary message to one connection.
  void Send(const std::string& connId, const void* data, std::size_t size);
  // One binary message, whole, to every open connection whose id is in connectionList
  // (comma-separated, compared without regard to case); empty: every open connection.
  void Broadcast(const void* data, std::size_t size, const std::string& connectionList = {});
  // The same for one text message.
  void Broadcast(const std::string& message, const std::string& connectionList = {});

  bool Active() const;
  // The port listened on (the one asked for, or the one the system picked for port 0).
  int Port() const;

  // PEM files of the TLS certificate (with any intermediate certificates after it) and its key.
  void SetTlsFiles(std::string certFile, std::string keyFile);
  // Who may connect, from the next connection on. Without one (or given none) the server takes a
  // policy that lets in programs of this user with the Agent's secret and no page at all.
  void SetAccessPolicy(std::shared_ptr<pylox::TAccessPolicy> policy);
  const std::shared_ptr<pylox::TAccessPolicy>& AccessPolicy() const { return FAccessPolicy; }
  // The (normalised) origin of a connected page; empty for a program or an unknown connection.
  // Owner thread.
  std::string ConnectionOrigin(const std::string& connId) const;
  // Closes the open connections of pages of this (normalised) origin.
  void CloseOrigin(const std::string& origin);
  // Closes one connection with a policy-violation code and the reason; any thread.
  void Close(const std::string& connId, const std::string& reason);

  void SetOnStatusChanged(TStatusChangedEvent handler) { FOnStatusChanged = std::move(handler); }
  void SetOnClientConnect(TClientConnectEvent handler) { FOnClientConnect = std::move(handler); }
  void SetOnClientDisconnect(TClientDisconnectEvent handler) {
    FOnClientDisconnect = std::move(handler);
  }
  void SetOnError(TErrorEvent handler) { FOnError = std::move(handler); }

protected:
  // The component's events, overridable by a subclass.
  virtual void DoMessage(const std::string& connId, const QString& message);
  virtual void DoBinary(const std::string& connId, const QByteArray& message);
  virtual void DoStartup();
  virtual void DoShutdown();
  void DoConnect(const std::string& connId, const std::string& ipAddress);
  void DoDisconnect(const std::string& connId, const std::string& ipAddress, int code);
  void DoError(const std::string& connId, const std::string& error);

private:
  struct TConnection {
    std::string Id;
    std::string IpAddress;
    QWebSocket* Socket = nullptr;
    std::string Origin; // of a page; empty for a program
  };
  // A TCP connection whose checks are running: owner first, then the request head.
  struct TChecking {
    QTcpSocket* Socket = nullptr;
    QTimer* Deadline = nullptr;
    std::string Peer; // "address:port", for the log
  };
  class TListener;

  void Incoming(std::intptr_t descriptor);
  void CheckIncoming(QTcpSocket* socket);
  void ReadHead(QTcpSocket* socket);
  void Refuse(QTcpSocket* socket, int httpStatus);
  void EndCheck(QTcpSocket* socket);
  void AcceptPending();
  void Forget(QWebSocket* socket);
  void Dispatch(const std::string& connId, const QByteArray& message);
  bool OnOwnerThread() const;
  // Runs call on the owner thread: at once when already there, else queued behind the events.
  void RunOnOwner(std::function<void()> call);
  void SendNow(const std::string& connId, const QByteArray& data, bool binary);
  void BroadcastNow(const QByteArray& data, bool binary, const std::string& connectionList);

  TStatusChangedEvent FOnStatusChanged;
  TClientConnectEvent FOnClientConnect;
  TClientDisconnectEvent FOnClientDisconnect;
  TErrorEvent FOnError;
  std::unique_ptr<QObject> FContext;    // owner-thread object that receives queued sends; parent of
                                        // the connections, so they go with the server
  std::unique_ptr<TListener> FListener; // accepts TCP connections
  std::unique_ptr<QWebSocketServer> FServer; // only does the handshakes of accepted connections
  std::vector<TWSBinaryHandler*> FHandlers;  // owned
  std::vector<TConnection> FConnections;     // owner thread only
  std::vector<TChecking> FChecking;          // owner thread only
  std::string FCertFile;
  std::string FKeyFile;
  std::unique_ptr<QSslConfiguration> FTls; // while listening with TLS
  std::shared_ptr<pylox::TAccessPolicy> FAccessPolicy;
  bool FRevocationHooked = false; // this server closes the policy's revoked origins
};

} // namespace solvanta
