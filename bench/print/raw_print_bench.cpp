// A raw print job of 10 MiB through the print plug-in, beside `lp -o raw` of the same bytes to the
// same queue. The plug-in module is loaded by file and bound to the real channel library, whose
// tunnel is this program (in-process): each iteration sends BEGIN_DOC, 160 PRINT requests of
// 64 KiB and END_DOC, which answers once CUPS has the whole job; `lp` returns once CUPS has its
// job. Both go to the raw queue of a private CUPS (scripts/cups-test-server.sh) whose device is a
// capture server on loopback.
#include "raw_job_requests.h"

#include "channels/common.h"
#include "platform/module.h"
#include "print/messages.h"
#include "solvanta/channels.h"
#include "solvanta/plugin.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace solvanta::print;

constexpr std::size_t kSize = 10u * 1024 * 1024;
using raw_bench::GOpened;
using raw_bench::GReplies;

class TSetup {
public:
  TSetup() {
    FDir = (std::filesystem::temp_directory_path() /
            ("solvanta-print-bench-" + std::to_string(getpid())))
               .string();
    if (std::system((std::string(CUPS_TEST_SERVER_SCRIPT) + " start " + FDir).c_str()) != 0)
      throw std::runtime_error("the private CUPS did not start");
    std::map<std::string, std::string> env;
    std::ifstream file(FDir + "/env");
    for (std::string line; std::getline(file, line);)
      if (const auto eq = line.find('='); eq != std::string::npos)
        env[line.substr(0, eq)] = line.substr(eq + 1);
    Server = env.at("CUPS_MAIN");
    setenv("CUPS_SERVERROOT", (FDir + "/client").c_str(), 1);
    setenv("HOME", (FDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (FDir + "/config").c_str(), 1);
    setenv("CUPS_SERVER", Server.c_str(), 1);
    unsetenv("PRINTER");
    unsetenv("LPDEST");

    const std::string registry = FDir + "/registry.ini";
    std::ofstream(registry) << "[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\n"
                               "TargetDir_x86=" SOLVANTA_BIN_DIR_PATH "\n";
    setenv("SOLVANTA_REGISTRY", registry.c_str(), 1);
    FModule = platform::LoadModule(PRINT_PLUGIN_PATH);
    if (FModule == nullptr) throw std::runtime_error(platform::LastModuleError());
    FInit = reinterpret_cast<TInitProc>(platform::ModuleSymbol(FModule, "Init"));
    FFinish = reinterpret_cast<TFinishProc>(platform::ModuleSymbol(FModule, "Finish"));
    VirtualChannelSetTunnel(0, raw_bench::TunnelWrite, &FReadProc);
    FInit();
    if (GOpened.empty()) throw std::runtime_error("the plug-in opened no channel");
    FManager = GOpened.front().MgrHandle;
    Deliver(VC_CMD_LINK, {});

    Data.resize(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
      Data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    DataFile = FDir + "/data.bin";
    std::ofstream(DataFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(kSize));
  }
  ~TSetup() {
    FFinish();
    std::system((std::string(CUPS_TEST_SERVER_SCRIPT) + " stop " + FDir).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }

  VC_HANDLE Manager() const { return FManager; }
  // The replies the plug-in wrote to one request.
  std::vector<TBytes> Deliver(const TBytes& packet) {
    GReplies.clear();
    FReadProc(FManager, packet.data(), static_cast<std::int32_t>(packet.size()));
    return GReplies;
  }
  std::vector<TBytes> Deliver(std::uint32_t cmd, const TBytes& data) {
    return Deliver(raw_bench::Packet(FManager, cmd, data));
  }

  std::string Server;
  std::string DataFile;
  TBytes Data;

private:
  std::string FDir;
  platform::TModuleHandle FModule = nullptr;
  TInitProc FInit = nullptr;
  TFinishProc FFinish = nullptr;
  TReadWriteCallback FReadProc = nullptr;
  VC_HANDLE FManager = 0;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

void Expect(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

void BM_PluginRaw10MiB(benchmark::State& state) {
  TSetup& s = Setup();
  // The sender's requests are made beforehand, as lp's file is: the figure is the plug-in's and
  // the channel library's work and CUPS's.
  const raw_bench::TRawJob job = raw_bench::MakeRawJob(s.Manager(), "RawCapture", s.Data);
  for (auto _ : state) {
    auto replies = s.Deliver(job.Begin);
    Expect(replies.size() == 2, state, "BEGIN_DOC failed");
    for (const TBytes& piece : job.Pieces) {
      replies = s.Deliver(piece);
      Expect(replies.size() == 1 &&
                 Decode<TPrintChannelMsg>(replies[0]).MsgType == MSG_TYPE_PRINT_ACTION_RESPONSE,
             state, "PRINT failed");
    }
    replies = s.Deliver(job.End);
    Expect(replies.size() == 2, state, "END_DOC failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PluginRaw10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LpRaw10MiB(benchmark::State& state) {
  TSetup& s = Setup();
  const std::string command =
      "lp -h " + s.Server + " -d RawCapture -o raw -t bench '" + s.DataFile + "' >/dev/null";
  for (auto _ : state)
    Expect(std::system(command.c_str()) == 0, state, "lp failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_LpRaw10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
