// What the whole-road print benchmarks share: a private CUPS (scripts/cups-test-server.sh) whose
// raw queue's device is a capture server on loopback, the Agent laid out as installed with the
// print plug-in on a port of its own, and the session side: solvanta-print linked straight to the
// Agent (url ws://127.0.0.1:<agent port>, with the Agent's secret), starting its gateway
// connector from the build's bin folder. lp and lpstat are pointed at the private server only.
#pragma once

#include "support/child_process.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e_bench {

class TPrintRoad {
public:
  TPrintRoad();
  ~TPrintRoad();
  TPrintRoad(const TPrintRoad&) = delete;
  TPrintRoad& operator=(const TPrintRoad&) = delete;

  // The capture server keeps every job's bytes: drop them between iterations, untimed.
  void DropCaptures() const;

  // `text` with the Agent's secret hidden, for messages that may quote the road's url.
  std::string WithoutSecret(std::string text) const;

  const std::filesystem::path& Dir() const { return FDir; }
  const std::filesystem::path& CaptureDir() const { return FCaptureDir; }
  pid_t AgentPid() { return FAgent.Pid(); }

  std::string Server;                  // host:port of the private cupsd
  std::vector<std::string> ClientArgs; // solvanta-print with the session and the Agent's address
  std::string Client;                  // the same as one command line for a shell

private:
  std::filesystem::path FDir;
  std::filesystem::path FCaptureDir;
  std::string FSecret;
  testing_support::ChildProcess FAgent;
};

// The one road of this benchmark program, set up at its first use and torn down at exit.
TPrintRoad& Road();

// Writes `size` bytes from a generator seeded with `seed` to `path`; returns them.
std::string WriteRandomFile(const std::filesystem::path& path, std::size_t size, unsigned seed);

// Reports the median and the 99th percentile of job times (ms) as the counters p50_ms, p99_ms.
void ReportJobTimes(benchmark::State& state, std::vector<double> ms);

} // namespace e2e_bench
