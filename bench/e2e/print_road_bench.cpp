// The whole road of a print job, measured as a user meets it: each iteration runs solvanta-print
// as a program (channel library in client mode -> RPC -> gateway connector -> WebSocket -> the
// Agent, a process laid out as installed -> print plug-in -> CUPS) until it exits, which a job
// does once CUPS has it. Beside it, in the same run, what the user would run instead on the
// machine with the printer: `lp -o raw` of the same file to the same queue, and `lpstat -p` for a
// status question. The link is direct (url ws://127.0.0.1:<agent port>, with the Agent's
// secret), and every process runs on this machine against a private CUPS
// (scripts/cups-test-server.sh) whose raw queue's device is a capture server on loopback.
#include "print_road.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using e2e_bench::Road;

constexpr std::size_t kSize = 10u * 1024 * 1024;

// The 10 MiB job both sides print, written once.
const std::string& DataFile() {
  static const std::string path = [] {
    const auto file = Road().Dir() / "data.prn";
    e2e_bench::WriteRandomFile(file, kSize, 1);
    return file.string();
  }();
  return path;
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
      Road().DropCaptures();
      state.ResumeTiming();
    }
  }
  e2e_bench::ReportJobTimes(state, ms);
  if (bytes > 0) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_SolvantaPrintRaw10MiB(benchmark::State& state) {
  RunTimed(state,
           Road().Client + " --printer RawCapture --type raw '" + DataFile() + "' >/dev/null",
           kSize);
}
BENCHMARK(BM_SolvantaPrintRaw10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LpRaw10MiB(benchmark::State& state) {
  RunTimed(state,
           "lp -h " + Road().Server + " -d RawCapture -o raw -t bench '" + DataFile() +
               "' >/dev/null",
           kSize);
}
BENCHMARK(BM_LpRaw10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A status question and its answer, through the whole road.
void BM_SolvantaPrintStatus(benchmark::State& state) {
  RunTimed(state, Road().Client + " --status >/dev/null", 0);
}
BENCHMARK(BM_SolvantaPrintStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_LpstatStatus(benchmark::State& state) {
  RunTimed(state, "lpstat -h " + Road().Server + " -p RawCapture >/dev/null", 0);
}
BENCHMARK(BM_LpstatStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

} // namespace

BENCHMARK_MAIN();
