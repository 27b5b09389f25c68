// The gateway connector's way to one application process: that process's RPC server
// "Pylox_RPCClient_<id>", called with "read" for each packet addressed to its managers and with
// "notify" for the state of the upstream link. The calls go out in order on a thread of their own,
// so a slow or dead application delays nobody else. The same thread gives the application up when
// it has gone (its server's listen marker went with its process), when it does not answer a call
// within the call time-out, or when too many bytes wait for it: its queue is dropped, its
// connection closed, and the owner told, who unlinks its channels.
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

// How long a "read" or "notify" may take before the application counts as not answering.
constexpr int CLIENT_CALL_TIMEOUT = ostrel::RPC_DEFAULT_TIMEOUT;
// How often an idle link checks that the application is still there. Cheap (one file lock is
// looked at), and what an ended application holds here (its link's markers and locks) goes
// that much sooner: with applications that each print one job and end, a second of delay kept
// the files of dozens of ended ones open at once.
constexpr int CLIENT_GONE_CHECK_INTERVAL = 250;
// The pause between attempts to connect to an application's running RPC server.
constexpr int CLIENT_CHECK_INTERVAL = 1000;
// Attempts, a check interval apart, to connect to an application's running RPC server before the
// application counts as unreachable.
constexpr int CLIENT_CONNECT_ATTEMPTS = 3;
// Bytes of packets that may wait for one application. An application that falls this far behind
// is given up rather than left to grow the gateway connector's memory.
constexpr std::size_t CLIENT_QUEUE_LIMIT = std::size_t{64} << 20;

std::string ClientServerName(const std::string& client);

class TClientLink final : private tolvik::TMyThread {
public:
  // Called once, on the link's thread, when the application has gone. The link delivers nothing
  // after that.
  using TGoneEvent = std::function<void(TClientLink& link)>;

  TClientLink(std::string client, TGoneEvent onGone);
  // Waits for the call in progress, if any (bounded by CLIENT_CALL_TIMEOUT, and ended soon when
  // the application has gone); queued calls are dropped.
  ~TClientLink() override;

  const std::string& Client() const { return FClient; }
  // The application has been given up (the gone event has been or is being reported).
  bool Gone() const { return FGone.load(); }

  // Queues one packet for the call "read": "mgr" its MgrHandle, "buffer" the encoded packet,
  // "buflen" its size, "name" its Name, "src" its SourceId. A packet that would take the queue
  // over CLIENT_QUEUE_LIMIT is not queued, and the application is given up.
  void Read(pylox::TFSChannelData packet);
  // Queues the call "notify" with "event" and, when not empty, "data".
  void Notify(int event, std::string data = {});

private:
  struct TItem {
    bool IsNotify = false;
    int Event = 0;
    std::string Data;
    pylox::TFSChannelData Packet;
    std::size_t Bytes = 0; // counted against CLIENT_QUEUE_LIMIT
  };

  void Execute() override;
  void Push(TItem item);
  // Makes the call; "" when it was answered, else why the application is given up.
  std::string Deliver(const TItem& item);
  // Drops the queue, closes the connection and reports the application gone.
  void GiveUp(const std::string& why);
  // Waits up to ms unless the link is being stopped; true when it is.
  bool Stopping(int ms);

  const std::string FClient;
  const TGoneEvent FOnGone;
  std::unique_ptr<ostrel::TRpcClient> FRpc; // used on the link's thread only
  std::atomic<bool> FGone{false};

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TItem> FQueue;
  std::size_t FQueuedBytes = 0;
  // A packet did not fit under CLIENT_QUEUE_LIMIT: the application is given up.
  bool FOverflow = false;
  bool FStopping = false;
};

} // namespace gateway
