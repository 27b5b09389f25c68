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
  Start();
}

TClientLink::~TClientLink() {
  {
    std::lock_guard guard(FLock);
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
  item.Packet = std::move(packet);
  {
    std::lock_guard guard(FLock);
    if (FStopping) return;
    FQueue.push_back(std::move(item));
  }
  FWake.notify_one();
}

void TClientLink::Notify(int event, std::string data) {
  TItem item;
  item.IsNotify = true;
  item.Event = event;
  item.Data = std::move(data);
  {
    std::lock_guard guard(FLock);
    if (FStopping) return;
    FQueue.push_back(std::move(item));
  }
  FWake.notify_one();
}

void TClientLink::Execute() {
  auto scope = tolvik::LogScope(this, "Execute");
  for (;;) {
    TItem item;
    bool haveItem = false;
    {
      std::unique_lock lock(FLock);
      FWake.wait_for(lock, std::chrono::milliseconds(CLIENT_CHECK_INTERVAL),
                     [this] { return FStopping || !FQueue.empty(); });
      if (FStopping) return;
      if (!FQueue.empty()) {
        item = std::move(FQueue.front());
        FQueue.pop_front();
        haveItem = true;
      }
    }
    bool there = true;
    if (haveItem) {
      if (!Deliver(item)) there = StillThere();
    } else {
      there = StillThere();
    }
    if (!there) {
      tolvik::LogMessageFmt("Client %s has gone", FClient.c_str());
      {
        std::lock_guard guard(FLock);
        FStopping = true;
        FQueue.clear();
      }
      FGone.store(true);
      FOnGone(*this);
      return;
    }
  }
}

bool TClientLink::Deliver(TItem& item) {
  try {
    ostrel::TRpcFunction call(item.IsNotify ? "notify" : "read");
    if (item.IsNotify) {
      call.AddParam("event", ostrel::TRpcVariant(item.Event));
      if (!item.Data.empty()) call.AddParam("data", ostrel::TRpcVariant(item.Data));
    } else {
      const pylox::TFSChannelData& packet = item.Packet;
      std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
      call.AddParam("mgr", ostrel::TRpcVariant(packet.MgrHandle));
      call.AddBinaryParam("buffer", bytes.data(), bytes.size());
      call.AddParam("buflen", ostrel::TRpcVariant(static_cast<int>(bytes.size())));
      call.AddParam("name", ostrel::TRpcVariant(packet.Name));
      call.AddParam("src", ostrel::TRpcVariant(packet.SourceId));
    }
    if (FRpc->RpcCall(call, CLIENT_CALL_TIMEOUT)) return true;
    if (item.IsNotify) {
      tolvik::LogWarning(
          tolvik::Format("notify %d to client %s failed", item.Event, FClient.c_str()));
    } else {
      tolvik::LogWarning(tolvik::Format("read Cmd:%u Name:%s to client %s failed, packet dropped",
                                        item.Packet.Cmd, item.Packet.Name.c_str(),
                                        FClient.c_str()));
    }
  } catch (...) {
    tolvik::LogException("TClientLink.Deliver");
  }
  return false;
}

bool TClientLink::StillThere() {
  try {
    if (!FRpc->Active()) FRpc->SetActive(true);
    if (!FRpc->Active()) {
      // Nobody serves the name (or nobody answers): a few attempts, a second apart, decide.
      return ++FFailedAttempts < CLIENT_CONNECT_ATTEMPTS;
    }
    FFailedAttempts = 0;
    // The server's listen marker goes with its process, however that process ends.
    return FRpc->ServerIsListening();
  } catch (...) {
    tolvik::LogException("TClientLink.StillThere");
    return ++FFailedAttempts < CLIENT_CONNECT_ATTEMPTS;
  }
}

} // namespace gateway
