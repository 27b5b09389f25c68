// The library's link to the gateway connector between two real processes, each figure beside a
// Unix-domain-socket baseline between the same two processes in the same run:
//   - VirtualChannelWrite of 64 bytes in client mode until the gateway connector has answered
//     its "write", vs a socket request of the same bytes and a small reply;
//   - sustained one-way 32 KiB writes through the connector, vs 32 KiB messages on the socket.
// The gateway connector here is a stand-in in a child process (the executable run with
// --gateway): it holds the session's marker, serves "connect", "write" and "keepalive", reports
// its link up and links the channel the benchmark opens. It serves the socket baseline too.
#include "channels/common.h"
#include "channels/connector_rpc.h"
#include "ipc/rpc.h"
#include "platform/alive_marker.h"
#include "solvanta/channels.h"
#include "support/socket_messages.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace benchsupport;
using namespace pylox;
using ostrel::TRpcFunction;
using ostrel::TRpcVariant;

namespace {

constexpr int PEER_FD = 3;
constexpr std::uint32_t kRequest = 1, kData = 2, kSync = 3, kQuit = 4;

// --- the stand-in gateway connector --------------------------------------------------------------

int GatewayPeer(const std::string& sid) {
  platform::TAliveMarker marker;
  if (!marker.Hold(ConnectorMarkerName(sid))) return 1;
  // One application connects: the benchmark process.
  std::mutex clientLock;
  std::unique_ptr<ostrel::TRpcClient> client;
  ostrel::TRpcServer server(RpcServerName(sid), false, true);
  server.RegisterFunction("connect", [&](TRpcFunction& f) {
    {
      std::lock_guard guard(clientLock);
      client = std::make_unique<ostrel::TRpcClient>(
          "Pylox_RPCClient_" + f.GetParams("srcId")->AsString(), false);
    }
    f.AddResult("rc", TRpcVariant(0));
    // The link is up at once: say so once "connect" has been answered.
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      TRpcFunction notify("notify");
      notify.AddParam("event", TRpcVariant(VC_EVENT_CONNECTED));
      std::lock_guard guard(clientLock);
      client->RpcCall(notify, 2000);
    }).detach();
  });
  server.RegisterFunction("keepalive", [](TRpcFunction&) {});
  server.RegisterFunction("write", [&](TRpcFunction& f) {
    const ostrel::TRpcParam* buffer = f.GetParams("buffer");
    ostrel::TMemoryStream* bytes = buffer != nullptr ? buffer->AsStream() : nullptr;
    // A small packet may be a command: an open is linked straight back, as a relay would once
    // the other end has opened the same name.
    if (bytes != nullptr && bytes->Size() < 256) {
      TFSChannelData link = DecodePacket(bytes->Memory(), bytes->Size());
      if (link.Cmd == VC_CMD_OPEN) {
        link.Cmd = VC_CMD_LINK;
        link.Origin = oriServer;
        const std::vector<std::uint8_t> encoded = EncodePacket(link);
        TRpcFunction read("read");
        read.AddParam("mgr", TRpcVariant(link.MgrHandle));
        read.AddBinaryParam("buffer", encoded.data(), encoded.size());
        read.AddParam("buflen", TRpcVariant(static_cast<int>(encoded.size())));
        read.AddParam("name", TRpcVariant(link.Name));
        read.AddParam("src", TRpcVariant(link.SourceId));
        std::lock_guard guard(clientLock);
        if (client) client->RpcCall(read, 2000);
      }
    }
    f.AddResult("rc", TRpcVariant(0));
  });

  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint32_t head[2];
    if (!ReadAll(PEER_FD, head, sizeof head)) return 0;
    payload.resize(head[1]);
    if (head[1] > 0 && !ReadAll(PEER_FD, payload.data(), head[1])) return 0;
    if (head[0] == kRequest || head[0] == kSync) {
      const std::uint32_t ack = 0;
      if (!WriteAll(PEER_FD, &ack, sizeof ack)) return 0;
    } else if (head[0] == kQuit) {
      return 0;
    }
  }
}

// --- the application side ------------------------------------------------------------------------

std::atomic<bool> gConnected{false};
std::atomic<bool> gLinked{false};
std::int32_t SOLVANTA_STDCALL OnEvent(VC_HANDLE, std::int32_t, std::int32_t event, const void*,
                                      std::int32_t) {
  if (event == VC_EVENT_CONNECTED) gConnected = true;
  if (event == VC_EVENT_LINKED) gLinked = true;
  return 0;
}

bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

// The stand-in, the socket to it, and a linked channel "print" of a client-mode manager.
struct TSetup {
  std::string Sid = "bench" + std::to_string(::getpid());
  int Fd = -1;
  pid_t Peer = -1;
  VC_HANDLE Mgr = 0;
  std::int32_t Channel = 0;
  bool Ok = false;

  explicit TSetup(const std::string& self) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    Fd = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], PEER_FD);
    std::vector<std::string> all{self, "--gateway", Sid};
    std::vector<char*> argv;
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&Peer, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) Peer = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The stand-in holds the marker: the library starts no program of its own.
    for (int i = 0; i < 500 && !platform::TAliveMarker::Exists(ConnectorMarkerName(Sid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string data = "{\"sessionId\":\"" + Sid + "\"}";
    const std::u16string data16(data.begin(), data.end());
    if (VirtualChannelInit(&Mgr, 1, OnEvent, u"bench", data16.c_str()) != 0) return;
    if (!WaitFor(gConnected)) return;
    Channel = VirtualChannelOpen(Mgr, u"print", nullptr);
    Ok = Channel > 0 && WaitFor(gLinked);
  }
  ~TSetup() {
    VirtualChannelFinish(Mgr);
    SendMessage(Fd, kQuit, nullptr, 0);
    ::close(Fd);
    int status = 0;
    ::waitpid(Peer, &status, 0);
  }
};

TSetup* gSetup = nullptr;

void BM_ConnectorWrite(benchmark::State& state) {
  if (!gSetup->Ok) return state.SkipWithError("no linked channel");
  std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'w');
  for (auto _ : state) {
    if (VirtualChannelWrite(gSetup->Mgr, gSetup->Channel, data.data(),
                            static_cast<std::int32_t>(data.size())) != 0)
      return state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_UdsRequestReply(benchmark::State& state) {
  std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'w');
  std::uint32_t ack = 0;
  for (auto _ : state) {
    if (!SendMessage(gSetup->Fd, kRequest, data.data(), static_cast<std::uint32_t>(data.size())) ||
        !ReadAll(gSetup->Fd, &ack, sizeof ack))
      return state.SkipWithError("socket failed");
  }
}

void BM_UdsStream(benchmark::State& state) {
  std::vector<char> data(static_cast<std::size_t>(state.range(0)), 's');
  std::uint32_t ack = 0;
  for (auto _ : state) {
    if (!SendMessage(gSetup->Fd, kData, data.data(), static_cast<std::uint32_t>(data.size())))
      return state.SkipWithError("socket failed");
  }
  // The peer has read everything before the next benchmark starts.
  if (!SendMessage(gSetup->Fd, kSync, nullptr, 0) || !ReadAll(gSetup->Fd, &ack, sizeof ack))
    state.SkipWithError("socket failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ConnectorWrite)->Name("BM_ConnectorWrite")->Arg(64)->UseRealTime();
BENCHMARK(BM_UdsRequestReply)->Arg(64)->UseRealTime();
BENCHMARK(BM_ConnectorWrite)->Name("BM_ConnectorStream")->Arg(32768)->UseRealTime();
BENCHMARK(BM_UdsStream)->Arg(32768)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--gateway") == 0) return GatewayPeer(argv[2]);
  benchmark::Initialize(&argc, argv);
  TSetup setup(argv[0]);
  gSetup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return setup.Ok ? 0 : 1;
}
