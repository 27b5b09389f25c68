// Named function calls between processes over the shared-memory transport. A TRpcServer owns a
// control mapping under a well-known name and a table of functions; a TRpcClient connects to it
// by name, is given a private pair of mappings (a channel), sends serialised calls through one
// and reads the replies, matched by packet number, from the other.
#pragma once

#include "ipc/ipc.h"
#include "ipc/memory_stream.h"
#include "ipc/rpc_values.h"
#include "runtime/classes.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {

constexpr int RPC_DEFAULT_TIMEOUT = 15000;
constexpr int RPC_CHANNEL_READY_TIMEOUT = 10000;
constexpr int RPC_OPEN_REPLY_TIMEOUT = 1000;
constexpr int RPC_MUTEX_TURN = 2000;

// Commands of the control messages.
constexpr int RPC_CMD_OPEN = 1;
constexpr int RPC_CMD_CLOSE = 2;

// One named parameter or result: a variant value or a byte block.
class TRpcParam {
public:
  TRpcParam() = default;
  TRpcParam(std::string AName, TRpcVariant AValue)
      : Name(std::move(AName)), FValue(std::move(AValue)) {}

  const TRpcVariant& Value() const { return FValue; }
  void SetValue(TRpcVariant value) { FValue = std::move(value); }
  bool AsBoolean() const { return FValue.AsBoolean(); }
  std::int32_t AsInteger() const { return FValue.AsInteger(); }
  std::string AsString() const { return FValue.AsString(); }
  // The bytes of the block, or the value as an 8-bit string.
  std::string AsRawByteString() const;
  // The byte block, or null.
  TMemoryStream* AsStream() const { return Stream.get(); }

  std::string Name;
  std::unique_ptr<TMemoryStream> Stream;
  // A byte block the caller keeps (see AddBinaryParamRef): sent as a byte block, never copied.
  const void* RefData = nullptr;
  std::size_t RefSize = 0;

private:
  TRpcVariant FValue;
};

// One call: a name, named parameters and named results.
class TRpcFunction {
public:
  explicit TRpcFunction(std::string AName = {}) : FName(std::move(AName)) {}

  const std::string& Name() const { return FName; }
  void SetName(std::string name) { FName = std::move(name); }

  TRpcParam& AddParam(const std::string& AName, const TRpcVariant& AValue);
  TRpcParam& AddResult(const std::string& AName, const TRpcVariant& AValue);
  TRpcParam& AddBinaryParam(const std::string& AName, const std::string& AValue);
  TRpcParam& AddBinaryParam(const std::string& AName, const void* AValue, std::size_t ALen);
  // A byte block that stays the caller's and must outlive the call: large blocks are written
  // into the request straight from it.
  TRpcParam& AddBinaryParamRef(const std::string& AName, const void* AValue, std::size_t ALen);

  // The first entry of that name, compared without regard to case; null if none.
  TRpcParam* GetParams(std::string_view name) const;
  TRpcParam* GetResult(std::string_view name) const;
  int ParamCount() const { return static_cast<int>(FParams.size()); }
  int ResultCount() const { return static_cast<int>(FResult.size()); }
  const std::vector<std::unique_ptr<TRpcParam>>& Params() const { return FParams; }
  const std::vector<std::unique_ptr<TRpcParam>>& Results() const { return FResult; }
  void ClearParams() { FParams.clear(); }

  // On the server: the id of the client connection the call came through, so that a handler
  // can tell its callers apart ("" on the calling side).
  const std::string& CallerId() const { return FCallerId; }
  void SetCallerId(std::string value) { FCallerId = std::move(value); }
  // On the server: the caller's connection has been closed or its process has gone while the
  // call runs; nobody waits for the reply any more. A handler that waits for something may stop.
  bool CallerGone() const { return FCallerGone != nullptr && FCallerGone->load(); }
  void SetCallerGoneFlag(const std::atomic<bool>* flag) { FCallerGone = flag; }

  void SaveToStream(TMemoryStream& Stream) const;
  // Replaces the name and both lists; raises ERpcReadError on a message it does not accept.
  void LoadFromStream(TMemoryStream& Stream);

private:
  std::string FName;
  std::vector<std::unique_ptr<TRpcParam>> FParams;
  std::vector<std::unique_ptr<TRpcParam>> FResult;
  std::string FCallerId;
  const std::atomic<bool>* FCallerGone = nullptr;
};

// A registered function's handler. It runs on a server thread (or the main thread when the
// server synchronises), possibly for several clients at once.
using TRpcEvent = std::function<void(TRpcFunction& AFunc)>;

struct TFunction {
  std::string FId;
  TRpcEvent FCallback;
};

class TRpcServer;
class TDeadline;

// The registered functions and how calls are run. Shared by the server and every call in
// progress, so that a call still running after its server stopped waiting for it (see
// TRpcServer::HandlerWaitBound) and went still finds them.
struct TRpcFunctionTable {
  TRpcFunctionTable();
  TRpcEvent Find(const std::string& name);

  tolvik::TMyCriticalSection Lock;
  std::vector<std::unique_ptr<TFunction>> List;
  std::atomic<bool> SynchronizeEvents{false};
};

// The server's end of one client's connection.
class TRpcServerChannel {
public:
  // AClientBlockCount: the block count of the client's reply reader (from its open request).
  TRpcServerChannel(TRpcServer* ARpcServer, const std::string& AChannelId,
                    std::uint32_t AClientBlockCount);
  ~TRpcServerChannel();
  TRpcServerChannel(const TRpcServerChannel&) = delete;
  TRpcServerChannel& operator=(const TRpcServerChannel&) = delete;

  bool TimedOut() const;
  // The client's reply reader is gone or the reply writer was terminated.
  bool ClientGone() const;
  // The listen marker the client's reply reader holds.
  std::string ClientMarkerName() const;
  // Ends the channel's reading at once; its threads end as soon as a call in progress returns.
  // When its caller has gone (closed its connection or died), the call in progress is told so and
  // its reply is not written.
  void Terminate(bool callerGone);

private:
  friend class TRpcServer;
  // What a call in progress uses. Shared by the channel and its request reader's handler: a
  // call that outlasts the channel's closing (which waits for it only HandlerWaitBound) finds all
  // of it still there, its reply is dropped, and it goes when the call returns.
  struct TCallState {
    std::string ChannelId;
    std::shared_ptr<TRpcFunctionTable> Functions;
    std::shared_ptr<TIPCClient> Reply; // writes the reply mapping
    TMemoryStream Stream;
    std::atomic<double> LastUsed{0};
    // The caller has gone (see TRpcFunction::CallerGone).
    std::atomic<bool> Gone{false};
    // The channel has been freed: nobody is there to answer for.
    std::atomic<bool> Closed{false};
  };
  static void OnPacketAvailable(TCallState& AState, const IPacketDataPtr& APacket);
  static void DispatchCall(TCallState& AState);

  std::shared_ptr<TCallState> FState;
  std::unique_ptr<TIPCServer> FIPCServer; // reads the request mapping
  std::atomic<int> FInactivityTimeout{0};
};
using IRpcServerChannel = std::shared_ptr<TRpcServerChannel>;

class TRpcServer {
public:
  TRpcServer(const std::string& AChannel, bool AUseGlobal, bool AActivate);
  ~TRpcServer();
  TRpcServer(const TRpcServer&) = delete;
  TRpcServer& operator=(const TRpcServer&) = delete;

  void RegisterFunction(const std::string& AId, TRpcEvent Callback);
  void UnregisterFunction(const std::string& AId);

  bool Active() const;
  void SetActive(bool value);
  std::string GetID() const;
  void Terminate();
  bool SynchronizeEvents() const { return FFunctions->SynchronizeEvents.load(); }
  void SetSynchronizeEvents(bool value) { FFunctions->SynchronizeEvents.store(value); }
  int ThreadPoolSize() const { return FIPCServer->ThreadPoolSize(); }
  void SetThreadPoolSize(int value) { FIPCServer->SetThreadPoolSize(value); }
  std::uint32_t BlockCount() const { return FBlockCount; }
  void SetBlockCount(std::uint32_t value) { FBlockCount = value; }
  int ChannelCount();
  // The ids of the connected clients' channels (diagnostics and tests).
  std::vector<std::string> ChannelIds();
  // Clients that may be connected at once (0: no bound). A client beyond it is refused at once:
  // its connection attempt ends without a channel.
  int MaxChannels() const { return FMaxChannels.load(); }
  void SetMaxChannels(int value) { FMaxChannels.store(value); }
  // Requests of one client that may wait for its handler (0: as many as the client asks for in
  // its open request). Beyond them the channel takes no more from its mapping, so that the
  // client's writes wait instead of the server's memory growing.
  int MaxClientQueueSize() const { return FMaxClientQueueSize.load(); }
  void SetMaxClientQueueSize(int value) { FMaxClientQueueSize.store(value); }
  // How long a channel (and the control server) that closes waits for a call still running
  // before it goes on without it (IPC_DEFAULT_HANDLER_WAIT); applies to channels made after.
  int HandlerWaitBound() const { return FHandlerWaitBound.load(); }
  void SetHandlerWaitBound(int ms);

private:
  friend class TRpcServerChannel;
  void OnControlPacket(TIPCBase* Sender, const IPacketDataPtr& APacket);
  void GarbageChannels(TIPCBase* Sender);
  void ClearChannels();
  // Channels whose client has closed its connection or gone are terminated at once and freed on
  // a thread of their own, so that the control server never waits for a call still running on
  // one of them.
  void Retire(std::vector<IRpcServerChannel> channels);
  void Reap();
  void WaitForRetired();

  std::shared_ptr<TRpcFunctionTable> FFunctions;
  std::unique_ptr<TIPCServer> FIPCServer;
  tolvik::TMyCriticalSection FChannelsLock;
  std::map<std::string, IRpcServerChannel> FChannels;
  std::uint32_t FBlockCount = 4;
  std::atomic<bool> FDestroying{false};
  std::atomic<int> FMaxChannels{0};
  std::chrono::steady_clock::time_point FLastGarbage{}; // on the control server's read thread
  std::atomic<int> FMaxClientQueueSize{0};
  std::atomic<int> FHandlerWaitBound{IPC_DEFAULT_HANDLER_WAIT};
  std::mutex FRetiredLock;
  std::deque<IRpcServerChannel> FRetired;
  std::thread FReaper;
  bool FReaping = false;
};

class TRpcClient {
public:
  TRpcClient(const std::string& AChannel, bool ATryGlobal);
  ~TRpcClient();
  TRpcClient(const TRpcClient&) = delete;
  TRpcClient& operator=(const TRpcClient&) = delete;

  bool Active() const { return FActive.load(); }
  void SetActive(bool value);
  // The request writer exists and the server's end of the channel is alive.
  bool ServerIsListening();
  // A server of this client's server name is alive, connected or not.
  bool ServerRuns() const;
  bool Timedout() const;
  double LastUsed() const { return FLastUsed.load(); }
  const std::string& Channel() const { return FChannel; }
  // The channel id of the current connection ("" when inactive).
  std::string ChannelId();

  // A call with a reply; ATimeout 0 is a post (no reply is awaited and none is sent).
  bool RpcCall(TRpcFunction& AFunc, int ATimeout = RPC_DEFAULT_TIMEOUT);
  bool RpcPost(TRpcFunction& AFunc) { return RpcCall(AFunc, 0); }

  // The call this client makes first on every connection, before anything else goes on it, so
  // that the server learns whom a connection belongs to however it came to be: the first call,
  // or a call or post that connects again after a deactivation or a lost server end. Make builds
  // the call; Accepted judges its reply. A connection whose greeting was not answered or not
  // accepted carries nothing (the call or post that needed it fails), and the next call greets
  // it again. Timeout bounds the reply, never beyond the time-out of the call that needed it.
  // Set before the client is first used.
  struct TGreeting {
    std::function<TRpcFunction()> Make;
    std::function<bool(const TRpcFunction& reply)> Accepted;
    int Timeout = RPC_DEFAULT_TIMEOUT;
  };
  void SetGreeting(TGreeting greeting) { FGreeting = std::move(greeting); }
  // Connects when not connected and greets the connection unless that was done; true when the
  // connection's greeting has been accepted.
  bool Greet(int ATimeout);

  std::uint32_t BlockCount() const { return FBlockCount; }
  void SetBlockCount(std::uint32_t value) { FBlockCount = value; }
  int QueueSize() const { return FQueueSize; }
  void SetQueueSize(int value) { FQueueSize = value; }
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int value) { FWriteTimeout = value; }
  int InactivityTimeout() const { return FInactivityTimeout; }
  void SetInactivityTimeout(int value) { FInactivityTimeout = value; }

private:
  // A call (AFunc null: only the greeting) with the whole of RpcCall around it.
  bool Call(TRpcFunction* AFunc, int ATimeout);
  // One request and, unless ATimeout is 0, its reply, on the connection given (FMutex held).
  bool Exchange(TRpcFunction& AFunc, int ATimeout, const TDeadline& deadline, TIPCClient& writer,
                TIPCServer& reader);
  void Activate(const TDeadline& deadline);
  void Deactivate();
  std::unique_ptr<TIPCClient> NewControlWriter();

  std::recursive_mutex FStateLock;        // guards activation and the two endpoints
  std::shared_ptr<TIPCClient> FIPCClient; // writes requests
  std::shared_ptr<TIPCServer> FIPCServer; // reads replies
  std::string FChannel;
  bool FTryGlobal;
  std::atomic<bool> FActive{false};
  std::uint64_t FConnection = 0; // counts connections made; guarded by FStateLock
  std::uint32_t FBlockCount = 4;
  std::timed_mutex FMutex; // one call at a time
  TGreeting FGreeting;
  std::uint64_t FGreetedConnection = 0; // guarded by FMutex
  TMemoryStream FRequest;  // guarded by FMutex: kept between calls
  std::atomic<double> FLastUsed;
  int FInactivityTimeout = 0;
  int FQueueSize = 1000;
  int FWriteTimeout = 5000;
};

} // namespace ostrel
