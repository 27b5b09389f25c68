// One packet through the library: VirtualChannelWrite on one manager, its tunnel write procedure,
// the library's read procedure, the data callback of the other manager. Beside it, the bare
// encode + decode of the same packet, which every packet pays at least once.
#include "channels/common.h"
#include "runtime/log_config.h"
#include "solvanta/channels.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

VC_HANDLE gSender = 0;
VC_HANDLE gReceiver = 0;
std::int32_t gSendChannel = 0;
TReadWriteCallback gReadProc = nullptr;
std::int64_t gReceived = 0;

std::int32_t SOLVANTA_STDCALL ToReceiver(VC_HANDLE, const void* buffer, std::int32_t len) {
  return gReadProc(gReceiver, buffer, len);
}

std::int32_t SOLVANTA_STDCALL OnData(VC_HANDLE, std::int32_t, std::int32_t, const void*,
                                     std::int32_t len, std::int32_t, std::int32_t) {
  gReceived += len;
  return 0;
}

fs::path LogFolder() {
  return fs::temp_directory_path() / "solvanta-bench-logs";
}

// The logs of a run with logging on are large; they go as soon as the run is over.
void RemoveLogs() {
  for (const auto& entry : fs::directory_iterator(LogFolder())) {
    if (entry.path().extension() == ".sil") fs::remove(entry.path());
  }
}

// Switches logging on or off the way a user does: by the settings file.
void SetLogging(bool on) {
  std::ofstream(LogFolder() / "Pylox.ini")
      << "[DEBUG]\nEnabled=" << (on ? "true" : "false") << "\n";
  tolvik::ConfigureLogging();
}

void Link(VC_HANDLE mgr) {
  pylox::TFSChannelData packet;
  packet.SourceId = "loop";
  packet.Name = "bench";
  packet.Cmd = VC_CMD_LINK;
  auto bytes = pylox::EncodePacket(packet);
  gReadProc(mgr, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void SetUpOnce() {
  if (gSender != 0) return;
  fs::create_directories(LogFolder());
  const fs::path registry = LogFolder() / "registry.ini";
  std::ofstream(registry) << "[\\Software\\Ostrel Software]\nDebugPath=" << LogFolder().string()
                          << "/\nLogKey=Lanternfish Orchards!\n";
  setenv("SOLVANTA_REGISTRY", registry.c_str(), 1);
  SetLogging(false);
  tolvik::ConfigureLogging("Pylox");

  // Both ends share one source identifier, so the tunnel passes packets on unchanged.
  VirtualChannelInit(&gSender, 0, nullptr, u"loop", nullptr);
  VirtualChannelInit(&gReceiver, 0, nullptr, u"loop", nullptr);
  VirtualChannelSetTunnel(gSender, ToReceiver, &gReadProc);
  gSendChannel = VirtualChannelOpen(gSender, u"bench", nullptr);
  VirtualChannelOpen(gReceiver, u"bench", OnData);
  Link(gSender);
  Link(gReceiver);
}

void BM_Loopback(benchmark::State& state, bool logging) {
  SetUpOnce();
  SetLogging(logging);
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  gReceived = 0;
  for (auto _ : state) {
    std::int32_t result = VirtualChannelWrite(gSender, gSendChannel, payload.data(),
                                              static_cast<std::int32_t>(payload.size()));
    benchmark::DoNotOptimize(result);
  }
  if (gReceived != state.iterations() * state.range(0)) state.SkipWithError("packets lost");
  state.SetBytesProcessed(state.iterations() * state.range(0));
  SetLogging(false);
  if (logging) RemoveLogs();
}

void BM_BareCodec(benchmark::State& state) {
  pylox::TFSChannelData packet;
  packet.SessionId = "0";
  packet.SourceId = "loop";
  packet.Name = "bench";
  packet.MgrHandle = 1;
  packet.PacketNumber = 1;
  packet.Origin = pylox::oriServer;
  packet.Cmd = VC_CMD_DATA;
  packet.Data.assign(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
    pylox::TFSChannelData back = pylox::DecodePacket(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK_CAPTURE(BM_Loopback, off, false)->Arg(64)->Arg(32768);
// Every packet writes a dozen log entries (and a dump of its payload) to encrypted files: a
// bounded number of packets is enough.
BENCHMARK_CAPTURE(BM_Loopback, on, true)->Arg(64)->Iterations(20000);
BENCHMARK_CAPTURE(BM_Loopback, on, true)->Arg(32768)->Iterations(300);
BENCHMARK(BM_BareCodec)->Arg(64)->Arg(32768);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gSender != 0) {
    VirtualChannelFinish(gSender);
    VirtualChannelFinish(gReceiver);
    tolvik::ShutdownLogging();
    fs::remove_all(LogFolder());
  }
  return 0;
}
