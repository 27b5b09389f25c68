// The whole road of a print job, measured as a user meets it: each iteration runs solvanta-print
// as a program (channel library in client mode -> RPC -> gateway connector -> WebSocket -> the
// Agent, a process laid out as installed -> print plug-in -> CUPS) until it exits, which a job
// does once CUPS has it. Beside it, in the same run, what the user would run instead on the
// machine with the printer: `lp -o raw` of the same file to the same queue, and `lpstat -p` for a
// status question. The link is direct (url ws://127.0.0.1:<agent port>, with the Agent's
// secret), and every process runs on this machine against a private CUPS
// (scripts/cups-test-server.sh) whose raw queue's device is a capture server on loopback.
#include "platform/guid.h"
#include "platform/tcp_port.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ReadFile;

constexpr std::size_t kSize = 10u * 1024 * 1024;

class TSetup {
public:
  TSetup() {
    FDir = fs::temp_directory_path() / ("solvanta-e2e-bench-" + std::to_string(::getpid()));
    fs::remove_all(FDir);
    for (const char* sub : {"bin", "config/Solvanta", "tmp"})
      fs::create_directories(FDir / sub);
    if (std::system((std::string(CUPS_TEST_SERVER_SCRIPT) + " start " + FDir.string()).c_str()) !=
        0)
      throw std::runtime_error("the private CUPS did not start");
    std::map<std::string, std::string> env;
    std::ifstream file(FDir / "env");
    for (std::string line; std::getline(file, line);)
      if (const auto eq = line.find('='); eq != std::string::npos)
        env[line.substr(0, eq)] = line.substr(eq + 1);
    Server = env.at("CUPS_MAIN");
    FCaptureDir = env.at("CAPTURE_DIR");
    // lp and lpstat as the private server's clients, never the machine's queues or settings.
    ::setenv("CUPS_SERVERROOT", (FDir / "client").c_str(), 1);
    ::setenv("HOME", (FDir / "home").c_str(), 1);
    ::unsetenv("PRINTER");
    ::unsetenv("LPDEST");
    ::setenv("SOLVANTA_REGISTRY", (FDir / "no-registry.ini").c_str(), 1);

    // The Agent as installed, on a port of its own.
    for (const char* name :
         {"Solvanta.Channels.Agent", "libSolvanta.Channels.so", "Solvanta.Channels.Print.so"})
      fs::copy_file(fs::path(SOLVANTA_BIN_DIR) / name, FDir / "bin" / name);
    std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini")
        << "[WS]\nPort=" << FirstPort() << "\n";
    FAgent.Start((FDir / "bin" / "Solvanta.Channels.Agent").string(), {},
                 {{"XDG_CONFIG_HOME", (FDir / "config").string()},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"CUPS_SERVER", Server},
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
    // Straight to the Agent, with its secret as a program of its user shows it.
    std::string secret = ReadFile((FDir / "config" / "Solvanta" / "Agent.secret").string());
    while (!secret.empty() && secret.back() == '\n')
      secret.pop_back();
    Client = std::string(SOLVANTA_PRINT) + " --session bench" +
             platform::NewGuidString().substr(1, 8) +
             " --url ws://127.0.0.1:" + std::to_string(port) + "/?agentsecret=" + secret;

    DataFile = (FDir / "data.prn").string();
    std::vector<char> data(kSize);
    std::mt19937 random(1);
    for (char& c : data)
      c = static_cast<char>(random());
    std::ofstream(DataFile, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(kSize));
  }
  ~TSetup() {
    ::kill(FAgent.Pid(), SIGTERM);
    FAgent.Wait(20000);
    std::system((std::string(CUPS_TEST_SERVER_SCRIPT) + " stop " + FDir.string()).c_str());
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }

  // The capture server keeps every job's bytes: drop them between iterations, untimed.
  void DropCaptures() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(FCaptureDir, ignored))
      fs::remove(entry.path(), ignored);
  }

  std::string Server;
  std::string Client; // solvanta-print with the session and the Agent's address
  std::string DataFile;

private:
  static int FirstPort() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = 20000 + static_cast<int>(random() % 30000);
      platform::TPortProbe probe;
      if (probe.Bind(port, true) == platform::TPortBindResult::Bound) return port;
    }
    throw std::runtime_error("no free port");
  }

  fs::path FDir;
  fs::path FCaptureDir;
  ChildProcess FAgent;
};

TSetup& Setup() {
  static TSetup setup;
  return setup;
}

// Runs a command line to its end, counting each run's time; reports the median and the 99th
// percentile of the runs of this repetition besides Google Benchmark's mean.
void RunTimed(benchmark::State& state, const std::string& command, std::size_t bytes) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (status != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
    if (bytes > 0) {
      state.PauseTiming();
      Setup().DropCaptures();
      state.ResumeTiming();
    }
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  if (bytes > 0) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_SolvantaPrintRaw10MiB(benchmark::State& state) {
  TSetup& s = Setup();
  RunTimed(state, s.Client + " --printer RawCapture --type raw '" + s.DataFile + "' >/dev/null",
           kSize);
}
BENCHMARK(BM_SolvantaPrintRaw10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LpRaw10MiB(benchmark::State& state) {
  TSetup& s = Setup();
  RunTimed(state,
           "lp -h " + s.Server + " -d RawCapture -o raw -t bench '" + s.DataFile + "' >/dev/null",
           kSize);
}
BENCHMARK(BM_LpRaw10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A status question and its answer, through the whole road.
void BM_SolvantaPrintStatus(benchmark::State& state) {
  RunTimed(state, Setup().Client + " --status >/dev/null", 0);
}
BENCHMARK(BM_SolvantaPrintStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_LpstatStatus(benchmark::State& state) {
  RunTimed(state, "lpstat -h " + Setup().Server + " -p RawCapture >/dev/null", 0);
}
BENCHMARK(BM_LpstatStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

} // namespace

BENCHMARK_MAIN();
