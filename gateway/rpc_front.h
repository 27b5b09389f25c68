// The gateway connector's RPC server "Pylox_RPCServer_<session>": the calls "connect", "write"
// and "keepalive" of the applications of the session. Handlers answer at once and hand what they
// received to the owner's events; they never wait for the network.
#pragma once

#include "channels/common.h"
#include "ipc/rpc.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace gateway {

std::string GatewayServerName(const std::string& sessionId);

// Application connections served at once. Each costs two threads of the RPC server and one of
// its link; a connection beyond the bound is refused at once, and the application learns at its
// "connect" that it has no link.
constexpr int MAX_CLIENT_CONNECTIONS = 1024;
// Open files an application connection costs the gateway connector at most (the held markers and
// locks of its channel and of the link back to it, and those of a connection being renewed), and
// the files kept for everything else.
constexpr std::size_t FILES_PER_CLIENT_CONNECTION = 8;
constexpr std::size_t FILES_RESERVED = 64;
// The connections it serves at once with `openFileLimit` files (0: no limit): MAX_CLIENT_CONNECTIONS,
// or fewer when the files would run out first, since a connection that finds none left would
// break the link of every application instead of being refused alone.
int ClientConnectionBound(std::size_t openFileLimit);
// Calls of one connection that may wait for their turn: an application of the channel library
// makes one at a time (and posts a keep-alive now and then).
constexpr int MAX_QUEUED_CALLS = 8;
// Threads that set up new connections: many applications starting at once each give their
// "connect" 200 ms.
constexpr int CONNECTION_WORKERS = 4;

// Answers "rc" of "write": the packet was taken over, it could not be read, or it found no room
// within the wait and was not taken (the application's write fails; nothing of it goes on).
constexpr int WRITE_TAKEN = 0;
constexpr int WRITE_BAD_PACKET = 1;
constexpr int WRITE_NO_ROOM = 2;

// How long a "write" may wait for room: well inside the 15 seconds the channel library gives the
// call, so the application learns of the refusal as an answer and not as a call that timed out.
// A caller that names its own time-out ("timeout", in ms) waits four fifths of it, at most this.
constexpr int WRITE_ROOM_WAIT = 12000;
int WriteRoomWait(int callerTimeoutMs);

// Bytes taken over from the applications and not yet sent up the link. A packet is taken only
// when it fits under the limit (or nothing waits: a packet larger than the limit still goes on
// its own), so an application writing faster than the link carries cannot fill the memory of the
// gateway connector; a "write" that finds no room waits (a bounded time) and is then refused.
class TBacklog {
public:
  explicit TBacklog(std::size_t limit) : FLimit(limit) {}
  void Add(std::size_t bytes);
  void Remove(std::size_t bytes);
  void Clear();
  std::size_t Bytes() const;
  std::size_t Limit() const { return FLimit; }
  // Waits until bytes fit, at most timeoutMs and only while giveUp (asked every few tenths of a
  // second) says no, and counts them in; false, with nothing counted, if they never fitted.
  bool Reserve(std::size_t bytes, int timeoutMs, const std::function<bool()>& giveUp = {});

private:
  const std::size_t FLimit;
  mutable std::mutex FLock;
  std::condition_variable FRoom;
  std::size_t FBytes = 0;
};

// What the handlers report, on RPC server threads. The receiver passes it on to its own thread.
struct TFrontEvents {
  // "connect" through connection callerId: client is the "srcId" (the application's process id
  // text), url the "url".
  std::function<void(const std::string& callerId, const std::string& client,
                     const std::string& url)>
      Connected;
  // "write" through a connection whose client is known.
  std::function<void(const std::string& client, pylox::TFSChannelData packet, std::size_t size)>
      Packet;
  // "write" through a connection that never called "connect" (an application's connection that
  // was renewed after a "notify" 3); the receiver may adopt it with Adopt.
  std::function<void(const std::string& callerId, pylox::TFSChannelData packet, std::size_t size)>
      StrayPacket;
};

class TRpcFront {
public:
  TRpcFront(std::string sessionId, TFrontEvents events, TBacklog& backlog);
  ~TRpcFront();
  TRpcFront(const TRpcFront&) = delete;
  TRpcFront& operator=(const TRpcFront&) = delete;

  // Creates and activates the server; false, with a reason, if it cannot listen.
  bool Start(std::string& error);
  // Closes the server; no handler runs after it returns.
  void Stop();

  // Connections a call came through, by the RPC layer's caller id.
  void Adopt(const std::string& callerId, const std::string& client);
  void Forget(const std::string& client);

private:
  void OnConnect(ostrel::TRpcFunction& func);
  void OnWrite(ostrel::TRpcFunction& func);
  void OnKeepAlive(ostrel::TRpcFunction& func);

  const std::string FSessionId;
  const TFrontEvents FEvents;
  TBacklog& FBacklog;
  std::unique_ptr<ostrel::TRpcServer> FServer;
  std::mutex FCallersLock;
  std::map<std::string, std::string> FCallers; // caller id -> client
};

} // namespace gateway
