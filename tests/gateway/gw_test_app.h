// One application as the gateway connector sees it, played with the RPC layer as the channel
// library plays it: its RPC server "Pylox_RPCClient_<id>" ("read", "notify" in) and its RPC client
// to "Pylox_RPCServer_<session>" ("connect", "write" out). Used by the tests and by gw_app_peer,
// which runs one in a process of its own.
#pragma once

#include "channels/common.h"
#include "ipc/rpc.h"
#include "support/wait_until.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace gateway_test {

using ostrel::TRpcClient;
using ostrel::TRpcFunction;
using ostrel::TRpcServer;
using ostrel::TRpcVariant;
using pylox::TFSChannelData;
using testing_support::WaitUntil;

constexpr int kWait = 20000; // bound of every wait for something that should happen

// One application as the gateway connector sees it: its RPC server "Pylox_RPCClient_<id>" and
// its RPC client to "Pylox_RPCServer_<session>".
class TApp {
public:
  struct TRead {
    std::uint32_t Mgr = 0;
    std::string Name;
    std::string Src;
    TFSChannelData Packet;
  };

  TApp(std::string srcId, const std::string& session, std::string sourceId = "app-source")
      : FSrcId(std::move(srcId)), FSession(session), FSourceId(std::move(sourceId)),
        FServer(std::make_unique<TRpcServer>("Pylox_RPCClient_" + FSrcId, false, false)),
        FClient(std::make_unique<TRpcClient>("Pylox_RPCServer_" + session, false)) {
    FServer->RegisterFunction("read", [this](TRpcFunction& f) { OnRead(f); });
    FServer->RegisterFunction("notify", [this](TRpcFunction& f) { OnNotify(f); });
    FServer->SetActive(true);
  }

  // "connect" as the library makes it: four strings, a 200 ms reply budget.
  bool Connect(const std::string& url) {
    TRpcFunction call("connect");
    call.AddParam("srcId", TRpcVariant(FSrcId));
    call.AddParam("netId", TRpcVariant("net"));
    call.AddParam("brkId", TRpcVariant("broker"));
    call.AddParam("url", TRpcVariant(url));
    if (!FClient->RpcCall(call, 200)) return false;
    ostrel::TRpcParam* rc = call.GetResult("rc");
    return rc != nullptr && rc->AsInteger() == 0;
  }
  // Retries until the gateway connector's server answers (it may still be starting).
  bool ConnectWhenUp(const std::string& url) {
    return WaitUntil([&] { return Connect(url); });
  }

  // True when the gateway connector took the packet.
  bool Write(std::uint32_t mgr, const std::string& name, std::uint32_t cmd,
             const std::string& data = {}) {
    return WriteRc(mgr, name, cmd, data) == 0;
  }
  // The "rc" the gateway connector answered (0 when it answered none), -1 for no answer.
  // timeoutMs, when not 0, goes with the call as "timeout", as the library sends it.
  int WriteRc(std::uint32_t mgr, const std::string& name, std::uint32_t cmd,
              const std::string& data = {}, int timeoutMs = 0) {
    TFSChannelData packet;
    packet.SessionId = FSession;
    packet.SourceId = FSourceId;
    packet.Name = name;
    packet.MgrHandle = mgr;
    packet.PacketNumber = ++FPacketNumber;
    packet.Origin = pylox::oriClient;
    packet.Cmd = cmd;
    packet.Data.assign(data.begin(), data.end());
    const std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
    TRpcFunction call("write");
    call.AddParam("mgr", TRpcVariant(mgr));
    call.AddBinaryParam("buffer", bytes.data(), bytes.size());
    call.AddParam("buflen", TRpcVariant(static_cast<int>(bytes.size())));
    if (timeoutMs != 0) call.AddParam("timeout", TRpcVariant(timeoutMs));
    if (!FClient->RpcCall(call, timeoutMs != 0 ? timeoutMs : 15000)) return -1;
    ostrel::TRpcParam* rc = call.GetResult("rc");
    return rc == nullptr ? 0 : rc->AsInteger();
  }

  // Waits for a "read" whose packet has this command and name; takes it and the reads before.
  bool WaitRead(std::uint32_t cmd, const std::string& name, TRead* got = nullptr) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(kWait), [&] {
      while (!FReads.empty()) {
        TRead read = std::move(FReads.front());
        FReads.pop_front();
        if (read.Packet.Cmd == cmd && read.Packet.Name == name) {
          if (got != nullptr) *got = std::move(read);
          return true;
        }
      }
      return false;
    });
  }
  bool WaitNotify(int event) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(kWait), [&] {
      while (!FNotifies.empty()) {
        const int next = FNotifies.front();
        FNotifies.pop_front();
        if (next == event) return true;
      }
      return false;
    });
  }
  // A new connection to the gateway connector that does not call "connect", as the library's
  // client renewed after a "notify" 3.
  void Renew() { FClient = std::make_unique<TRpcClient>("Pylox_RPCServer_" + FSession, false); }
  // The application's process goes: its RPC server stops listening.
  void Vanish() {
    FClient.reset();
    FServer.reset();
  }
  // From now on a "read" of a data packet is never answered: the handler waits for good, as in
  // an application whose data callback hangs. HeldReads() counts the reads held so.
  void HoldDataReads() { FHold.store(true); }
  int HeldReads() const { return FHeld.load(); }

private:
  void OnRead(TRpcFunction& f) {
    if (FHold.load() && DecodedCmd(f) == VC_CMD_DATA) {
      ++FHeld;
      for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    TRead read;
    read.Mgr = static_cast<std::uint32_t>(f.GetParams("mgr")->AsInteger());
    read.Name = f.GetParams("name")->AsString();
    read.Src = f.GetParams("src")->AsString();
    const std::string bytes = f.GetParams("buffer")->AsRawByteString();
    const std::size_t len = static_cast<std::size_t>(f.GetParams("buflen")->AsInteger());
    read.Packet = pylox::DecodePacket(bytes.data(), std::min(len, bytes.size()));
    {
      std::lock_guard guard(FLock);
      FReads.push_back(std::move(read));
    }
    FChanged.notify_all();
    f.AddResult("rc", TRpcVariant(0));
  }
  void OnNotify(TRpcFunction& f) {
    {
      std::lock_guard guard(FLock);
      FNotifies.push_back(f.GetParams("event")->AsInteger());
    }
    FChanged.notify_all();
    f.AddResult("rc", TRpcVariant(0));
  }

  static std::uint32_t DecodedCmd(TRpcFunction& f) {
    const std::string bytes = f.GetParams("buffer")->AsRawByteString();
    return pylox::DecodePacket(bytes.data(), bytes.size()).Cmd;
  }

  const std::string FSrcId;
  const std::string FSession;
  const std::string FSourceId;
  std::uint32_t FPacketNumber = 0;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TRead> FReads;
  std::deque<int> FNotifies;
  std::atomic<bool> FHold{false};
  std::atomic<int> FHeld{0};
  std::unique_ptr<TRpcServer> FServer;
  std::unique_ptr<TRpcClient> FClient;
};

} // namespace gateway_test
