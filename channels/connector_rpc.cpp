#include "channels/connector_rpc.h"

#include "platform/alive_marker.h"
#include "platform/platform.h"
#include "platform/program_start.h"
#include "runtime/log.h"
#include "runtime/thread_end.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace pylox {

using ostrel::TRpcFunction;
using ostrel::TRpcVariant;
using tolvik::LogMessageFmt;

namespace {

// Process-wide state lives on the heap and is never destroyed: a process that ends without
// unloading the library tears down static objects before the library's unload code runs, and
// RPC threads may still be delivering calls then.
struct TShared {
  std::mutex Lock;
  std::condition_variable Retired;
  std::weak_ptr<TRpcClientServer> Server;
  int Retiring = 0;
  // Handlers running now. The last one may drop the last connector and with it the server, so
  // the unload waits for them as well as for the servers already being retired.
  int Dispatching = 0;
  std::string ProgramFolder;
};
TShared& Shared() {
  static auto* shared = new TShared;
  return *shared;
}

// The server whose handler this thread is running, if any.
thread_local const TRpcClientServer* tDispatching = nullptr;

// A parameter the call must have; its absence fails the handler.
const ostrel::TRpcParam& Param(const TRpcFunction& f, const char* name) {
  const ostrel::TRpcParam* param = f.GetParams(name);
  if (param == nullptr) throw tolvik::Exception(std::string("Parameter missing: ") + name);
  return *param;
}

// A byte-sized zero, as the gateway connector expects "rc".
TRpcVariant ResultZero() {
  return TRpcVariant::OfType(ostrel::varByte, 0);
}

} // namespace

std::string RpcClientServerName() {
  return "Pylox_RPCClient_" + GetProcessIdString();
}
std::string RpcServerName(const std::string& sessionId) {
  return "Pylox_RPCServer_" + sessionId;
}
std::string ConnectorMarkerName(const std::string& sessionId) {
  return "PyloxConnector_" + sessionId;
}

// --- the process's RPC server ------------------------------------------------------------------

// The gateway connector calls a process by its process id, so every RPC connector of a process
// (one per source identifier) shares one server. A process runs in one session, so its
// connectors all talk to the same gateway connector: a "notify" concerns all of them, and a
// "read" goes to the connector of the packet's source ("src"), or to any of them — delivery only
// depends on the manager handle.
class TRpcClientServer {
public:
  TRpcClientServer() {
    auto scope = tolvik::LogScope(this, "StartRpcServer");
    FServer = std::make_unique<ostrel::TRpcServer>(RpcClientServerName(), false, false);
    FServer->SetSynchronizeEvents(false);
    FServer->RegisterFunction("read", [this](TRpcFunction& f) { OnRead(f); });
    FServer->RegisterFunction("notify", [this](TRpcFunction& f) { OnNotify(f); });
    FServer->SetActive(true);
  }
  ~TRpcClientServer() { FServer.reset(); }
  TRpcClientServer(const TRpcClientServer&) = delete;
  TRpcClientServer& operator=(const TRpcClientServer&) = delete;

  void Add(const std::shared_ptr<TChannelsConnectorRpc>& connector) {
    std::lock_guard lock(FLock);
    FConnectors.push_back(connector);
  }
  void Remove(const TChannelsConnectorRpc* connector) {
    std::lock_guard lock(FLock);
    std::erase_if(FConnectors, [&](const std::weak_ptr<TChannelsConnectorRpc>& weak) {
      auto live = weak.lock();
      return !live || live.get() == connector;
    });
  }

  static std::shared_ptr<TRpcClientServer> Acquire();

private:
  struct TDispatchMark {
    explicit TDispatchMark(const TRpcClientServer* server) : Previous(tDispatching) {
      tDispatching = server;
      std::lock_guard lock(Shared().Lock);
      ++Shared().Dispatching;
    }
    // Runs after the handler let go of what it held, so a retirement it started is counted.
    ~TDispatchMark() {
      tDispatching = Previous;
      std::lock_guard lock(Shared().Lock);
      --Shared().Dispatching;
      Shared().Retired.notify_all();
    }
    const TRpcClientServer* Previous;
  };

  std::vector<std::shared_ptr<TChannelsConnectorRpc>> Live() {
    std::vector<std::shared_ptr<TChannelsConnectorRpc>> live;
    std::lock_guard lock(FLock);
    for (auto& weak : FConnectors)
      if (auto connector = weak.lock()) live.push_back(std::move(connector));
    return live;
  }

  // The handlers keep the connectors they call alive; when a callback inside finishes the last
  // manager of a source, its connector (and possibly this server) goes when the handler ends,
  // on this thread — see Retire.
  void OnRead(TRpcFunction& f) {
    TDispatchMark mark(this);
    std::shared_ptr<TChannelsConnectorRpc> target;
    {
      std::vector<std::shared_ptr<TChannelsConnectorRpc>> live = Live();
      const ostrel::TRpcParam* src = f.GetParams("src");
      const std::string source = src ? src->AsString() : std::string();
      for (auto& connector : live)
        if (connector->SourceId() == source) target = connector;
      if (!target && !live.empty()) target = live.front();
    }
    if (target) {
      target->rpcRead(f);
    } else {
      f.AddResult("rc", ResultZero());
    }
    target.reset(); // nothing of this object is used after this line
  }

  void OnNotify(TRpcFunction& f) {
    TDispatchMark mark(this);
    std::vector<std::shared_ptr<TChannelsConnectorRpc>> live = Live();
    if (live.empty()) {
      f.AddResult("rc", ResultZero());
      return;
    }
    // Every connector adds its "rc"; the caller reads the first.
    for (auto& connector : live)
      connector->rpcNotify(f);
    live.clear(); // nothing of this object is used after this line
  }

  std::mutex FLock;
  std::vector<std::weak_ptr<TChannelsConnectorRpc>> FConnectors;
  std::unique_ptr<ostrel::TRpcServer> FServer;
};

namespace {

// Destroys a server whose last user has gone. On one of the server's own threads (a handler
// whose callback finished the last manager) the server cannot stop and wait for itself, so a
// thread of its own does it; a new server of the same name waits until the old one is gone.
void Retire(TRpcClientServer* server) {
  if (tDispatching != server) {
    delete server;
    return;
  }
  {
    std::lock_guard lock(Shared().Lock);
    ++Shared().Retiring;
  }
  tolvik::StartUnjoinedThread([server] {
    delete server;
    std::lock_guard lock(Shared().Lock);
    --Shared().Retiring;
    Shared().Retired.notify_all();
  });
}

constexpr auto RETIRE_BOUND = std::chrono::seconds(15);

} // namespace

std::shared_ptr<TRpcClientServer> TRpcClientServer::Acquire() {
  std::unique_lock lock(Shared().Lock);
  if (auto server = Shared().Server.lock()) return server;
  Shared().Retired.wait_for(lock, RETIRE_BOUND, [] { return Shared().Retiring == 0; });
  std::shared_ptr<TRpcClientServer> server(new TRpcClientServer, Retire);
  Shared().Server = server;
  return server;
}

void WaitForRetiredRpcServers() {
  std::unique_lock lock(Shared().Lock);
  Shared().Retired.wait_for(lock, RETIRE_BOUND,
                            [] { return Shared().Retiring == 0 && Shared().Dispatching == 0; });
}

// --- TChannelsConnectorRpc ---------------------------------------------------------------------

TChannelsConnectorRpc::TChannelsConnectorRpc() {
  auto scope = tolvik::LogScope(this, "Create");
}

TChannelsConnectorRpc::~TChannelsConnectorRpc() {
  try {
    auto scope = tolvik::LogScope(this, "Destroy");
    ReplaceKeepAlive(nullptr);
    if (FRpcServer) {
      FRpcServer->Remove(this);
      FRpcServer.reset();
    }
    std::shared_ptr<ostrel::TRpcClient> client;
    {
      std::lock_guard lock(FClientLock);
      client.swap(FRpcClient);
    }
    // Destroying the client sends its close request to the gateway connector.
  } catch (...) {
    tolvik::LogException("TChannelsConnectorRpc.Destroy");
  }
}

void TChannelsConnectorRpc::SetProgramFolder(const std::string& folder) {
  std::lock_guard lock(Shared().Lock);
  Shared().ProgramFolder = folder;
}

std::shared_ptr<ostrel::TRpcClient> TChannelsConnectorRpc::Client() {
  std::lock_guard lock(FClientLock);
  return FRpcClient;
}

void TChannelsConnectorRpc::Start() {
  // Several application threads may ask at once: one runs it, the others take its outcome.
  const std::uint64_t seen = FStartCount.load();
  std::lock_guard lock(FStartLock);
  if (FStartCount.load() != seen) return;
  try {
    RunStart();
  } catch (...) {
    tolvik::LogException("TChannelsConnectorRpc.Start");
  }
  FStartCount.fetch_add(1);
}

void TChannelsConnectorRpc::RunStart() {
  auto scope = tolvik::LogScope(this, "Start");
  TChannelsConnector::Start();
  StartRpcServer();
  if (!ConnectorIsRunning()) {
    std::string folder;
    {
      std::lock_guard lock(Shared().Lock);
      folder = Shared().ProgramFolder;
    }
    if (folder.empty()) folder = GetModuleFolder();
    const std::string path = folder + PLATFORM_GW_CONNECTOR_PROGRAM;
    LogMessageFmt("ShellExecute open %s", path.c_str());
    std::string error;
    if (!platform::StartDetachedProgram(path, {"/sid:" + SessionId()}, &error))
      tolvik::LogWarning(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(RPC_CONNECT_PAUSE));
  }
  for (int attempt = 0;;) {
    ConnectRpcClient();
    if (FInitialized.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(RPC_CONNECT_PAUSE));
    ++attempt;
    LogMessageFmt("Retry #%d", attempt);
    if (attempt >= RPC_CONNECT_ATTEMPTS) break;
  }
}

void TChannelsConnectorRpc::StartRpcServer() {
  if (FRpcServer) return;
  auto self = std::static_pointer_cast<TChannelsConnectorRpc>(shared_from_this());
  FRpcServer = TRpcClientServer::Acquire();
  FRpcServer->Add(self);
}

bool TChannelsConnectorRpc::ConnectorIsRunning() {
  // The gateway connector holds its marker while it runs; a dead holder's marker is gone.
  return platform::TAliveMarker::Exists(ConnectorMarkerName(SessionId()));
}

void TChannelsConnectorRpc::ConnectRpcClient() {
  auto scope = tolvik::LogScope(this, "ConnectRpcClient");
  std::shared_ptr<ostrel::TRpcClient> previous;
  {
    std::lock_guard lock(FClientLock);
    previous.swap(FRpcClient);
  }
  previous.reset();

  auto client = std::make_shared<ostrel::TRpcClient>(RpcServerName(SessionId()), false);
  // The gateway connector learns whom a connection belongs to from its "connect": the client
  // says it first on every connection it makes, also on one it makes again inside a "write" or a
  // keep-alive post after a "notify" 3 deactivated it or the server end was lost.
  ostrel::TRpcClient::TGreeting greeting;
  greeting.Make = [srcId = GetProcessIdString(), netId = NetworkId(), brkId = BrokerId(),
                   url = Url()] {
    TRpcFunction connect("connect");
    connect.AddParam("srcId", TRpcVariant(srcId));
    connect.AddParam("netId", TRpcVariant(netId));
    connect.AddParam("brkId", TRpcVariant(brkId));
    connect.AddParam("url", TRpcVariant(url));
    return connect;
  };
  greeting.Accepted = [](const TRpcFunction& reply) {
    const ostrel::TRpcParam* rc = reply.GetResult("rc");
    // An "rc" that is no integer is no acceptance (AsInteger raises, the client refuses).
    return rc != nullptr && rc->AsInteger() == 0;
  };
  greeting.Timeout = RPC_CONNECT_TIMEOUT;
  client->SetGreeting(std::move(greeting));
  {
    std::lock_guard lock(FClientLock);
    FRpcClient = client;
  }
  bool accepted = false;
  try {
    // The first greeting connects the client (within the call's time-out).
    accepted = client->Greet(RPC_CONNECT_TIMEOUT);
  } catch (...) {
    tolvik::LogException("ConnectRpcClient");
  }
  FInitialized.store(accepted);

  if (accepted) {
    ReplaceKeepAlive(
        tolvik::TTaskPool::Default().Run([this](tolvik::TTask& task) { KeepAliveLoop(task); }));
  } else {
    ReplaceKeepAlive(nullptr);
  }
}

void TChannelsConnectorRpc::ReplaceKeepAlive(tolvik::ITask task) {
  tolvik::ITask previous;
  {
    std::lock_guard lock(FTaskLock);
    previous = std::move(FTask);
    FTask = std::move(task);
  }
  // The previous loop has ended before the new one posts: never two keep-alives at once.
  if (previous) {
    previous->Cancel();
    previous->Wait();
  }
}

void TChannelsConnectorRpc::KeepAliveLoop(tolvik::TTask& task) {
  while (!task.Cancelled()) {
    for (int step = 0; step < RPC_KEEPALIVE_STEPS; ++step) {
      // Cancelled (a newer connection, or the connector goes): end without touching the state,
      // which belongs to whoever cancelled.
      if (!task.Sleep(RPC_KEEPALIVE_STEP)) return;
      if (!Client()) return;
    }
    std::shared_ptr<ostrel::TRpcClient> client = Client();
    if (!client) return;
    // A client deactivated by a "notify" 3 is connected again by the post, which greets the new
    // connection with "connect" before the post goes.
    TRpcFunction keepAlive("keepalive");
    bool posted = false;
    try {
      posted = client->RpcPost(keepAlive);
    } catch (...) {
      tolvik::LogException("KeepAliveLoop");
    }
    if (!posted) break;
  }
  if (!task.Cancelled()) {
    FInitialized.store(false);
    GatewayConnectorLost();
  }
}

void TChannelsConnectorRpc::GatewayConnectorLost() {
  // The gateway connector went away without a word (killed, crashed): the link it reported is
  // gone with it. The managers hear it as a disconnection, told from a pool thread since this is
  // found on threads that may be inside a manager operation.
  // It is then started and connected again at once rather than at the next packet: the
  // channels, unlinked now, send nothing until a relay links them again.
  if (!FActive.exchange(false)) return;
  std::weak_ptr<TChannelsConnector> weak = weak_from_this();
  tolvik::TTaskPool::Default().Run([weak](tolvik::TTask&) {
    if (auto self = std::static_pointer_cast<TChannelsConnectorRpc>(weak.lock())) {
      self->DoConnectionClosed({});
      self->GetActive();
    }
  });
}

bool TChannelsConnectorRpc::GetActive() {
  if (FInitialized.load()) {
    std::shared_ptr<ostrel::TRpcClient> client = Client();
    if (!client || !client->Active() || !client->ServerIsListening()) {
      FInitialized.store(false);
      // A client deactivated by a "notify" 3 while the gateway connector still runs has lost
      // nothing: it is only connected again, with its "connect".
      const bool deactivated = client && !client->Active() && client->ServerRuns();
      if (!deactivated && (!client || !client->ServerIsListening())) GatewayConnectorLost();
    }
  }
  if (!FInitialized.load()) Start();
  return FActive.load();
}

std::int32_t TChannelsConnectorRpc::Write(VC_HANDLE mgr, const void* buffer, std::int32_t bufLen) {
  try {
    std::shared_ptr<ostrel::TRpcClient> client = Client();
    if (!client || bufLen < 0 || (buffer == nullptr && bufLen > 0)) return -1;
    TRpcFunction call("write");
    call.AddParam("mgr", TRpcVariant(static_cast<std::uint32_t>(mgr)));
    call.AddBinaryParamRef("buffer", buffer, static_cast<std::size_t>(bufLen));
    call.AddParam("buflen", TRpcVariant(bufLen));
    // So that a gateway connector that has no room for the packet answers before the call times
    // out (older ones ignore it).
    call.AddParam("timeout", TRpcVariant(RPC_WRITE_TIMEOUT));
    if (!client->RpcCall(call, RPC_WRITE_TIMEOUT)) return -1;
    // The gateway connector answers "rc" 0 when it took the packet, and another value when it
    // refused it (it could not read it, or its queue to the gateway stayed full): the packet did
    // not go, and the application must learn it. An answer without "rc" comes from an older
    // gateway connector that refused nothing.
    const ostrel::TRpcParam* rc = call.GetResult("rc");
    if (rc == nullptr) return 0;
    const std::int32_t code = rc->AsInteger();
    if (code == 0) return 0;
    tolvik::LogWarning(
        tolvik::Format("write of %d bytes refused by the gateway connector (rc %d)", bufLen, code));
    // "rc" 2: no room in time. The application may write the same packet again.
    return code == 2 ? VC_RESULT_BUSY : -1;
  } catch (...) {
    // A malformed reply or a lock that timed out is a call that failed.
    tolvik::LogException("TChannelsConnectorRpc.Write");
    return -1;
  }
}

void TChannelsConnectorRpc::rpcRead(TRpcFunction& AFunc) {
  auto scope = tolvik::LogScope(this, "rpcRead");
  try {
    const auto mgr = static_cast<VC_HANDLE>(Param(AFunc, "mgr").Value().AsInt64());
    ostrel::TMemoryStream* bytes = Param(AFunc, "buffer").AsStream();
    if (bytes == nullptr) throw tolvik::Exception("Parameter buffer is not a byte block");
    const std::int32_t buflen = Param(AFunc, "buflen").AsInteger();
    const std::string name = Param(AFunc, "name").AsString();
    const std::string src = Param(AFunc, "src").AsString();
    const auto count = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::max(buflen, 0), static_cast<std::int64_t>(bytes->Size())));
    DoDataAvailable(src, name, mgr, bytes->Memory(), count);
  } catch (...) {
    tolvik::LogException("rpcRead");
  }
  AFunc.AddResult("rc", ResultZero());
}

void TChannelsConnectorRpc::rpcNotify(TRpcFunction& AFunc) {
  auto scope = tolvik::LogScope(this, "rpcNotify");
  try {
    const std::int32_t event = Param(AFunc, "event").AsInteger();
    const ostrel::TRpcParam* data = AFunc.GetParams("data");
    const std::string connId = data ? data->AsString() : std::string();
    if (event == VC_EVENT_CONNECTED) {
      FActive.store(true);
      DoConnectionOpen(connId);
    } else if (event == VC_EVENT_DISCONNECTED) {
      FActive.store(false);
      if (std::shared_ptr<ostrel::TRpcClient> client = Client()) client->SetActive(false);
      DoConnectionClosed(connId);
    }
  } catch (...) {
    tolvik::LogException("rpcNotify");
  }
  AFunc.AddResult("rc", ResultZero());
}

} // namespace pylox
