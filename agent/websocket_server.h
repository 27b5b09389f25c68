// The Agent's WebSocket server: one listening address, a chain of handlers for incoming messages
// and four events about clients and errors. Everything the Agent knows about WebSockets goes
// through this class. Built on Boost.Beast and Asio, whose work runs on a thread of the server's
// own; every event and handler runs on the thread that made the server (the Agent's main thread),
// one at a time, in arrival order, handed over by an owner dispatcher (agent/owner_dispatcher.h).
// Send and Broadcast may be called from any thread; each connection writes one message at a time
// from a queue of shared buffers, so a broadcast copies its bytes once, whatever the number of
// connections.
//
// Nobody reaches the handshake unchecked: each accepted TCP connection is first put to the access
// policy (agent/access_policy.h) with the user that owns its far end, then, once its request head
// is complete (and bounded in size and time), with its Origin and Authorization. A refused
// connection gets an HTTP error and is closed; only an accepted one gets the WebSocket handshake.
// The policy is asked on the owner's thread, where it may put a question to the user.
// Incoming messages are bounded (MAX_INCOMING_MESSAGE_BYTES): a larger one closes its connection.
#pragma once

#include "agent/access_policy.h"
#include "agent/owner_dispatcher.h"
#include "runtime/exceptions.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace solvanta {

// Largest message (and frame) a client may send; a larger one closes that connection. 64 MiB
// less 1 KiB: the bound the Agent has always had, which its clients know.
inline constexpr std::uint64_t MAX_INCOMING_MESSAGE_BYTES = 64ull * 1024 * 1024 - 1024;
// A request head larger than this, or not complete within the time, closes the connection.
inline constexpr int MAX_HANDSHAKE_HEAD_BYTES = 16 * 1024;
inline constexpr int HANDSHAKE_TIMEOUT_MS = 10000;
// Connections whose checks are not done yet; more are closed at once.
inline constexpr int MAX_CONNECTIONS_IN_CHECK = 64;

// One received message, shared: whoever keeps it beyond a handler's call (the plug-ins' delivery
// thread) holds it instead of copying its bytes.
using TWSMessage = std::shared_ptr<const std::string>;

// Base of the handlers chained on the server. A handler returns true when it consumed the
// message; the next handler then does not see it.
class TWSBinaryHandler {
public:
  using TOnDataAvailableEvent =
      std::function<void(const std::string& connId, std::string_view data, bool& handled)>;

  TWSBinaryHandler() = default;
  virtual ~TWSBinaryHandler() = default;
  TWSBinaryHandler(const TWSBinaryHandler&) = delete;
  TWSBinaryHandler& operator=(const TWSBinaryHandler&) = delete;

  // The message's bytes are valid for the call only. The base fires OnDataAvailable.
  virtual bool ProcessData(const std::string& connId, std::string_view data);
  // What the server calls: the message itself, for a handler that hands it on. The base calls
  // ProcessData with its bytes.
  virtual bool ProcessMessage(const std::string& connId, const TWSMessage& message) {
    return ProcessData(connId, *message);
  }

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

  // Events go to the thread that makes the server, through that thread's event loop.
  TsgWebSocketServer();
  // Events go through dispatcher (never null).
  explicit TsgWebSocketServer(std::shared_ptr<IOwnerDispatcher> dispatcher);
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
  virtual void DoMessage(const std::string& connId, const TWSMessage& message);
  virtual void DoBinary(const std::string& connId, const TWSMessage& message);
  virtual void DoStartup();
  virtual void DoShutdown();
  void DoConnect(const std::string& connId, const std::string& ipAddress);
  void DoDisconnect(const std::string& connId, const std::string& ipAddress, int code);
  void DoError(const std::string& connId, const std::string& error);

private:
  // The network side: the listening socket, the connections and their checks, on a thread of
  // their own (websocket_server.cpp).
  class TCore;
  friend class TCore;

  void Dispatch(const std::string& connId, const TWSMessage& message);

  TStatusChangedEvent FOnStatusChanged;
  TClientConnectEvent FOnClientConnect;
  TClientDisconnectEvent FOnClientDisconnect;
  TErrorEvent FOnError;
  std::shared_ptr<IOwnerDispatcher> FDispatcher;
  // What the posted events find: this server while it lives, nothing after.
  std::shared_ptr<TsgWebSocketServer*> FSelf;
  std::unique_ptr<TCore> FCore;
  std::vector<TWSBinaryHandler*> FHandlers; // owned
  std::string FCertFile;
  std::string FKeyFile;
  std::shared_ptr<pylox::TAccessPolicy> FAccessPolicy;
  bool FRevocationHooked = false; // this server closes the policy's revoked origins
  // Owner thread only: whether it listens, where, and the run the events must belong to (an
  // event of a run before the last Stop is dropped).
  bool FListening = false;
  int FPort = 0;
  unsigned FRun = 0;
  std::map<std::string, std::string> FOrigins; // of the open connections: id -> page's origin
};

} // namespace solvanta
