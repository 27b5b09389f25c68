// The connector between the channel managers of the Agent's process and the user's browser: a
// WebSocket server on a local address, one binary message per channel packet in both directions,
// and optionally the announcement of the listening address to the gateway (instance
// registration).
#pragma once

#include "agent/websocket_server.h"
#include "channels/connector.h"
#include "runtime/classes.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pylox {

class TChannelsConnectorWS;

// Decodes every message of a browser as one channel packet and hands it to the connector.
class TChannelsConnectorWSHandler : public solvanta::TWSBinaryHandler {
public:
  explicit TChannelsConnectorWSHandler(TChannelsConnectorWS* connector) : FConnector(connector) {}
  // Claims every message, also one that does not decode (it is logged and dropped).
  bool ProcessData(const std::string& connId, std::string_view data) override;
  bool ProcessMessage(const std::string& connId, const solvanta::TWSMessage& message) override;

private:
  TChannelsConnectorWS* FConnector; // not owned
};

// Texts of LastError.
inline constexpr const char* WS_ERROR_CANNOT_START = "Cannot start WebSocket Server";
inline constexpr const char* WS_ERROR_BROWSER_DISCONNECTED = "Browser disconnected";
inline constexpr const char* WS_ERROR_CANNOT_REGISTER =
    "Cannot register instance. Check HTTP Server.\r\n";

class TChannelsConnectorWS : public TChannelsConnector {
public:
  using TClock = std::chrono::steady_clock;
  // A packet from one browser connection, decoded, with its encoded bytes (valid for the call).
  using TConnectionDataEvent =
      std::function<void(const std::string& connId, const TFSChannelData& packet,
                         const void* buffer, std::int32_t bufLen)>;
  // The same with the message itself, which the receiver may keep instead of copying it.
  using TConnectionMessageEvent = std::function<void(
      const std::string& connId, const TFSChannelData& packet, const solvanta::TWSMessage& message)>;

  TChannelsConnectorWS();
  ~TChannelsConnectorWS() override;

  bool GetActive() override;
  void CheckConnection() override;
  // Sends one encoded packet to the browsers; any thread. Returns 0 in every case.
  std::int32_t Write(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) override;
  // Sends one encoded packet to one browser connection only (nothing when it is gone); any
  // thread.
  void WriteTo(const std::string& connId, const void* buffer, std::int32_t bufLen);
  // Closes one browser connection, telling it why; any thread.
  void CloseConnection(const std::string& connId, const std::string& reason);
  void Start() override;
  void Stop() override;
  // One registration request at RegisterInstanceURL; the outcome is in LastError.
  void RegisterInstance();

  const std::string& BindIP() const { return FBindIP; }
  void SetBindIP(std::string value) { FBindIP = std::move(value); }
  int BasePort() const { return FBasePort; }
  void SetBasePort(int value) { FBasePort = value; }
  int Port() const { return FWsPort.load(); }
  bool SSL() const { return FSSL; }
  void SetSSL(bool value) { FSSL = value; }
  const std::string& RegisterInstanceURL() const { return FRegisterInstanceURL; }
  // Stores the value without its last "/" (one only).
  void SetRegisterInstanceURL(std::string value);
  bool TryOtherPorts() const { return FTryOtherPorts; }
  void SetTryOtherPorts(bool value) { FTryOtherPorts = value; }
  int ConnectionCount() const;
  // Ids of the connected browsers, in order of connection.
  std::vector<std::string> Connections() const;
  // The origin of a connected page (normalised); empty for a program or an unknown connection.
  // Main thread.
  std::string ConnectionOrigin(const std::string& connId) const;

  // TLS certificate and key (PEM files) used when SSL is set.
  void SetCertFile(std::string value) { FCertFile = std::move(value); }
  void SetKeyFile(std::string value) { FKeyFile = std::move(value); }
  // Comma-separated origins a browser page may connect from (in memory: the access policy's
  // store, if it has one, may replace them); empty: no page.
  void SetAllowedOrigins(const std::string& value);
  // Who may connect; the server takes it at the next start. The connector starts with a policy
  // of its own: programs of this user with the Agent's secret, no page.
  void SetAccessPolicy(std::shared_ptr<TAccessPolicy> policy) { FAccessPolicy = std::move(policy); }
  const std::shared_ptr<TAccessPolicy>& AccessPolicy() const { return FAccessPolicy; }

  // Receives every packet from a browser, with the connection it came from, in place of
  // OnDataAvailable (which does not say which browser sent it).
  void SetOnConnectionData(TConnectionDataEvent handler) { FOnConnectionData = std::move(handler); }
  // In place of both: the packet with the message it came in.
  void SetOnConnectionMessage(TConnectionMessageEvent handler) {
    FOnConnectionMessage = std::move(handler);
  }

protected:
  // The clock of the registration rule; tests put their own in place.
  virtual TClock::time_point Now() const { return TClock::now(); }

private:
  friend class TChannelsConnectorWSHandler;

  void StartWebSocketServer();
  void DoClientConnect(const std::string& connId, const std::string& ipAddress);
  void DoClientDisconnect(const std::string& connId, const std::string& ipAddress, int code);
  void DoWebSocketError(const std::string& connId, const std::string& error);
  void DeliverPacket(const std::string& connId, const TFSChannelData& packet,
                     const solvanta::TWSMessage& message);
  void SetLastErrorLocked(std::string value);

  std::string FBindIP = "127.0.0.1";
  int FBasePort = 7890;
  bool FSSL = false;
  std::string FRegisterInstanceURL = "http://127.0.0.1:7880";
  bool FTryOtherPorts = true;
  std::atomic<int> FWsPort{0};
  // The server and the connection list are read by writers on any thread and changed on the
  // main thread: both under this lock.
  mutable tolvik::TMyCriticalSection FLock;
  std::unique_ptr<solvanta::TsgWebSocketServer> FWSServer;
  std::vector<std::string> FWsConnections;
  std::atomic<bool> FInitialized{false};
  std::mutex FRegisterLock; // one registration at a time
  std::optional<TClock::time_point> FLastRegister;
  std::string FCertFile;
  std::string FKeyFile;
  std::shared_ptr<TAccessPolicy> FAccessPolicy = std::make_shared<TAccessPolicy>();
  TConnectionDataEvent FOnConnectionData;
  TConnectionMessageEvent FOnConnectionMessage;
};

} // namespace pylox
