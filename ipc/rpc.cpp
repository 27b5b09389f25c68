#include "ipc/rpc.h"

#include "platform/alive_marker.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/named_event.h"
#include "runtime/dispatcher.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

namespace ostrel {

using tolvik::Format;

#define RPC_TRACE(...)                                                                             \
  do {                                                                                             \
    if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS)) tolvik::LogMessageFmt(__VA_ARGS__);      \
  } while (0)

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
constexpr double MS_PER_DAY = 86400000.0;
constexpr std::uint32_t CONTROL_BLOCK_COUNT = 1;
constexpr int CONTROL_FORMAT_OPEN = 2;
constexpr int CONTROL_FORMAT_CLOSE = 1;
constexpr int DEFAULT_SERVER_QUEUE_SIZE = 50;
constexpr std::size_t RPC_KEPT_REQUEST = 1 << 20;
constexpr std::chrono::milliseconds RPC_GARBAGE_INTERVAL{250};

// A method scope that exists only while step traces are on.
class TTraceScope {
public:
  template <typename T> TTraceScope(const T* sender, const char* method, std::uint32_t bits) {
    if (tolvik::TraceEnabled(bits))
      FScope = std::make_unique<tolvik::TLogger>(sender, tolvik::DynamicType(sender), method, 0);
  }

private:
  std::unique_ptr<tolvik::TLogger> FScope;
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whole seconds between an OLE date and now.
long long WholeSecondsSince(double oleDate) {
  return static_cast<long long>(std::floor((platform::NowOleDate() - oleDate) * SECONDS_PER_DAY));
}

thread_local bool tInRpcCall = false;

// Tells a connecting client that the server has handled its open request.
void SignalChannelReady(const std::string& id, const std::string& serverName) {
  std::string eventName = "ce_" + id;
  if (StartsWith(serverName, "Global\\")) eventName = "Global\\" + eventName;
  RPC_TRACE("%s", ("CreateEvent: " + eventName).c_str());
  platform::TNamedEvent ready;
  if (ready.Create(eventName, false, false)) {
    ready.Set();
    ready.Close(true);
  }
}

} // namespace

// A point in time that several waits of one operation share.
class TDeadline {
public:
  static TDeadline After(int ms) {
    return TDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0)));
  }
  bool Passed() const { return std::chrono::steady_clock::now() >= FAt; }
  // The time left in milliseconds, at most `bound`, at least 1 (a wait of 0 would mean "the
  // default time-out" to the transport).
  int Cap(int bound) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          FAt - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::clamp<long long>(left, 1, std::max(bound, 1)));
  }

private:
  explicit TDeadline(std::chrono::steady_clock::time_point at) : FAt(at) {}
  std::chrono::steady_clock::time_point FAt;
};

namespace {

void WriteParamValue(TRpcWriter& writer, const TRpcParam& param) {
  if (param.Stream) {
    writer.WriteInteger(varUnknown);
    writer.WriteInteger(static_cast<std::int64_t>(param.Stream->Size()));
    writer.WriteRaw(param.Stream->Memory(), param.Stream->Size());
  } else if (param.RefData != nullptr || param.RefSize > 0) {
    writer.WriteInteger(varUnknown);
    writer.WriteInteger(static_cast<std::int64_t>(param.RefSize));
    writer.WriteRaw(param.RefData, param.RefSize);
  } else {
    writer.WriteVariant(param.Value());
  }
}

std::unique_ptr<TRpcParam> ReadParam(TRpcReader& reader) {
  auto param = std::make_unique<TRpcParam>();
  param->Name = reader.ReadString();
  const std::int32_t typeWord = reader.ReadInteger();
  if ((typeWord & varTypeMask) == varUnknown) {
    const std::int32_t count = reader.ReadInteger();
    if (count < 0) throw ERpcReadError("Invalid stream size");
    // A count the message cannot hold is refused before anything is allocated for it.
    if (static_cast<std::size_t>(count) > reader.Remaining())
      throw ERpcReadError("Stream read error");
    param->Stream = std::make_unique<TMemoryStream>();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    reader.ReadRaw(bytes.data(), bytes.size());
    param->Stream->Write(bytes.data(), bytes.size());
    param->Stream->SetPosition(0);
  } else {
    param->SetValue(reader.ReadVariant(static_cast<std::uint16_t>(typeWord)));
  }
  return param;
}

} // namespace

// --- TRpcParam / TRpcFunction ----------------------------------------------------------------

std::string TRpcParam::AsRawByteString() const {
  if (Stream) return std::string(reinterpret_cast<const char*>(Stream->Memory()), Stream->Size());
  if (RefData != nullptr) return std::string(static_cast<const char*>(RefData), RefSize);
  return FValue.AsString();
}

TRpcParam& TRpcFunction::AddParam(const std::string& AName, const TRpcVariant& AValue) {
  FParams.push_back(std::make_unique<TRpcParam>(AName, AValue));
  return *FParams.back();
}

TRpcParam& TRpcFunction::AddResult(const std::string& AName, const TRpcVariant& AValue) {
  FResult.push_back(std::make_unique<TRpcParam>(AName, AValue));
  return *FResult.back();
}

TRpcParam& TRpcFunction::AddBinaryParam(const std::string& AName, const std::string& AValue) {
  return AddBinaryParam(AName, AValue.data(), AValue.size());
}

TRpcParam& TRpcFunction::AddBinaryParam(const std::string& AName, const void* AValue,
                                        std::size_t ALen) {
  auto param = std::make_unique<TRpcParam>();
  param->Name = AName;
  param->Stream = std::make_unique<TMemoryStream>();
  param->Stream->Write(AValue, ALen);
  param->Stream->SetPosition(0);
  FParams.push_back(std::move(param));
  return *FParams.back();
}

TRpcParam& TRpcFunction::AddBinaryParamRef(const std::string& AName, const void* AValue,
                                           std::size_t ALen) {
  auto param = std::make_unique<TRpcParam>();
  param->Name = AName;
  param->RefData = AValue;
  param->RefSize = ALen;
  FParams.push_back(std::move(param));
  return *FParams.back();
}

TRpcParam* TRpcFunction::GetParams(std::string_view name) const {
  for (const auto& p : FParams)
    if (SameText(p->Name, name)) return p.get();
  return nullptr;
}

TRpcParam* TRpcFunction::GetResult(std::string_view name) const {
  for (const auto& p : FResult)
    if (SameText(p->Name, name)) return p.get();
  return nullptr;
}

void TRpcFunction::SaveToStream(TMemoryStream& Stream) const {
  TRpcWriter writer(Stream);
  writer.WriteString(FName);
  writer.WriteInteger(static_cast<std::int64_t>(FParams.size()));
  for (const auto& p : FParams) {
    writer.WriteString(p->Name);
    WriteParamValue(writer, *p);
  }
  writer.WriteInteger(static_cast<std::int64_t>(FResult.size()));
  for (const auto& p : FResult) {
    writer.WriteString(p->Name);
    WriteParamValue(writer, *p);
  }
}

void TRpcFunction::LoadFromStream(TMemoryStream& Stream) {
  TRpcReader reader(Stream);
  std::string name = reader.ReadString();
  std::vector<std::unique_ptr<TRpcParam>> params, results;
  const std::int32_t paramCount = reader.ReadInteger();
  for (std::int32_t i = 0; i < paramCount; ++i)
    params.push_back(ReadParam(reader));
  const std::int32_t resultCount = reader.ReadInteger();
  for (std::int32_t i = 0; i < resultCount; ++i)
    results.push_back(ReadParam(reader));
  FName = std::move(name);
  FParams = std::move(params);
  FResult = std::move(results);
}

// --- TRpcServerChannel -----------------------------------------------------------------------

TRpcServerChannel::TRpcServerChannel(TRpcServer* ARpcServer, const std::string& AChannelId,
                                     std::uint32_t AClientBlockCount)
    : FState(std::make_shared<TCallState>()) {
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_STEPS | tolvik::LOG_TYPE_IPC_LIFETIME))
    tolvik::LogMessageFmt("TRpcServerChannel.Create(ChannelId:%s)", AChannelId.c_str());
  FState->ChannelId = AChannelId;
  FState->Functions = ARpcServer->FFunctions;
  FState->LastUsed.store(platform::NowOleDate());
  // Both mappings of the channel are made here, in the server's process.
  FState->Reply = std::make_shared<TIPCClient>(AChannelId, false, AClientBlockCount);
  FState->Reply->SetCreateServer(true);
  FState->Reply->SetActive(true);
  if (FState->Reply->Active()) {
    FIPCServer = std::make_unique<TIPCServer>(AChannelId + "S", false, ARpcServer->FBlockCount);
    // The handler holds the call state, not the channel.
    FIPCServer->SetOnPacketAvailable(
        [state = FState](TIPCBase*, const IPacketDataPtr& packet) {
          OnPacketAvailable(*state, packet);
        });
    FIPCServer->SetHandlerWaitBound(ARpcServer->HandlerWaitBound());
    FIPCServer->SetAutoRead(true);
    FIPCServer->SetActive(true);
  } else {
    tolvik::LogError(Format("Error activating IPCClient Channel:%s", AChannelId.c_str()));
  }
}

TRpcServerChannel::~TRpcServerChannel() {
  try {
    // The request reader first: its read thread and worker stop before what they use goes. It
    // waits for a call in progress only so long; one still running then is told that nobody
    // waits for it any more, and its reply, if it still comes, goes nowhere.
    FIPCServer.reset();
    FState->Closed.store(true);
    FState->Gone.store(true);
    if (FState->Reply) FState->Reply->Terminate();
    FState.reset();
  } catch (...) {
    tolvik::LogException("TRpcServerChannel.Destroy");
  }
}

bool TRpcServerChannel::TimedOut() const {
  const int timeout = FInactivityTimeout.load();
  return timeout > 0 && WholeSecondsSince(FState->LastUsed.load()) > timeout;
}

bool TRpcServerChannel::ClientGone() const {
  const std::shared_ptr<TIPCClient>& reply = FState->Reply;
  if (!reply || reply->Terminated()) return true;
  // A request reader that stopped (its mapping was cut short under it) serves no more calls.
  if (FIPCServer && FIPCServer->Terminated()) return true;
  // The reply writer made the mapping itself, so asking it whether its server listens would
  // always say yes; the client's reply reader holds the listen marker of the channel id, and
  // its absence means the client has gone, however it went.
  return !platform::TAliveMarker::Exists(ClientMarkerName());
}

std::string TRpcServerChannel::ClientMarkerName() const {
  return FState->Reply ? ListenMarkerName(FState->Reply->FullName()) : std::string();
}

void TRpcServerChannel::Terminate(bool callerGone) {
  if (FIPCServer) FIPCServer->Terminate();
  if (!callerGone) return;
  FState->Gone.store(true);
  if (FState->Reply) FState->Reply->Terminate();
}

void TRpcServerChannel::OnPacketAvailable(TCallState& AState, const IPacketDataPtr& APacket) {
  TTraceScope scope(&AState, "OnPacketAvailable", tolvik::LOG_TYPE_IPC_STEPS);
  AState.LastUsed.store(platform::NowOleDate());
  AState.Stream.Clear();
  TMemoryStream& payload = APacket->Stream();
  AState.Stream.Write(payload.Memory(), payload.Size());

  if (AState.Functions->SynchronizeEvents.load()) {
    std::exception_ptr failure;
    tolvik::RunOnMainThread([&] {
      try {
        DispatchCall(AState);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    DispatchCall(AState);
  }

  // A request whose due time has passed gets no reply: the caller has given up (or posted).
  // The due time comes from the mapping: bounded before it becomes a count of milliseconds.
  const double now = platform::NowOleDate();
  const double left = (SaneDueTime(APacket->DueTime(), now) - now) * MS_PER_DAY;
  const int timeLeft = static_cast<int>(std::clamp(left, -1.0, double{IPC_MAX_DUE_TIMEOUT}));
  if (timeLeft > 0 && !AState.Closed.load())
    AState.Reply->Write(AState.Stream.Memory(), AState.Stream.Size(), timeLeft, APacket.get());
  AState.Stream.Clear();
  AState.LastUsed.store(platform::NowOleDate());
}

void TRpcServerChannel::DispatchCall(TCallState& AState) {
  TTraceScope scope(&AState, "DispatchCall", tolvik::LOG_TYPE_IPC_STEPS);
  TRpcFunction func;
  AState.Stream.SetPosition(0);
  func.LoadFromStream(AState.Stream);
  func.SetCallerId(AState.ChannelId);
  func.SetCallerGoneFlag(&AState.Gone);
  TRpcEvent callback = AState.Functions->Find(func.Name());
  RPC_TRACE("DispatchCall %s", func.Name().c_str());
  if (callback) {
    try {
      callback(func);
    } catch (...) {
      // The reply carries what the handler added before it failed.
    }
  }
  func.ClearParams();
  AState.Stream.Clear();
  func.SaveToStream(AState.Stream);
}

// --- TRpcFunctionTable -----------------------------------------------------------------------

TRpcFunctionTable::TRpcFunctionTable() {
  Lock.SetWaitTimeout(tolvik::DEFAULT_LOCK_TIMEOUT);
}

TRpcEvent TRpcFunctionTable::Find(const std::string& name) {
  // The handler is copied out under the lock and called without it, so handlers may register
  // and unregister functions and calls of several clients never wait for each other here.
  tolvik::TLockGuard guard(Lock, "RPC function list");
  for (const auto& f : List)
    if (SameText(f->FId, name)) return f->FCallback;
  return nullptr;
}

// --- TRpcServer ------------------------------------------------------------------------------

TRpcServer::TRpcServer(const std::string& AChannel, bool AUseGlobal, bool AActivate)
    : FFunctions(std::make_shared<TRpcFunctionTable>()) {
  TTraceScope scope(this, "Create", tolvik::LOG_TYPE_IPC_LIFETIME);
  FChannelsLock.SetWaitTimeout(tolvik::DEFAULT_LOCK_TIMEOUT);
  FIPCServer = std::make_unique<TIPCServer>(AChannel, AUseGlobal, CONTROL_BLOCK_COUNT);
  FIPCServer->SetOnPacketAvailable(
      [this](TIPCBase* sender, const IPacketDataPtr& packet) { OnControlPacket(sender, packet); });
  FIPCServer->SetOnCheckAlive([this](TIPCBase* sender) { GarbageChannels(sender); });
  FIPCServer->SetAutoRead(true);
  if (AActivate) {
    try {
      FIPCServer->SetActive(true);
    } catch (...) {
      tolvik::LogException("TRpcServer.Create IPCServer.Active:");
      throw;
    }
  }
}

TRpcServer::~TRpcServer() {
  TTraceScope scope(this, "Destroy", tolvik::LOG_TYPE_IPC_LIFETIME);
  FDestroying.store(true);
  FIPCServer->SetOnPacketAvailable(nullptr);
  FIPCServer->SetOnCheckAlive(nullptr);
  // A control request being handled right now still uses the control server and may still add
  // a channel: the server is closed (which waits for it) before the channels go.
  try {
    FIPCServer->SetActive(false);
  } catch (...) {
    tolvik::LogException("TRpcServer.Destroy");
  }
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_LIFETIME))
    tolvik::LogMessage("Before freeing channels");
  ClearChannels();
  if (FChannelsLock.Enter()) {
    FChannels.clear();
    FChannelsLock.Leave();
  }
  if (tolvik::TraceEnabled(tolvik::LOG_TYPE_IPC_LIFETIME))
    tolvik::LogMessage("Before freeing IPCServer");
  FIPCServer.reset();
  WaitForRetired();
  // A call still running on a channel that stopped waiting for it keeps the table (and the
  // handler it runs) until it returns.
  if (FFunctions->Lock.Enter()) {
    FFunctions->List.clear();
    FFunctions->Lock.Leave();
  }
}

void TRpcServer::RegisterFunction(const std::string& AId, TRpcEvent Callback) {
  tolvik::TLockGuard guard(FFunctions->Lock, "RPC function list");
  std::vector<std::unique_ptr<TFunction>>& list = FFunctions->List;
  std::erase_if(list, [&](const std::unique_ptr<TFunction>& f) { return SameText(f->FId, AId); });
  list.push_back(std::make_unique<TFunction>(TFunction{AId, std::move(Callback)}));
}

void TRpcServer::UnregisterFunction(const std::string& AId) {
  tolvik::TLockGuard guard(FFunctions->Lock, "RPC function list");
  std::vector<std::unique_ptr<TFunction>>& list = FFunctions->List;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (SameText((*it)->FId, AId)) {
      list.erase(std::next(it).base());
      return;
    }
  }
}

bool TRpcServer::Active() const {
  return FIPCServer->Active();
}

void TRpcServer::SetActive(bool value) {
  FIPCServer->SetActive(value);
  if (!value) ClearChannels();
}

void TRpcServer::SetHandlerWaitBound(int ms) {
  FHandlerWaitBound.store(ms < 0 ? 0 : ms);
  FIPCServer->SetHandlerWaitBound(ms);
}

std::string TRpcServer::GetID() const {
  return FIPCServer->Name();
}

void TRpcServer::Terminate() {
  FIPCServer->Terminate();
}

int TRpcServer::ChannelCount() {
  tolvik::TLockGuard guard(FChannelsLock, "RPC channel dictionary");
  return static_cast<int>(FChannels.size());
}

std::vector<std::string> TRpcServer::ChannelIds() {
  tolvik::TLockGuard guard(FChannelsLock, "RPC channel dictionary");
  std::vector<std::string> ids;
  for (const auto& [id, channel] : FChannels)
    ids.push_back(id);
  return ids;
}

void TRpcServer::OnControlPacket(TIPCBase*, const IPacketDataPtr& APacket) {
  TTraceScope scope(this, "OnPacketAvailable", tolvik::LOG_TYPE_IPC_STEPS);
  TMemoryStream& stream = APacket->Stream();
  stream.SetPosition(0);
  TRpcReader reader(stream);
  const int version = reader.ReadInteger();
  const int command = reader.ReadInteger();
  const std::string id = reader.ReadString();
  if (command == RPC_CMD_OPEN) {
    // Kept with the request: with more than one control worker, requests are handled at once.
    const auto clientBlockCount = static_cast<std::uint32_t>(reader.ReadInteger());
    const int inactivityTimeout = reader.ReadInteger();
    int queueSize = version > 1 ? reader.ReadInteger() : DEFAULT_SERVER_QUEUE_SIZE;
    const int maxQueueSize = FMaxClientQueueSize.load();
    if (maxQueueSize > 0 && (queueSize <= 0 || queueSize > maxQueueSize)) queueSize = maxQueueSize;

    // A client holds the listen marker of its reply reader while it waits for its channel. One
    // that has given up (its time-out passed while requests queued up here, as when many connect
    // at once on a busy machine) gets none: making it would only cost the clients still waiting.
    if (!platform::TAliveMarker::Exists(ListenMarkerName(id))) {
      tolvik::LogMessageFmt("RPC server %s: the client of %s has given up; no channel made",
                            FIPCServer->Name().c_str(), id.c_str());
      return;
    }
    const int maxChannels = FMaxChannels.load();
    if (maxChannels > 0 && ChannelCount() >= maxChannels) {
      tolvik::LogWarning(Format("RPC server %s: %d clients are connected; the connection %s is "
                                "refused",
                                FIPCServer->Name().c_str(), maxChannels, id.c_str()));
      // The client's wait for the channel ends at once: it finds no channel and stays
      // unconnected, instead of waiting out its time-out.
      SignalChannelReady(id, FIPCServer->Name());
      return;
    }
    auto channel = std::make_shared<TRpcServerChannel>(this, id, clientBlockCount);
    if (!channel->FIPCServer) return; // dropped; the client's wait for the ready event ends
    channel->FInactivityTimeout.store(inactivityTimeout);
    channel->FIPCServer->SetQueueSize(queueSize);

    SignalChannelReady(id, FIPCServer->Name());

    TMemoryStream reply;
    TRpcWriter writer(reply);
    writer.WriteInteger(1);
    writer.WriteString(channel->FIPCServer->Name());
    writer.WriteInteger(FBlockCount);
    channel->FState->Reply->Write(reply.Memory(), reply.Size(), -1);
    RPC_TRACE("Write Channel:%s", id.c_str());

    std::vector<IRpcServerChannel> replaced(1);
    {
      tolvik::TLockGuard guard(FChannelsLock, "RPC channel dictionary");
      auto& slot = FChannels[id];
      replaced[0] = std::move(slot);
      slot = std::move(channel);
    }
    Retire(std::move(replaced));
  } else if (command == RPC_CMD_CLOSE) {
    std::vector<IRpcServerChannel> removed(1);
    {
      tolvik::TLockGuard guard(FChannelsLock, "RPC channel dictionary");
      auto it = FChannels.find(id);
      if (it != FChannels.end()) {
        removed[0] = std::move(it->second);
        FChannels.erase(it);
      }
    }
    Retire(std::move(removed));
  }
}

void TRpcServer::GarbageChannels(TIPCBase*) {
  // After every control packet while clients connect in numbers: the look at every channel is
  // made a few times a second at most, so that it does not hold up the reading of their
  // requests.
  const auto now = std::chrono::steady_clock::now();
  if (now - FLastGarbage < RPC_GARBAGE_INTERVAL) return;
  FLastGarbage = now;
  TTraceScope scope(this, "GarbageChannels", tolvik::LOG_TYPE_IPC_STEPS);
  std::vector<IRpcServerChannel> removed;
  std::vector<std::string> deadMarkers;
  try {
    if (!FChannelsLock.TryEnter()) return;
    try {
      for (auto it = FChannels.begin(); it != FChannels.end() && !FDestroying.load();) {
        if (it->second->ClientGone()) {
          tolvik::LogMessageFmt("RPC server %s: the client of %s has gone",
                                FIPCServer->Name().c_str(), it->first.c_str());
          // A killed client could not withdraw the listen marker of its reply reader.
          deadMarkers.push_back(it->second->ClientMarkerName());
          removed.push_back(std::move(it->second));
          it = FChannels.erase(it);
        } else if (it->second->TimedOut()) {
          removed.push_back(std::move(it->second));
          it = FChannels.erase(it);
        } else {
          ++it;
        }
      }
    } catch (...) {
      FChannelsLock.Leave();
      throw;
    }
    FChannelsLock.Leave();
  } catch (...) {
    tolvik::LogException("TRpcServer.GarbageChannels ");
  }
  Retire(std::move(removed));
  for (const std::string& marker : deadMarkers)
    if (!marker.empty()) platform::TAliveMarker::Withdraw(marker);
}

void TRpcServer::ClearChannels() {
  std::unique_ptr<tolvik::TLogger> scope;
  if (tolvik::LoggingEnabled())
    scope = std::make_unique<tolvik::TLogger>(this, tolvik::DynamicType(this), "ClearChannels", 0);
  std::map<std::string, IRpcServerChannel> removed;
  try {
    tolvik::TLockGuard guard(FChannelsLock, "RPC channel dictionary");
    removed.swap(FChannels);
  } catch (...) {
    tolvik::LogException("TRpcServer.ClearChannels");
  }
  // All of them stop at once; each then waits for its own call in progress, if any, which still
  // answers its caller.
  for (auto& [id, channel] : removed)
    channel->Terminate(false);
}

void TRpcServer::Retire(std::vector<IRpcServerChannel> channels) {
  std::erase(channels, nullptr);
  if (channels.empty()) return;
  for (const IRpcServerChannel& channel : channels)
    channel->Terminate(true);
  std::lock_guard guard(FRetiredLock);
  for (IRpcServerChannel& channel : channels)
    FRetired.push_back(std::move(channel));
  if (FReaping) return;
  // A reaper that found nothing more to free has left Reap already: joining it is quick.
  if (FReaper.joinable()) FReaper.join();
  try {
    FReaper = std::thread([this] { Reap(); });
    FReaping = true;
  } catch (...) {
    // No thread to spare: they are freed the next time a reaper runs, or with the server.
    tolvik::LogException("TRpcServer.Retire");
  }
}

void TRpcServer::Reap() {
  for (;;) {
    IRpcServerChannel channel;
    {
      std::lock_guard guard(FRetiredLock);
      if (FRetired.empty()) {
        FReaping = false;
        return;
      }
      channel = std::move(FRetired.front());
      FRetired.pop_front();
    }
    try {
      channel.reset(); // waits for its threads, which have been told to end
    } catch (...) {
      tolvik::LogException("TRpcServer.Reap");
    }
  }
}

void TRpcServer::WaitForRetired() {
  std::thread reaper;
  std::deque<IRpcServerChannel> left;
  {
    std::lock_guard guard(FRetiredLock);
    reaper = std::move(FReaper);
    if (!FReaping) left.swap(FRetired);
  }
  if (reaper.joinable()) reaper.join();
  left.clear();
}

// --- TRpcClient ------------------------------------------------------------------------------

TRpcClient::TRpcClient(const std::string& AChannel, bool ATryGlobal)
    : FChannel(AChannel), FTryGlobal(ATryGlobal), FLastUsed(platform::NowOleDate()) {}

TRpcClient::~TRpcClient() {
  try {
    SetActive(false);
  } catch (...) {
    tolvik::LogException("TRpcClient.Destroy");
  }
}

std::unique_ptr<TIPCClient> TRpcClient::NewControlWriter() {
  auto control = std::make_unique<TIPCClient>(FChannel, FTryGlobal, CONTROL_BLOCK_COUNT);
  control->SetWriteTimeout(FWriteTimeout);
  control->SetActive(true);
  return control;
}

void TRpcClient::SetActive(bool value) {
  std::lock_guard guard(FStateLock);
  if (value == FActive.load()) return;
  if (value)
    Activate(TDeadline::After(FWriteTimeout + RPC_CHANNEL_READY_TIMEOUT + RPC_OPEN_REPLY_TIMEOUT));
  else
    Deactivate();
}

void TRpcClient::Activate(const TDeadline& deadline) {
  RPC_TRACE("SetActive(%s)", "True");
  std::unique_ptr<TIPCClient> control = NewControlWriter();
  if (!control->Active()) return;

  const std::string id = platform::NewGuidString();
  std::string eventName = "ce_" + id;
  if (StartsWith(control->FullName(), "Global\\")) eventName = "Global\\" + eventName;
  platform::TNamedEvent ready;
  if (!ready.Create(eventName, false, false)) return;
  RPC_TRACE("%s", ("CreateEvent: " + eventName).c_str());

  auto reader = std::make_shared<TIPCServer>(id, FTryGlobal, FBlockCount);
  reader->SetCreateServer(false);
  std::shared_ptr<TIPCClient> writer;

  TMemoryStream request;
  TRpcWriter out(request);
  out.WriteInteger(CONTROL_FORMAT_OPEN);
  out.WriteInteger(RPC_CMD_OPEN);
  out.WriteString(id);
  out.WriteInteger(FBlockCount);
  out.WriteInteger(FInactivityTimeout);
  out.WriteInteger(FQueueSize);
  // Each step waits at most its own bound and never past the caller's deadline, so a connection
  // attempt costs about the time-out of the call that needed it.
  const std::uint32_t written =
      control->Write(request.Memory(), request.Size(), deadline.Cap(FWriteTimeout));

  if (written != 0 &&
      ready.Wait(deadline.Cap(RPC_CHANNEL_READY_TIMEOUT)) == platform::TWaitResult::Signalled) {
    try {
      reader->SetActive(true);
      if (reader->Active()) {
        IPacketDataPtr packet = reader->Read(deadline.Cap(RPC_OPEN_REPLY_TIMEOUT));
        if (!packet) {
          tolvik::LogError(
              Format("Timeout reading from IPCServer Channel:%s", reader->Name().c_str()));
          tolvik::Abort();
        }
        TMemoryStream& reply = packet->Stream();
        reply.SetPosition(0);
        TRpcReader in(reply);
        in.ReadInteger();
        const std::string name = in.ReadString();
        const std::int32_t blockCount = in.ReadInteger();
        writer =
            std::make_shared<TIPCClient>(name, FTryGlobal, static_cast<std::uint32_t>(blockCount));
        writer->SetActive(true);
        if (!writer->Active()) {
          tolvik::LogError(Format("Couldn't activate from IPCClient Channel:%s%s",
                                  FTryGlobal ? "Global\\" : "", name.c_str()));
          tolvik::Abort();
        }
        // A reply never comes from a server end that has gone: its wait ends then, not at the
        // call's time-out.
        reader->SetPeerCheck([writer] { return writer->ServerIsListening(); });
        FIPCServer = reader;
        FIPCClient = writer;
        ++FConnection;
        FActive.store(true);
      } else {
        tolvik::LogWarning(
            Format("RPC server %s gave no channel: the connection was refused", FChannel.c_str()));
      }
    } catch (...) {
      tolvik::LogError("RpcClient Activation Error");
      writer.reset();
    }
  }
  // The ready event is private to this connection attempt.
  ready.Close(true);
}

void TRpcClient::Deactivate() {
  FActive.store(false);
  std::shared_ptr<TIPCClient> writer = std::move(FIPCClient);
  std::shared_ptr<TIPCServer> reader = std::move(FIPCServer);
  if (writer && reader && writer->ServerIsListening()) {
    std::unique_ptr<TIPCClient> control = NewControlWriter();
    if (control->Active()) {
      TMemoryStream request;
      TRpcWriter out(request);
      out.WriteInteger(CONTROL_FORMAT_CLOSE);
      out.WriteInteger(RPC_CMD_CLOSE);
      out.WriteString(reader->Name());
      control->Write(request.Memory(), request.Size(), FWriteTimeout);
    }
  }
  // A call still inside one of them keeps it alive until it returns.
  if (reader) reader->Terminate();
}

bool TRpcClient::ServerRuns() const {
  return platform::TAliveMarker::Exists(ListenMarkerName(FChannel));
}

bool TRpcClient::ServerIsListening() {
  std::shared_ptr<TIPCClient> writer;
  {
    std::lock_guard guard(FStateLock);
    writer = FIPCClient;
  }
  return writer && writer->ServerIsListening();
}

std::string TRpcClient::ChannelId() {
  std::lock_guard guard(FStateLock);
  return FIPCServer ? FIPCServer->Name() : std::string();
}

bool TRpcClient::Timedout() const {
  if (FInactivityTimeout <= 0) return false;
  return WholeSecondsSince(FLastUsed.load()) > FInactivityTimeout;
}

bool TRpcClient::RpcCall(TRpcFunction& AFunc, int ATimeout) {
  TTraceScope scope(this, "RpcCall", tolvik::LOG_TYPE_IPC_STEPS);
  RPC_TRACE("Func.Name: %s", AFunc.Name().c_str());
  return Call(&AFunc, ATimeout);
}

bool TRpcClient::Greet(int ATimeout) {
  if (!FGreeting.Make) return false;
  return Call(nullptr, ATimeout > 0 ? ATimeout : FGreeting.Timeout);
}

bool TRpcClient::Call(TRpcFunction* AFunc, int ATimeout) {
  const std::string funcName = AFunc ? AFunc->Name() : std::string("(greeting)");
  if (tInRpcCall) return false;
  // A call with a reply is bounded as a whole by its time-out: connecting, waiting for the
  // calls of other threads, writing and reading the reply. A post is bounded by the write
  // time-out.
  const TDeadline deadline = TDeadline::After(ATimeout > 0 ? ATimeout : FWriteTimeout);
  {
    std::lock_guard guard(FStateLock);
    // An idle connection is renewed; so is one whose server end has gone (the server was
    // closed or died), so that calls work again once a server of this name runs again.
    if (FActive.load() && (Timedout() || !FIPCClient || !FIPCClient->ServerIsListening())) {
      if (!Timedout())
        tolvik::LogMessageFmt("RpcCall %s: the server end of %s has gone; connecting again",
                              funcName.c_str(), FChannel.c_str());
      Deactivate();
    }
    if (!FActive.load()) Activate(deadline);
  }
  if (!FActive.load()) return false;

  tInRpcCall = true;
  FLastUsed.store(platform::NowOleDate());
  bool locked = false;
  struct TCallEnd {
    TRpcClient& Client;
    bool& Locked;
    ~TCallEnd() {
      if (Locked) Client.FMutex.unlock();
      Client.FLastUsed.store(platform::NowOleDate());
      tInRpcCall = false;
    }
  } callEnd{*this, locked};

  // Calls of other threads go first; wait in turns so that a deactivation is noticed.
  for (;;) {
    locked = FMutex.try_lock_for(std::chrono::milliseconds(deadline.Cap(RPC_MUTEX_TURN)));
    if (!FActive.load()) return false;
    if (locked) break;
    if (deadline.Passed()) return false;
  }

  std::shared_ptr<TIPCClient> writer;
  std::shared_ptr<TIPCServer> reader;
  std::uint64_t connection = 0;
  {
    std::lock_guard guard(FStateLock);
    writer = FIPCClient;
    reader = FIPCServer;
    connection = FConnection;
  }
  if (!writer || !reader || !writer->ServerIsListening()) return false;

  // A connection made anew is greeted before it carries anything, whichever call made it.
  // Calls take turns on FMutex, so no other call can slip in before the greeting.
  if (FGreeting.Make && FGreetedConnection != connection) {
    bool accepted = false;
    try {
      TRpcFunction greeting = FGreeting.Make();
      const int timeout = deadline.Cap(FGreeting.Timeout);
      accepted = Exchange(greeting, timeout, TDeadline::After(timeout), *writer, *reader) &&
                 (!FGreeting.Accepted || FGreeting.Accepted(greeting));
    } catch (...) {
      tolvik::LogException("TRpcClient greeting");
      accepted = false;
    }
    if (!accepted) {
      tolvik::LogWarning(Format("RpcCall %s: %s did not accept the connection's greeting",
                                funcName.c_str(), FChannel.c_str()));
      return false;
    }
    FGreetedConnection = connection;
  }
  if (AFunc == nullptr) return true;
  return Exchange(*AFunc, ATimeout, deadline, *writer, *reader);
}

bool TRpcClient::Exchange(TRpcFunction& AFunc, int ATimeout, const TDeadline& deadline,
                          TIPCClient& writer, TIPCServer& reader) {
  // The request is serialised into a stream kept between calls (calls are one at a time): a
  // large call then costs no allocation.
  TMemoryStream& request = FRequest;
  request.Clear();
  struct TTrim {
    TMemoryStream& Stream;
    // A rare very large call does not pin its size for the life of the client.
    ~TTrim() {
      if (Stream.Capacity() > RPC_KEPT_REQUEST) Stream = TMemoryStream();
    }
  } trim{request};
  AFunc.SaveToStream(request);
  writer.SetWriteTimeout(FWriteTimeout);
  // The request's due time is the caller's deadline: the server does not answer a caller that
  // has given up.
  const int dueTimeout = ATimeout > 0 ? deadline.Cap(ATimeout) : 0;
  const std::uint32_t number = writer.Write(request.Memory(), request.Size(), dueTimeout);
  if (number == 0) return false; // not sent: no reply can come

  if (reader.Terminated()) {
    tolvik::LogWarning("IPC Server was terminated!");
    return false;
  }
  if (ATimeout == 0) return true;

  IPacketDataPtr packet = reader.Read(deadline.Cap(ATimeout));
  // Late replies to earlier calls carry other numbers and are dropped.
  while (packet && packet->PacketNumber() != number) {
    if (deadline.Passed()) {
      packet = nullptr;
      break;
    }
    packet = reader.Read(deadline.Cap(ATimeout));
  }
  if (!packet) {
    if (!writer.ServerIsListening())
      tolvik::LogWarning(Format("RpcCall %s: the server end of %s has gone", AFunc.Name().c_str(),
                                FChannel.c_str()));
    return false;
  }
  TMemoryStream& reply = packet->Stream();
  reply.SetPosition(0);
  AFunc.LoadFromStream(reply);
  return true;
}

} // namespace ostrel
