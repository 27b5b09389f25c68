// Throughput of the whole road: 64 MiB from an application through the channel library in
// client mode, the gateway connector it starts (linked straight to the Agent with the Agent's
// secret), the Agent program and into a plug-in that counts what it receives, until that plug-in
// answers that it has counted every byte; beside the same 64 MiB through one loopback TCP
// connection between two threads, in the same run.
//
// Counters: MB_per_s (megabytes of payload per second of wall-clock time) for both; for the road
// also the CPU time each part spent per 64 MiB, in ms: cpu_app (this process: the application
// and the channel library), cpu_connector (the gateway connector), cpu_agent (the Agent without
// the plug-in's callback) and cpu_plugin (the plug-in's data callback, as it measures itself).
#include "support/child_process.h"
#include "support/wait_until.h"

#include "platform/guid.h"
#include "platform/tcp_port.h"
#include "solvanta/channels.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

constexpr std::int64_t kTotal = 64 << 20;

// CPU time (user + system) of a process so far, in ms; 0 when it cannot be read.
double ProcessCpuMs(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is the 3rd of the line, utime the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t ProcessWithCommandLine(const std::string& part) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(part) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

int FirstPort() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = 20000 + static_cast<int>(random() % 30000);
    platform::TPortProbe probe;
    if (probe.Bind(port, true) == platform::TPortBindResult::Bound) return port;
  }
  throw std::runtime_error("no free port");
}

std::atomic<bool> gConnected{false};
std::atomic<bool> gLinked{false};

std::int32_t SOLVANTA_STDCALL OnManager(VC_HANDLE, std::int32_t, std::int32_t event, const void*,
                                        std::int32_t) {
  if (event == VC_EVENT_CONNECTED) gConnected = true;
  if (event == VC_EVENT_DISCONNECTED) gConnected = false;
  if (event == VC_EVENT_LINKED) gLinked = true;
  if (event == VC_EVENT_UNLINKED) gLinked = false;
  return 0;
}

// The Agent as installed in a folder of its own, with the counting plug-in as its only plug-in,
// and this process as the application of a session linked straight to it.
class TRoad {
public:
  TRoad() {
    FDir = fs::temp_directory_path() / ("solvanta-road-bench-" + std::to_string(::getpid()));
    fs::remove_all(FDir);
    for (const char* sub : {"bin", "config/Solvanta", "tmp"})
      fs::create_directories(FDir / sub);
    for (const char* name : {"Solvanta.Channels.Agent", "libSolvanta.Channels.so"})
      fs::copy_file(fs::path(SOLVANTA_BIN_DIR) / name, FDir / "bin" / name);
    fs::copy_file(COUNT_PLUGIN, FDir / "bin" / "count_plugin.so");
    std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini")
        << "[WS]\nPort=" << FirstPort() << "\n";
    FAgent.Start((FDir / "bin" / "Solvanta.Channels.Agent").string(), {},
                 {{"XDG_CONFIG_HOME", (FDir / "config").string()},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()},
                  {"TMPDIR", (FDir / "tmp").string()}},
                 (FDir / "agent.out").string(), (FDir / "agent.err").string());
    int port = 0;
    if (!testing_support::WaitUntil([&] {
          const std::string out = ReadFile((FDir / "agent.out").string());
          const std::size_t at = out.find("Server started at ");
          if (at != std::string::npos) port = std::atoi(out.c_str() + at + 18);
          return port > 0;
        }))
      throw std::runtime_error("the Agent did not start: " +
                               ReadFile((FDir / "agent.err").string()));
    std::string secret = ReadFile((FDir / "config" / "Solvanta" / "Agent.secret").string());
    while (!secret.empty() && secret.back() == '\n')
      secret.pop_back();
    if (secret.empty()) throw std::runtime_error("the Agent made no secret");

    // The application: the build's channel library, which starts the gateway connector beside it.
    ::setenv("SOLVANTA_REGISTRY", (FDir / "no-registry.ini").c_str(), 1);
    FLibrary =
        ::dlopen((std::string(SOLVANTA_BIN_DIR) + "/libSolvanta.Channels.so").c_str(), RTLD_NOW);
    if (FLibrary == nullptr) throw std::runtime_error("no channel library");
    FInit =
        reinterpret_cast<decltype(&VirtualChannelInit)>(::dlsym(FLibrary, "VirtualChannelInit"));
    FOpen =
        reinterpret_cast<decltype(&VirtualChannelOpen)>(::dlsym(FLibrary, "VirtualChannelOpen"));
    FRead =
        reinterpret_cast<decltype(&VirtualChannelRead)>(::dlsym(FLibrary, "VirtualChannelRead"));
    FWrite =
        reinterpret_cast<decltype(&VirtualChannelWrite)>(::dlsym(FLibrary, "VirtualChannelWrite"));
    FClose =
        reinterpret_cast<decltype(&VirtualChannelClose)>(::dlsym(FLibrary, "VirtualChannelClose"));
    FFinish = reinterpret_cast<decltype(&VirtualChannelFinish)>(
        ::dlsym(FLibrary, "VirtualChannelFinish"));
    FSession = "road" + platform::NewGuidString().substr(1, 8);
    const std::string session = "{\"sessionId\":\"" + FSession +
                                "\",\"url\":\"ws://127.0.0.1:" + std::to_string(port) +
                                "/?agentsecret=" + secret + "\"}";
    const std::u16string session16(session.begin(), session.end());
    if (FInit(&FMgr, 1, OnManager, u"road-bench", session16.c_str()) != 0)
      throw std::runtime_error("VirtualChannelInit failed");
    if (!testing_support::WaitUntil([] { return gConnected.load(); }))
      throw std::runtime_error("the gateway connector did not report its link");
    FChannel = FOpen(FMgr, u"count", nullptr);
    if (FChannel <= 0) throw std::runtime_error("VirtualChannelOpen failed");
    if (!testing_support::WaitUntil([] { return gLinked.load(); }))
      throw std::runtime_error("the channel was not linked: " +
                               ReadFile((FDir / "agent.err").string()));
    FConnectorPid = ProcessWithCommandLine("Solvanta.Channels.GwConnector /sid:" + FSession + " ");
  }

  ~TRoad() {
    FClose(FMgr, FChannel);
    FFinish(FMgr);
    ::kill(FAgent.Pid(), SIGTERM);
    FAgent.Wait(20000);
    if (FConnectorPid > 0) ::kill(FConnectorPid, SIGTERM);
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }

  // Writes `total` bytes in pieces of `chunk`, then asks the plug-in for its count. Returns what
  // is wrong, or nothing; `pluginCpuNs` gets the time the plug-in's callback reported.
  std::string Stream(std::int64_t total, const std::vector<char>& chunk, double& pluginCpuNs) {
    for (std::int64_t sent = 0; sent < total;) {
      const auto size =
          static_cast<std::int32_t>(std::min<std::int64_t>(total - sent, std::ssize(chunk)));
      std::int32_t rc = FWrite(FMgr, FChannel, chunk.data(), size);
      // The gateway connector takes at most its queue's worth; a busy write is written again.
      for (int retry = 0; rc == VC_RESULT_BUSY && retry < 1000; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rc = FWrite(FMgr, FChannel, chunk.data(), size);
      }
      if (rc != 0) return "write returned " + std::to_string(rc);
      sent += size;
    }
    if (FWrite(FMgr, FChannel, "count?", 6) != 0) return "the question was not written";
    char answer[64] = {};
    const std::int32_t n = FRead(FMgr, FChannel, 60000, answer, sizeof answer - 1);
    if (n <= 0) return "no answer from the plug-in (" + std::to_string(n) + ")";
    answer[n] = '\0';
    unsigned long long counted = 0, cpu = 0;
    if (std::sscanf(answer, "%llu %llu", &counted, &cpu) != 2)
      return std::string("an answer that is no count: ") + answer;
    if (static_cast<std::int64_t>(counted) != total)
      return "the plug-in counted " + std::to_string(counted) + " bytes of " +
             std::to_string(total);
    pluginCpuNs = static_cast<double>(cpu);
    return {};
  }

  pid_t AgentPid() { return FAgent.Pid(); }
  pid_t ConnectorPid() const { return FConnectorPid; }

private:
  fs::path FDir;
  testing_support::ChildProcess FAgent;
  void* FLibrary = nullptr;
  decltype(&VirtualChannelInit) FInit = nullptr;
  decltype(&VirtualChannelOpen) FOpen = nullptr;
  decltype(&VirtualChannelRead) FRead = nullptr;
  decltype(&VirtualChannelWrite) FWrite = nullptr;
  decltype(&VirtualChannelClose) FClose = nullptr;
  decltype(&VirtualChannelFinish) FFinish = nullptr;
  std::string FSession;
  VC_HANDLE FMgr = 0;
  std::int32_t FChannel = 0;
  pid_t FConnectorPid = -1;
};

TRoad* gRoad = nullptr;
std::string gRoadError;

TRoad* Road() {
  if (gRoad == nullptr && gRoadError.empty()) {
    try {
      gRoad = new TRoad();
    } catch (const std::exception& e) {
      gRoadError = e.what();
    }
  }
  return gRoad;
}

std::vector<char> Pattern(std::size_t size) {
  std::vector<char> data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return data;
}

void BM_RoadStream(benchmark::State& state) {
  TRoad* road = Road();
  if (road == nullptr) return state.SkipWithError(gRoadError.c_str());
  const std::vector<char> chunk = Pattern(static_cast<std::size_t>(state.range(1)));
  const std::int64_t total = state.range(0);
  double app = 0, connector = 0, agent = 0, plugin = 0;
  for (auto _ : state) {
    const double app0 = ProcessCpuMs(::getpid());
    const double connector0 = ProcessCpuMs(road->ConnectorPid());
    const double agent0 = ProcessCpuMs(road->AgentPid());
    double pluginNs = 0;
    const std::string error = road->Stream(total, chunk, pluginNs);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    app += ProcessCpuMs(::getpid()) - app0;
    connector += ProcessCpuMs(road->ConnectorPid()) - connector0;
    agent += ProcessCpuMs(road->AgentPid()) - agent0 - pluginNs / 1e6;
    plugin += pluginNs / 1e6;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(total) * n / 1e6, benchmark::Counter::kIsRate);
  state.counters["cpu_app"] = app / n;
  state.counters["cpu_connector"] = connector / n;
  state.counters["cpu_agent"] = agent / n;
  state.counters["cpu_plugin"] = plugin / n;
  state.SetBytesProcessed(total * state.iterations());
}

// One loopback TCP connection between two threads: the reader counts what arrives and answers
// one byte once it has all of it.
void BM_TcpStream(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return state.SkipWithError("no listening socket");
  const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return state.SkipWithError("no connection");
  const int reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const std::int64_t total = state.range(0);
  std::thread counter([reader, total] {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::int64_t got = 0;
      while (got < total) {
        const ssize_t n = ::read(reader, buffer.data(), buffer.size());
        if (n <= 0) return;
        got += n;
      }
      const char done = 'k';
      if (::write(reader, &done, 1) != 1) return;
    }
  });
  const std::vector<char> chunk = Pattern(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    for (std::int64_t sent = 0; sent < total;) {
      const auto size =
          static_cast<std::size_t>(std::min<std::int64_t>(total - sent, std::ssize(chunk)));
      std::size_t at = 0;
      while (at < size) {
        const ssize_t n = ::write(writer, chunk.data() + at, size - at);
        if (n <= 0) {
          state.SkipWithError("write failed");
          break;
        }
        at += static_cast<std::size_t>(n);
      }
      sent += static_cast<std::int64_t>(size);
    }
    char done = 0;
    if (::read(writer, &done, 1) != 1) {
      state.SkipWithError("no answer from the reader");
      break;
    }
  }
  ::shutdown(writer, SHUT_RDWR);
  ::close(writer);
  counter.join();
  ::close(reader);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
  state.SetBytesProcessed(total * state.iterations());
}

// 64 MiB in writes of 1 MiB (the headline) and of 64 KiB (solvanta-print's piece).
BENCHMARK(BM_RoadStream)
    ->Args({kTotal, 1 << 20})
    ->Args({kTotal, 64 << 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TcpStream)
    ->Args({kTotal, 1 << 20})
    ->Args({kTotal, 64 << 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete gRoad;
  return 0;
}
