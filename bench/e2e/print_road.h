// What the whole-road print benchmarks share: a private CUPS (scripts/cups-test-server.sh) whose
// raw queue's device is a capture server on loopback, the Agent laid out as installed with the
// print plug-in on a port of its own, and the session side: solvanta-print linked straight to the
// Agent (url ws://127.0.0.1:<agent port>, with the Agent's secret), starting its gateway
// connector from the build's bin folder. lp and lpstat are pointed at the private server only.
// A road through the reference gateway (browser_road.h) builds on the same CUPS and Agent.
#pragma once

#include "support/child_process.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace e2e_bench {

class TPrintRoad {
public:
  // Called once the private CUPS runs and before the Agent starts, with the road's folder; what
  // it returns is added to the Agent's [WS] settings (a road through a gateway allows the relay
  // page's origin there, which the Agent reads at its start).
  using TBeforeAgent = std::function<std::string(const std::filesystem::path& dir)>;

  explicit TPrintRoad(const TBeforeAgent& beforeAgent = {});
  ~TPrintRoad();
  TPrintRoad(const TPrintRoad&) = delete;
  TPrintRoad& operator=(const TPrintRoad&) = delete;

  // The capture server keeps every job's bytes: drop them between iterations, untimed.
  void DropCaptures() const;

  // Waits until the capture server holds a job (CUPS sends it to the device after the program
  // that printed it ended), then checks that exactly one job arrived and that it is `bytes`.
  // Returns what is wrong, or nothing.
  std::string CheckOnlyCapture(const std::string& bytes, int timeoutMs = 120000) const;

  // `text` with the Agent's secret hidden, for messages that may quote the road's url.
  std::string WithoutSecret(std::string text) const;

  const std::filesystem::path& Dir() const { return FDir; }
  const std::filesystem::path& CaptureDir() const { return FCaptureDir; }
  pid_t AgentPid() { return FAgent.Pid(); }
  int AgentPort() const { return FAgentPort; }

  std::string Server;                  // host:port of the private cupsd
  std::vector<std::string> ClientArgs; // solvanta-print with the session and the Agent's address
  std::string Client;                  // the same as one command line for a shell

private:
  std::filesystem::path FDir;
  std::filesystem::path FCaptureDir;
  std::string FSecret;
  int FAgentPort = 0;
  testing_support::ChildProcess FAgent;
};

// The one road of this benchmark program, set up at its first use and torn down at exit.
TPrintRoad& Road();

// Writes `size` bytes from a generator seeded with `seed` to `path`; returns them.
std::string WriteRandomFile(const std::filesystem::path& path, std::size_t size, unsigned seed);

// Reports the median and the 99th percentile of job times (ms) as the counters p50_ms, p99_ms.
void ReportJobTimes(benchmark::State& state, std::vector<double> ms);

} // namespace e2e_bench
