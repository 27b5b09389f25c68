// The other process of the transport tests. Modes:
//   write <name> <blocks> <writer> <count> <size>...   writes count pattern packets, sizes in turn
//   read <name> <blocks> <count> <size>...             serves name, reads and checks count packets
//   write-hang <name> <blocks> <size>                  writes one packet nobody reads, for ever
//   gap <name> <blocks>                                takes the writer lock, moves NextWriteBlock
//   on
//                                                      without publishing the block, then waits
//   rpc-call <name> <function> <ms>                    calls the function with "ms" (time-out
//                                                      ms + 5000)
// Exit code 0 means every step succeeded.
#include "ipc/ipc.h"
#include "ipc/rpc.h"
#include "platform/process.h"
#include "platform/process_lock.h"
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel;

namespace {

std::vector<std::size_t> Sizes(int argc, char** argv, int from) {
  std::vector<std::size_t> sizes;
  for (int i = from; i < argc; ++i)
    sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  return sizes;
}

// Activates a client, retrying while the server is not there yet.
bool Activate(TIPCClient& client) {
  for (int i = 0; i < 500; ++i) {
    client.SetActive(true);
    if (client.Active() && client.ServerIsListening()) return true;
    client.SetActive(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int WriteMode(int argc, char** argv) {
  TIPCClient client(argv[2], false, std::atoi(argv[3]));
  const std::uint32_t writer = std::strtoul(argv[4], nullptr, 10);
  const int count = std::atoi(argv[5]);
  const auto sizes = Sizes(argc, argv, 6);
  client.SetWriteTimeout(10000);
  if (!Activate(client)) return 1;
  for (int seq = 1; seq <= count; ++seq) {
    auto data = testsupport::PatternPacket(writer, seq, sizes[(seq - 1) % sizes.size()]);
    if (client.Write(data.data(), data.size(), 0) == 0) return 2;
  }
  return 0;
}

int ReadMode(int argc, char** argv) {
  TIPCServer server(argv[2], false, std::atoi(argv[3]));
  const int count = std::atoi(argv[4]);
  const auto sizes = Sizes(argc, argv, 5);
  server.SetActive(true);
  if (!server.Active()) return 1;
  for (int seq = 1; seq <= count; ++seq) {
    IPacketDataPtr packet = server.Read(10000);
    if (!packet || !packet->Last()) return 2;
    auto expected = testsupport::PatternPacket(0, seq, sizes[(seq - 1) % sizes.size()]);
    auto& stream = packet->Stream();
    if (stream.Size() != expected.size() ||
        (stream.Size() > 0 && std::memcmp(stream.Memory(), expected.data(), expected.size()) != 0))
      return 3;
  }
  return 0;
}

int WriteHangMode(char** argv) {
  TIPCClient client(argv[2], false, std::atoi(argv[3]));
  client.SetWriteTimeout(600000);
  if (!Activate(client)) return 1;
  auto data = testsupport::PatternPacket(99, 1, std::strtoull(argv[4], nullptr, 10));
  client.Write(data.data(), data.size(), 0);
  return 3;
}

int GapMode(char** argv) {
  TIPCClient client(argv[2], false, std::atoi(argv[3]));
  if (!Activate(client)) return 1;
  platform::TProcessLock lock;
  if (!lock.Open(client.FullName()) || lock.Acquire(5000) != platform::TLockResult::Acquired)
    return 2;
  // What a writer killed between moving the index and publishing its block leaves behind.
  TMemBuff* buff = client.BlockBuffer();
  std::atomic_ref<std::uint32_t> next(*reinterpret_cast<std::uint32_t*>(buff));
  next.store((next.load() + 1) % client.BlockCount());
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Echo: every parameter comes back as a result of the same name, plus "pid".
void Echo(TRpcFunction& func) {
  for (const auto& p : func.Params()) {
    if (p->Stream)
      func.AddResult(p->Name, TRpcVariant(p->AsRawByteString()));
    else
      func.AddResult(p->Name, p->Value());
  }
  func.AddResult("pid", TRpcVariant(static_cast<int>(platform::CurrentProcessId())));
}

int RpcServerMode(char** argv) {
  TRpcServer server(argv[2], false, true);
  server.RegisterFunction("echo", Echo);
  server.RegisterFunction("sleep", [](TRpcFunction& func) {
    std::this_thread::sleep_for(std::chrono::milliseconds(func.GetParams("ms")->AsInteger()));
    func.AddResult("slept", TRpcVariant(true));
  });
  if (!server.Active()) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
  return 0;
}

int RpcClientMode(char** argv) {
  TRpcClient client(argv[2], false);
  const int id = std::atoi(argv[3]);
  const int calls = std::atoi(argv[4]);
  for (int i = 0; i < 500 && !client.Active(); ++i) {
    client.SetActive(true);
    if (!client.Active()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!client.Active()) return 1;
  for (int i = 0; i < calls; ++i) {
    TRpcFunction func("echo");
    const int value = id * 100000 + i;
    const std::string blob(64, static_cast<char>('A' + (value % 26)));
    func.AddParam("value", TRpcVariant(value));
    func.AddBinaryParam("blob", blob);
    if (!client.RpcCall(func, 10000)) return 2;
    const TRpcParam* got = func.GetResult("value");
    const TRpcParam* gotBlob = func.GetResult("blob");
    if (got == nullptr || got->AsInteger() != value) return 3;
    if (gotBlob == nullptr || gotBlob->AsString() != blob) return 4;
  }
  return 0;
}

int RpcCallMode(char** argv) {
  TRpcClient client(argv[2], false);
  const int ms = std::atoi(argv[4]);
  for (int i = 0; i < 500 && !client.Active(); ++i) {
    client.SetActive(true);
    if (!client.Active()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!client.Active()) return 1;
  TRpcFunction func(argv[3]);
  func.AddParam("ms", TRpcVariant(ms));
  return client.RpcCall(func, ms + 5000) ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  try {
    if (mode == "write" && argc >= 7) return WriteMode(argc, argv);
    if (mode == "read" && argc >= 6) return ReadMode(argc, argv);
    if (mode == "write-hang" && argc >= 5) return WriteHangMode(argv);
    if (mode == "gap" && argc >= 4) return GapMode(argv);
    if (mode == "rpc-server" && argc >= 4) return RpcServerMode(argv);
    if (mode == "rpc-client" && argc >= 5) return RpcClientMode(argv);
    if (mode == "rpc-call" && argc >= 5) return RpcCallMode(argv);
  } catch (const std::exception& e) {
    std::cerr << "peer: " << e.what() << "\n";
    return 70;
  }
  return 64;
}
