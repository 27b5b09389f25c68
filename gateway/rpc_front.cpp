/*
 * Takes calls from applications on the RPC server's threads and turns them into events for the
 * owner, with a byte count holding fast writers back. A "connect" ties the caller id of its
 * connection to a client, and each later "write" looks that client up to choose between the Packet
 * and StrayPacket events. Before a packet is handed on, its size is reserved in the shared
 * backlog, which may block that handler thread for a bounded time. The caller map and the backlog
 * each have their own lock, since handlers and the owner use them from different threads.
 */
#include "gateway/rpc_front.h"

#include "platform/open_files.h"
#include "runtime/log.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace gateway {

namespace {

// How often a "write" waiting for room asks whether its caller is still there.
constexpr std::chrono::milliseconds GIVE_UP_CHECK_INTERVAL{200};

// A missing parameter reads as an empty string, so callers cannot tell it from one sent empty.
std::string StringParam(ostrel::TRpcFunction& func, const char* name) {
  ostrel::TRpcParam* param = func.GetParams(name);
  return param != nullptr ? param->AsString() : std::string();
}

} // namespace

std::string GatewayServerName(const std::string& sessionId) {
  return "Pylox_RPCServer_" + sessionId;
}

// With 1024 files the bound is (1024 - 64) / 8 = 120. With 64 or fewer no room is left, and the
// clamp still gives 1; the test before the subtraction keeps the unsigned value from wrapping.
int ClientConnectionBound(std::size_t openFileLimit) {
  if (openFileLimit == 0) return MAX_CLIENT_CONNECTIONS;
  const std::size_t room = openFileLimit > FILES_RESERVED ? openFileLimit - FILES_RESERVED : 0;
  return static_cast<int>(std::clamp<std::size_t>(room / FILES_PER_CLIENT_CONNECTION, 1,
                                                  MAX_CLIENT_CONNECTIONS));
}

// A caller's 10000 ms gives a wait of 8000, and 20000 would give 16000 but is cut to 12000. The
// product is taken in long long because four times a large int would overflow.
int WriteRoomWait(int callerTimeoutMs) {
  if (callerTimeoutMs <= 0) return WRITE_ROOM_WAIT;
  return std::min(WRITE_ROOM_WAIT, static_cast<int>(callerTimeoutMs * 4LL / 5));
}

// --- TBacklog --------------------------------------------------------------------------------

void TBacklog::Add(std::size_t bytes) {
  std::lock_guard guard(FLock);
  // Counted without a look at the limit, so the total may pass it; only Reserve makes a caller
  // wait.
  FBytes += bytes;
}

void TBacklog::Remove(std::size_t bytes) {
  {
    std::lock_guard guard(FLock);
    // Never below zero: bytes given back after a Clear would otherwise wrap the unsigned count,
    // and every later Reserve would find no room.
    FBytes -= std::min(bytes, FBytes);
  }
  // All waiters are woken, not one: they want different sizes, and the one picked might still not
  // fit while another would.
  FRoom.notify_all();
}

void TBacklog::Clear() {
  {
    std::lock_guard guard(FLock);
    FBytes = 0;
  }
  FRoom.notify_all();
}

std::size_t TBacklog::Bytes() const {
  std::lock_guard guard(FLock);
  return FBytes;
}

// With a limit of 100 and 60 counted, 40 more fit at once and 41 wait; 500 go in only when the
// count is 0. Room is tested before the clock, so even a time-out of 0 succeeds when there is
// room. giveUp runs with FLock held, so it must not call back into this backlog.
bool TBacklog::Reserve(std::size_t bytes, int timeoutMs, const std::function<bool()>& giveUp) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(FLock);
  // Checked and counted under one lock: writers waiting side by side cannot all slip in.
  while (FBytes != 0 && FBytes + bytes > FLimit) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || (giveUp && giveUp())) return false;
    // Sleeps until room is announced, the deadline comes or the check interval ends, whichever is
    // first; the loop then tests everything again, so a spurious wake-up does no harm.
    FRoom.wait_until(lock, std::min(until, now + GIVE_UP_CHECK_INTERVAL));
  }
  FBytes += bytes;
  return true;
}

// --- TRpcFront -------------------------------------------------------------------------------

TRpcFront::TRpcFront(std::string sessionId, TFrontEvents events, TBacklog& backlog)
    : FSessionId(std::move(sessionId)), FEvents(std::move(events)), FBacklog(backlog) {}

// The server must go first: its handlers use FCallers and FCallersLock, which are declared after
// FServer and so would be destroyed before it.
TRpcFront::~TRpcFront() {
  Stop();
}

bool TRpcFront::Start(std::string& error) {
  auto scope = tolvik::LogScope(this, "Start");
  const std::string name = GatewayServerName(FSessionId);
  try {
    FServer = std::make_unique<ostrel::TRpcServer>(name, false, false);
    // Calls are handled on the server's own threads: this program's main thread runs the link.
    FServer->SetSynchronizeEvents(false);
    // Raised here, where what it allows is set: idempotent, and the program's only server.
    const int clients = ClientConnectionBound(platform::RaiseOpenFileLimit());
    tolvik::LogMessageFmt("Serving at most %d application connections", clients);
    FServer->SetMaxChannels(clients);
    FServer->SetMaxClientQueueSize(MAX_QUEUED_CALLS);
    FServer->SetThreadPoolSize(CONNECTION_WORKERS);
    FServer->RegisterFunction("connect", [this](ostrel::TRpcFunction& f) { OnConnect(f); });
    FServer->RegisterFunction("write", [this](ostrel::TRpcFunction& f) { OnWrite(f); });
    FServer->RegisterFunction("keepalive", [this](ostrel::TRpcFunction& f) { OnKeepAlive(f); });
    // Activated last, once the limits are set and the handlers registered.
    FServer->SetActive(true);
  } catch (const std::exception& e) {
    error = "RPC server " + name + ": " + tolvik::ExceptionText(e);
    FServer.reset();
    return false;
  }
  if (!FServer->Active()) {
    error = "RPC server " + name + " could not be activated";
    FServer.reset();
    return false;
  }
  tolvik::LogMessageFmt("RPC server %s listening", name.c_str());
  return true;
}

void TRpcFront::Stop() {
  try {
    FServer.reset();
  } catch (...) {
    tolvik::LogException("TRpcFront.Stop");
  }
}

void TRpcFront::Adopt(const std::string& callerId, const std::string& client) {
  std::lock_guard guard(FCallersLock);
  FCallers[callerId] = client;
}

void TRpcFront::Forget(const std::string& client) {
  std::lock_guard guard(FCallersLock);
  // Goes by client, not caller id, as one client may have several connections in the map.
  std::erase_if(FCallers, [&](const auto& entry) { return entry.second == client; });
}

void TRpcFront::OnConnect(ostrel::TRpcFunction& func) {
  auto scope = tolvik::LogScope(this, "connect");
  int rc = 1;
  try {
    const std::string client = StringParam(func, "srcId");
    const std::string url = StringParam(func, "url");
    if (client.empty()) {
      tolvik::LogWarning("connect without srcId refused");
    } else {
      // Recorded before the event is raised, so the client is already known to a "write" while the
      // receiver deals with the "connect".
      Adopt(func.CallerId(), client);
      FEvents.Connected(func.CallerId(), client, url);
      rc = 0;
    }
  } catch (...) {
    tolvik::LogException("TRpcFront.connect");
  }
  func.AddResult("rc", ostrel::TRpcVariant(rc));
}

void TRpcFront::OnWrite(ostrel::TRpcFunction& func) {
  int rc = WRITE_BAD_PACKET;
  try {
    ostrel::TRpcParam* buffer = func.GetParams("buffer");
    ostrel::TRpcParam* buflen = func.GetParams("buflen");
    if (buffer == nullptr || buflen == nullptr) {
      tolvik::LogWarning("write without buffer or buflen dropped");
    } else {
      std::string copy;
      const void* data = nullptr;
      std::size_t size = 0;
      if (const ostrel::TMemoryStream* stream = buffer->AsStream()) {
        data = stream->Memory();
        size = stream->Size();
      } else {
        // The bytes are kept in a string declared outside this branch, because data points into it
        // until the packet is decoded.
        copy = buffer->AsRawByteString();
        data = copy.data();
        size = copy.size();
      }
      const int announced = buflen->AsInteger();
      // The shorter of the two lengths counts: 100 bytes announced as 40 are read as 40, and a
      // negative length as 0.
      size = std::min(size, static_cast<std::size_t>(std::max(announced, 0)));
      // Decoded before room is reserved: if this throws, nothing has been counted and the answer
      // stays WRITE_BAD_PACKET.
      pylox::TFSChannelData packet = pylox::DecodePacket(data, size);

      std::string client;
      {
        // Held for the lookup only, since the wait for room below may last seconds and would block
        // Adopt, Forget and the other writers.
        std::lock_guard guard(FCallersLock);
        auto it = FCallers.find(func.CallerId());
        if (it != FCallers.end()) client = it->second;
      }
      ostrel::TRpcParam* timeout = func.GetParams("timeout");
      const int wait = WriteRoomWait(timeout != nullptr ? timeout->AsInteger() : 0);
      const bool taken = FBacklog.Reserve(size, wait, [&func] { return func.CallerGone(); });
      // Asked again whatever Reserve returned: false may mean time-out or a caller gone, and a
      // caller can also go just after its bytes were counted.
      if (func.CallerGone()) {
        // Its connection was closed or its process has gone while the packet waited: nobody
        // waits for the answer, and the channels the packet belongs to go with the application.
        if (taken) FBacklog.Remove(size);
        tolvik::LogMessageFmt("write Cmd:%u Name:%s of a caller that has gone dropped", packet.Cmd,
                              packet.Name.c_str());
      } else if (!taken) {
        // The application's write fails and it may try again; the packet is not half taken.
        rc = WRITE_NO_ROOM;
        tolvik::LogWarning(tolvik::Format(
            "write Cmd:%u Name:%s refused: %zu bytes still wait for the link after %d ms",
            packet.Cmd, packet.Name.c_str(), FBacklog.Bytes(), wait));
      } else {
        // The reserved bytes stay counted here; the event gets their size along with the packet.
        if (!client.empty()) {
          FEvents.Packet(client, std::move(packet), size);
        } else {
          FEvents.StrayPacket(func.CallerId(), std::move(packet), size);
        }
        rc = WRITE_TAKEN;
      }
    }
  } catch (...) {
    tolvik::LogException("TRpcFront.write");
  }
  func.AddResult("rc", ostrel::TRpcVariant(rc));
}

void TRpcFront::OnKeepAlive(ostrel::TRpcFunction&) {
  // A post: nothing to answer. Whether an application is still there is learnt from its own
  // RPC server (see TClientLink), which stays reliable when its keep-alive has stopped.
}

} // namespace gateway
