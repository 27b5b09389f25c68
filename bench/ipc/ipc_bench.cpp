// The transport between two real processes, each figure beside a Unix-domain-socket baseline that
// does the same work between the same processes in the same run:
//   - one-way throughput of 32 KiB and 1 MiB packets (ring of blocks vs a stream socket);
//   - an RpcCall round trip with a 64-byte parameter vs a socket request/reply of the same bytes;
//   - RpcCall round trips from 8 client processes at once against one server vs 8 socket clients
//     against one socket server with a thread per connection.
// The executable starts its peers by running itself with a peer mode argument.
#include "ipc/ipc.h"
#include "ipc/rpc.h"
#include "support/socket_messages.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace ostrel;
using namespace benchsupport;

namespace {

// --- socket messages
// ------------------------------------------------------------------------------

// Messages on a socket: a 4-byte kind, a 4-byte length, the payload.
enum TKind : std::uint32_t {
  kData = 1,    // one-way payload, counted by the peer
  kSyncUds = 2, // reply once every data message before it has been read
  kSyncIpc = 3, // payload: packet count; reply once the IPC sink has read that many
  kEcho = 4,    // reply with a message of the same kind and bytes
  kRunRpc = 5,  // client peer: payload = call count; make that many RpcCalls, then reply
  kRunUds = 6,  // client peer: the same with socket round trips
  kQuit = 7,
};

std::uint32_t Counter(const std::vector<std::uint8_t>& data) {
  std::uint32_t value = 0;
  if (data.size() >= 4) std::memcpy(&value, data.data(), 4);
  return value;
}

// --- peers ---------------------------------------------------------------------------------------

constexpr std::uint32_t SINK_BLOCKS = 64;
constexpr int PEER_FD = 3;

std::string gSelf;

pid_t Spawn(const std::vector<std::string>& args, int childFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childFd, PEER_FD);
  std::vector<std::string> all{gSelf};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, gSelf.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// The serving peer: an IPC sink (reads packets from name + "_sink"), an RPC server name + "_rpc"
// whose "echo" returns its "data" parameter, and the socket on PEER_FD for the baselines.
int ServingPeer(const std::string& name) {
  std::atomic<std::uint32_t> sinkCount{0};
  TIPCServer sink(name + "_sink", false, SINK_BLOCKS);
  sink.SetActive(true);
  TRpcServer rpc(name + "_rpc", false, true);
  rpc.RegisterFunction("echo", [](TRpcFunction& func) {
    const TRpcParam* data = func.GetParams("data");
    if (data != nullptr) func.AddResult("data", TRpcVariant(data->AsRawByteString()));
  });
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      try {
        IPacketDataPtr packet = sink.Read(200);
        if (packet && packet->Last()) ++sinkCount;
      } catch (...) {
      }
    }
  });
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> data;
  const char ack = 'k';
  while (ReceiveMessage(PEER_FD, kind, data)) {
    if (kind == kData) continue;
    if (kind == kSyncUds) {
      WriteAll(PEER_FD, &ack, 1);
    } else if (kind == kSyncIpc) {
      const std::uint32_t wanted = Counter(data);
      while (sinkCount.load() < wanted)
        std::this_thread::yield();
      sinkCount.store(0);
      WriteAll(PEER_FD, &ack, 1);
    } else if (kind == kEcho) {
      SendMessage(PEER_FD, kEcho, data.data(), static_cast<std::uint32_t>(data.size()));
    } else if (kind == kQuit) {
      break;
    }
  }
  stop.store(true);
  reader.join();
  return 0;
}

std::vector<std::uint8_t> EchoRequest(std::size_t size) {
  TRpcFunction func("echo");
  func.AddBinaryParam("data", std::string(size, 'x'));
  TMemoryStream s;
  func.SaveToStream(s);
  return std::vector<std::uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// A client peer of the 8-client figure: RPC client of name + "_rpc", and socket client of the
// parent's socket server on fd PEER_FD + 1; commands arrive on PEER_FD.
int ClientPeer(const std::string& name) {
  TRpcClient client(name + "_rpc", false);
  const std::string payload(64, 'c');
  const std::vector<std::uint8_t> request = EchoRequest(64);
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> data, reply;
  const char ack = 'k';
  while (ReceiveMessage(PEER_FD, kind, data)) {
    const std::uint32_t count = Counter(data);
    bool ok = true;
    if (kind == kRunRpc) {
      for (std::uint32_t i = 0; i < count && ok; ++i) {
        TRpcFunction func("echo");
        func.AddBinaryParam("data", payload);
        ok = client.RpcCall(func, 10000) && func.GetResult("data") != nullptr;
      }
    } else if (kind == kRunUds) {
      std::uint32_t replyKind = 0;
      for (std::uint32_t i = 0; i < count && ok; ++i)
        ok = SendMessage(PEER_FD + 1, kEcho, request.data(),
                         static_cast<std::uint32_t>(request.size())) &&
             ReceiveMessage(PEER_FD + 1, replyKind, reply);
    } else if (kind == kQuit) {
      break;
    }
    const char answer = ok ? ack : 'f';
    WriteAll(PEER_FD, &answer, 1);
  }
  return 0;
}

// --- the parent's side ---------------------------------------------------------------------------

// One serving peer for the whole run, with its socket.
struct TServingPeer {
  std::string Name = "bench_ipc_" + std::to_string(::getpid());
  int Fd = -1;
  pid_t Pid = -1;
  std::unique_ptr<TIPCClient> Sink;
  std::unique_ptr<TRpcClient> Rpc;

  TServingPeer() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    Fd = pair[0];
    // The child's end must survive exec: only the dup2 onto PEER_FD does.
    Pid = Spawn({"--serving-peer", Name}, pair[1]);
    ::close(pair[1]);
    Sink = std::make_unique<TIPCClient>(Name + "_sink", false, SINK_BLOCKS);
    Sink->SetWriteTimeout(10000);
    Rpc = std::make_unique<TRpcClient>(Name + "_rpc", false);
    for (int i = 0; i < 1000; ++i) {
      if (!Sink->Active()) Sink->SetActive(true);
      if (!Rpc->Active()) Rpc->SetActive(true);
      if (Sink->Active() && Sink->ServerIsListening() && Rpc->Active()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TServingPeer() {
    Rpc.reset();
    Sink.reset();
    SendMessage(Fd, kQuit, nullptr, 0);
    Reap(Pid);
    ::close(Fd);
  }
  bool Ready() const { return Pid > 0 && Sink && Sink->Active() && Rpc && Rpc->Active(); }
};

TServingPeer* gPeer = nullptr;
TServingPeer& Peer() {
  if (gPeer == nullptr) gPeer = new TServingPeer();
  return *gPeer;
}

bool WaitAck(int fd) {
  char c = 0;
  return ReadAll(fd, &c, 1) && c == 'k';
}

void BM_IpcThroughput(benchmark::State& state) {
  TServingPeer& peer = Peer();
  if (!peer.Ready()) return state.SkipWithError("peer not ready");
  const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::uint32_t sent = 0;
  for (auto _ : state) {
    if (peer.Sink->Write(packet.data(), packet.size(), 10000) == 0)
      return state.SkipWithError("write failed");
    ++sent;
  }
  // The time counts until the reader has taken every packet.
  SendMessage(peer.Fd, kSyncIpc, &sent, 4);
  if (!WaitAck(peer.Fd)) state.SkipWithError("sync failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_UdsThroughput(benchmark::State& state) {
  TServingPeer& peer = Peer();
  if (!peer.Ready()) return state.SkipWithError("peer not ready");
  const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    if (!SendMessage(peer.Fd, kData, packet.data(), static_cast<std::uint32_t>(packet.size())))
      return state.SkipWithError("send failed");
  }
  SendMessage(peer.Fd, kSyncUds, nullptr, 0);
  if (!WaitAck(peer.Fd)) state.SkipWithError("sync failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RpcCall(benchmark::State& state) {
  TServingPeer& peer = Peer();
  if (!peer.Ready()) return state.SkipWithError("peer not ready");
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    TRpcFunction func("echo");
    func.AddBinaryParam("data", payload);
    if (!peer.Rpc->RpcCall(func, 10000)) return state.SkipWithError("call failed");
    benchmark::DoNotOptimize(func.GetResult("data"));
  }
}

void BM_UdsRequestReply(benchmark::State& state) {
  TServingPeer& peer = Peer();
  if (!peer.Ready()) return state.SkipWithError("peer not ready");
  // The same bytes an RpcCall puts on the wire.
  const std::vector<std::uint8_t> request = EchoRequest(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> reply;
  std::uint32_t kind = 0;
  for (auto _ : state) {
    if (!SendMessage(peer.Fd, kEcho, request.data(), static_cast<std::uint32_t>(request.size())) ||
        !ReceiveMessage(peer.Fd, kind, reply))
      return state.SkipWithError("round trip failed");
  }
}

// --- 8 clients -----------------------------------------------------------------------------------

constexpr int CLIENTS = 8;
constexpr std::uint32_t CALLS_PER_ROUND = 50;

struct TClientFarm {
  std::string Name = "bench_ipc8_" + std::to_string(::getpid());
  std::unique_ptr<TRpcServer> Server;
  std::vector<int> Control;
  std::vector<pid_t> Pids;
  std::vector<std::thread> SocketServers;
  bool Ok = true;

  TClientFarm() {
    Server = std::make_unique<TRpcServer>(Name + "_rpc", false, true);
    Server->RegisterFunction("echo", [](TRpcFunction& func) {
      const TRpcParam* data = func.GetParams("data");
      if (data != nullptr) func.AddResult("data", TRpcVariant(data->AsRawByteString()));
    });
    for (int c = 0; c < CLIENTS; ++c) {
      int control[2], echo[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 ||
          ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, echo) != 0) {
        Ok = false;
        return;
      }
      // The client's echo socket goes to PEER_FD + 1: pass it through a second dup2.
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, control[1], PEER_FD);
      posix_spawn_file_actions_adddup2(&actions, echo[1], PEER_FD + 1);
      std::vector<std::string> all{gSelf, "--client-peer", Name};
      std::vector<char*> argv;
      for (auto& a : all)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, gSelf.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        Ok = false;
      posix_spawn_file_actions_destroy(&actions);
      ::close(control[1]);
      ::close(echo[1]);
      Control.push_back(control[0]);
      Pids.push_back(pid);
      // The socket baseline's server: a thread per connection, as the RPC server has a worker
      // per channel.
      const int serverFd = echo[0];
      SocketServers.emplace_back([serverFd] {
        std::uint32_t kind = 0;
        std::vector<std::uint8_t> data;
        while (ReceiveMessage(serverFd, kind, data)) {
          // Reply with what an RpcCall reply would carry: the name and the echoed result.
          if (!SendMessage(serverFd, kEcho, data.data(), static_cast<std::uint32_t>(data.size())))
            break;
        }
        ::close(serverFd);
      });
    }
    // Warm up: every client connects and makes a call of each kind.
    Ok = Ok && Round(kRunRpc, 1) && Round(kRunUds, 1);
  }

  bool Round(std::uint32_t kind, std::uint32_t calls) {
    for (int fd : Control)
      if (!SendMessage(fd, kind, &calls, 4)) return false;
    bool ok = true;
    for (int fd : Control)
      ok = WaitAck(fd) && ok;
    return ok;
  }

  ~TClientFarm() {
    for (int fd : Control)
      SendMessage(fd, kQuit, nullptr, 0);
    for (pid_t pid : Pids)
      Reap(pid);
    for (int fd : Control)
      ::close(fd);
    for (auto& t : SocketServers)
      t.join();
    Server.reset();
  }
};

TClientFarm* gFarm = nullptr;
TClientFarm& Farm() {
  if (gFarm == nullptr) gFarm = new TClientFarm();
  return *gFarm;
}

// One iteration: every one of the 8 clients makes CALLS_PER_ROUND round trips, all at once.
void BM_Rpc8Clients(benchmark::State& state) {
  TClientFarm& farm = Farm();
  if (!farm.Ok) return state.SkipWithError("clients not ready");
  for (auto _ : state)
    if (!farm.Round(kRunRpc, CALLS_PER_ROUND)) return state.SkipWithError("calls failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * CLIENTS *
                          CALLS_PER_ROUND);
}

void BM_Uds8Clients(benchmark::State& state) {
  TClientFarm& farm = Farm();
  if (!farm.Ok) return state.SkipWithError("clients not ready");
  for (auto _ : state)
    if (!farm.Round(kRunUds, CALLS_PER_ROUND)) return state.SkipWithError("round trips failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * CLIENTS *
                          CALLS_PER_ROUND);
}

BENCHMARK(BM_IpcThroughput)->Arg(32768)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_UdsThroughput)->Arg(32768)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RpcCall)->Arg(64)->UseRealTime();
BENCHMARK(BM_UdsRequestReply)->Arg(64)->UseRealTime();
BENCHMARK(BM_Rpc8Clients)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uds8Clients)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  gSelf = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(argv[0]);
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::strcmp(argv[1], "--serving-peer") == 0) return ServingPeer(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--client-peer") == 0) return ClientPeer(argv[2]);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The peers end when their sockets tell them to.
  delete gFarm;
  delete gPeer;
  return 0;
}
