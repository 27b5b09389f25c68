// The channel library's link to the gateway connector program of its session: starts the program
// when it does not run, connects to its RPC server, keeps the connection alive, sends each packet
// as a "write" call, and serves "read" and "notify", through which the program delivers packets
// and the state of its own link.
#pragma once

#include "channels/connector.h"
#include "ipc/rpc.h"
#include "runtime/task_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace pylox {

// Names of the objects the library and the gateway connector meet at.
std::string RpcClientServerName();                             // "Pylox_RPCClient_<pid>"
std::string RpcServerName(const std::string& sessionId);       // "Pylox_RPCServer_<sid>"
std::string ConnectorMarkerName(const std::string& sessionId); // "PyloxConnector_<sid>"

constexpr int RPC_CONNECT_TIMEOUT = 200;
constexpr int RPC_WRITE_TIMEOUT = 15000;
constexpr int RPC_CONNECT_ATTEMPTS = 50;
constexpr int RPC_CONNECT_PAUSE = 25;
constexpr int RPC_KEEPALIVE_STEP = 100;
constexpr int RPC_KEEPALIVE_STEPS = 50;

class TRpcClientServer;

class TChannelsConnectorRpc final : public TChannelsConnector {
public:
  TChannelsConnectorRpc();
  ~TChannelsConnectorRpc() override;

  void Start() override;
  bool GetActive() override;
  std::int32_t Write(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) override;

  bool Initialized() const { return FInitialized.load(); }
  // The folder the gateway connector program is started from; the library's own by default.
  static void SetProgramFolder(const std::string& folder);

  // Handlers of the calls the gateway connector makes; public for the shared RPC server.
  void rpcRead(ostrel::TRpcFunction& AFunc);
  void rpcNotify(ostrel::TRpcFunction& AFunc);

private:
  void RunStart();
  void StartRpcServer();
  bool ConnectorIsRunning();
  void ConnectRpcClient();
  void KeepAliveLoop(tolvik::TTask& task);
  void ReplaceKeepAlive(tolvik::ITask task);
  void GatewayConnectorLost();
  std::shared_ptr<ostrel::TRpcClient> Client();

  std::shared_ptr<TRpcClientServer> FRpcServer;
  std::mutex FClientLock; // guards FRpcClient (replaced while other threads use it)
  std::shared_ptr<ostrel::TRpcClient> FRpcClient;
  std::atomic<bool> FInitialized{false};
  std::atomic<bool> FActive{false};
  std::mutex FTaskLock;
  tolvik::ITask FTask;
  // One Start at a time; a thread that waited for another's Start takes its outcome.
  std::mutex FStartLock;
  std::atomic<std::uint64_t> FStartCount{0};
};

// Waits (bounded) until RPC servers whose release was handed off their own threads are gone
// (library unload).
void WaitForRetiredRpcServers();

} // namespace pylox
