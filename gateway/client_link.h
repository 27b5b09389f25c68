// The gateway connector's way to one application process: that process's RPC server
// "Pylox_RPCClient_<id>", called with "read" for each packet addressed to its managers and with
// "notify" for the state of the upstream link. The calls go out in order on a thread of their own,
// so a slow or dead application delays nobody else; the same thread notices when the application
// has gone.
#pragma once

#include "channels/common.h"
#include "ipc/rpc.h"
#include "runtime/classes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace gateway {

// Values of the "notify" call's "event".
constexpr int NOTIFY_LINK_UP = 1;
constexpr int NOTIFY_LINK_DOWN = 3;

// How long a "read" or "notify" may take before the application counts as unreachable.
constexpr int CLIENT_CALL_TIMEOUT = ostrel::RPC_DEFAULT_TIMEOUT;
// How often an idle link checks that the application is still there.
constexpr int CLIENT_CHECK_INTERVAL = 1000;
// Failed attempts in a row to reach the application's RPC server before it counts as gone.
constexpr int CLIENT_CONNECT_ATTEMPTS = 3;

std::string ClientServerName(const std::string& client);

class TClientLink final : private tolvik::TMyThread {
public:
  // Called once, on the link's thread, when the application has gone. The link delivers nothing
  // after that.
  using TGoneEvent = std::function<void(TClientLink& link)>;

  TClientLink(std::string client, TGoneEvent onGone);
  // Waits for the call in progress, if any (bounded by CLIENT_CALL_TIMEOUT); queued calls are
  // dropped.
  ~TClientLink() override;

  const std::string& Client() const { return FClient; }
  // The application has gone (the gone event has been or is being reported).
  bool Gone() const { return FGone.load(); }

  // Queues one packet for the call "read": "mgr" its MgrHandle, "buffer" the encoded packet,
  // "buflen" its size, "name" its Name, "src" its SourceId.
  void Read(pylox::TFSChannelData packet);
  // Queues the call "notify" with "event" and, when not empty, "data".
  void Notify(int event, std::string data = {});

private:
  struct TItem {
    bool IsNotify = false;
    int Event = 0;
    std::string Data;
    pylox::TFSChannelData Packet;
  };

  void Execute() override;
  bool Deliver(TItem& item);
  // Whether the application's RPC server can still be reached; false only once it is gone.
  bool StillThere();

  const std::string FClient;
  const TGoneEvent FOnGone;
  std::unique_ptr<ostrel::TRpcClient> FRpc; // used on the link's thread only
  int FFailedAttempts = 0;
  std::atomic<bool> FGone{false};

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TItem> FQueue;
  bool FStopping = false;
};

} // namespace gateway
