/*
 * Callers queue items through Push, and one thread per link takes them out in order and turns each
 * into an RPC call. FLock guards the queue, its byte count and the flags FStopping and FOverflow;
 * it is not held during a call, so queueing does not wait for the application. Deliver returns a
 * reason text, empty while the link may go on, and the first non-empty one makes Execute end
 * through GiveUp. The destructor joins the thread before it touches FRpc, which that thread uses
 * without a lock.
 */
#include "gateway/client_link.h"

#include "runtime/log.h"

#include <chrono>
#include <utility>

namespace gateway {

std::string ClientServerName(const std::string& client) {
  return "Pylox_RPCClient_" + client;
}

TClientLink::TClientLink(std::string client, TGoneEvent onGone)
    : FClient(std::move(client)), FOnGone(std::move(onGone)),
      FRpc(std::make_unique<ostrel::TRpcClient>(ClientServerName(FClient), false)) {
  // Started last, because Execute uses FRpc, the lock and the queue straight away.
  Start();
}

TClientLink::~TClientLink() {
  {
    std::lock_guard guard(FLock);
    // Set under the lock, or the thread could test its wait condition, miss the flag and sleep
    // through the wake-up.
    FStopping = true;
    FQueue.clear();
  }
  FWake.notify_all();
  Terminate();
  WaitFor();
  try {
    FRpc.reset(); // sends the close request while the application still listens
  } catch (...) {
    tolvik::LogException("TClientLink.Destroy");
  }
}

void TClientLink::Read(pylox::TFSChannelData packet) {
  TItem item;
  // Summed before the move below empties the strings.
  item.Bytes =
      packet.Data.size() + packet.Name.size() + packet.SourceId.size() + packet.SessionId.size();
  item.Packet = std::move(packet);
  Push(std::move(item));
}

void TClientLink::Notify(int event, std::string data) {
  TItem item;
  item.IsNotify = true;
  item.Event = event;
  item.Bytes = data.size();
  item.Data = std::move(data);
  Push(std::move(item));
}

void TClientLink::Push(TItem item) {
  {
    std::lock_guard guard(FLock);
    if (FStopping || FOverflow) return;
    // Exactly the limit still fits: with 67,108,000 bytes waiting, 864 more are queued and 865
    // overflow. The item being delivered no longer counts.
    if (FQueuedBytes + item.Bytes > CLIENT_QUEUE_LIMIT) {
      FOverflow = true;
    } else {
      FQueuedBytes += item.Bytes;
      FQueue.push_back(std::move(item));
    }
  }
  FWake.notify_one();
}

void TClientLink::Execute() {
  auto scope = tolvik::LogScope(this, "Execute");
  for (;;) {
    TItem item;
    bool haveItem = false;
    std::string why;
    {
      std::unique_lock lock(FLock);
      FWake.wait_for(lock, std::chrono::milliseconds(CLIENT_GONE_CHECK_INTERVAL),
                     [this] { return FStopping || FOverflow || !FQueue.empty(); });
      // Stopping comes first, so a link being destroyed ends without reporting its application
      // gone.
      if (FStopping) return;
      if (FOverflow) {
        why = tolvik::Format("does not take its packets: %zu bytes wait for it", FQueuedBytes);
      } else if (!FQueue.empty()) {
        item = std::move(FQueue.front());
        FQueue.pop_front();
        FQueuedBytes -= item.Bytes;
        haveItem = true;
      }
    }
    if (why.empty()) {
      if (haveItem) {
        why = Deliver(item);
      } else if (!FRpc->ServerRuns()) {
        // The server's listen marker goes with its process, however that process ends.
        why = "has gone";
      }
    }
    if (!why.empty()) {
      GiveUp(why);
      return;
    }
  }
}

std::string TClientLink::Deliver(const TItem& item) {
  ostrel::TRpcFunction call(item.IsNotify ? "notify" : "read");
  // Declared outside the branch so that the encoded packet outlives every attempt that passes its
  // address.
  std::vector<std::uint8_t> bytes;
  if (item.IsNotify) {
    call.AddParam("event", ostrel::TRpcVariant(item.Event));
    if (!item.Data.empty()) call.AddParam("data", ostrel::TRpcVariant(item.Data));
  } else {
    const pylox::TFSChannelData& packet = item.Packet;
    bytes = pylox::EncodePacket(packet);
    call.AddParam("mgr", ostrel::TRpcVariant(packet.MgrHandle));
    call.AddBinaryParamRef("buffer", bytes.data(), bytes.size());
    call.AddParam("buflen", ostrel::TRpcVariant(static_cast<int>(bytes.size())));
    call.AddParam("name", ostrel::TRpcVariant(packet.Name));
    call.AddParam("src", ostrel::TRpcVariant(packet.SourceId));
  }
  const std::string what = item.IsNotify ? tolvik::Format("notify %d", item.Event)
                                         : tolvik::Format("read Cmd:%u Name:%s", item.Packet.Cmd,
                                                          item.Packet.Name.c_str());
  for (int attempt = 1;; ++attempt) {
    try {
      if (FRpc->RpcCall(call, CLIENT_CALL_TIMEOUT)) return {};
    } catch (...) {
      // The application took the call and answered something unreadable.
      tolvik::LogException("TClientLink.Deliver " + what);
      // Counts as delivered, so the call is not repeated and the link goes on.
      return {};
    }
    // A call to an application that has gone ends as soon as its marker has gone with it.
    if (!FRpc->ServerRuns()) return "has gone (" + what + " not delivered)";
    if (FRpc->Active() && FRpc->ServerIsListening())
      return tolvik::Format("does not answer (%s not answered within %d ms)", what.c_str(),
                            CLIENT_CALL_TIMEOUT);
    // Its server runs, but no connection could be made (or it was renewed meanwhile): again,
    // a few times.
    if (attempt >= CLIENT_CONNECT_ATTEMPTS)
      return tolvik::Format("cannot be reached (%s not delivered)", what.c_str());
    // With three attempts there are two pauses. The empty result on stopping is no success:
    // Execute sees FStopping next and returns.
    if (Stopping(CLIENT_CHECK_INTERVAL)) return {};
  }
}

bool TClientLink::Stopping(int ms) {
  std::unique_lock lock(FLock);
  // New items also signal FWake, but the condition ignores them, so they do not shorten the pause.
  return FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStopping; });
}

void TClientLink::GiveUp(const std::string& why) {
  std::size_t dropped = 0;
  {
    std::lock_guard guard(FLock);
    // From here Push discards whatever still arrives.
    FStopping = true;
    dropped = FQueue.size();
    FQueue.clear();
    FQueuedBytes = 0;
  }
  tolvik::LogWarning(tolvik::Format("Client %s %s; %zu queued calls dropped", FClient.c_str(),
                                    why.c_str(), dropped));
  try {
    // Here, on this thread: closing the connection of an application that is still there but
    // does not answer may wait for it, and nobody else should.
    FRpc.reset();
  } catch (...) {
    tolvik::LogException("TClientLink.GiveUp");
  }
  // Set before the event, so its receiver already sees Gone() as true.
  FGone.store(true);
  FOnGone(*this);
}

} // namespace gateway
