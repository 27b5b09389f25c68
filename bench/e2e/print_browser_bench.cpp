// The 10 MiB raw job of bench_e2e_print, through the road a user of a web-published session has:
// each iteration runs the session's solvanta-print (channel library in client mode -> RPC -> the
// gateway connector -> WebSocket -> the reference gateway -> WebSocket -> the relay page in
// headless Chromium -> WebSocket, 127.0.0.1 -> the Agent -> print plug-in -> CUPS) until it exits,
// which a job does once CUPS has it. Beside it, in the same run and against the same private
// CUPS, `lp -o raw` of the same file to the same queue on the machine with the printer.
//
// Untimed after each iteration, on both sides: the job must reach the capture server behind the
// raw queue whole and once; one that does not fails the benchmark.
#include "browser_road.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using e2e_bench::BrowserRoad;

constexpr std::size_t kSize = 10u * 1024 * 1024;

struct TJob {
  std::string Path;
  std::string Bytes;
};

// The 10 MiB job both sides print, written once.
const TJob& Job() {
  static const TJob job = [] {
    TJob made;
    made.Path = (BrowserRoad().Print().Dir() / "data.prn").string();
    made.Bytes = e2e_bench::WriteRandomFile(made.Path, kSize, 1);
    return made;
  }();
  return job;
}

// Runs a command line to its end per iteration, counting each run's time, then checks untimed
// that the job arrived whole; reports the median and the 99th percentile of this repetition's runs
// besides Google Benchmark's mean.
void RunPrinting(benchmark::State& state, const std::string& command) {
  e2e_bench::TBrowserRoad& road = BrowserRoad();
  const TJob& job = Job();
  road.Print().DropCaptures();
  std::vector<double> ms;
  int iteration = 0;
  for (auto _ : state) {
    ++iteration;
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (status != 0) {
      state.SkipWithError(road.WithoutSecrets("iteration " + std::to_string(iteration) +
                                              " failed: " + command)
                              .c_str());
      break;
    }
    state.PauseTiming();
    const std::string wrong = road.Print().CheckOnlyCapture(job.Bytes);
    road.Print().DropCaptures();
    state.ResumeTiming();
    if (!wrong.empty()) {
      state.SkipWithError(("iteration " + std::to_string(iteration) + ": " + wrong).c_str());
      break;
    }
  }
  e2e_bench::ReportJobTimes(state, ms);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_SolvantaPrintBrowserRaw10MiB(benchmark::State& state) {
  RunPrinting(state, BrowserRoad().Client + " --printer RawCapture --type raw '" + Job().Path +
                         "' >/dev/null");
  // What the gateway saw of the session (connector and page linked, then packets and bytes to the
  // page and to the connector, and packets dropped), for whoever looks into where the time goes;
  // SOLVANTA_BENCH_GATEWAY_STATUS=1 prints its row of the status page.
  if (const char* show = std::getenv("SOLVANTA_BENCH_GATEWAY_STATUS"); show && *show == '1') {
    const std::string status = BrowserRoad().GatewayStatus();
    const std::size_t row = status.find("<tr><td>", status.find("id=\"sessions\""));
    std::cerr << "gateway: "
              << (row == std::string::npos ? "no live session"
                                           : status.substr(row, status.find("</tr>", row) - row))
              << "\n";
  }
}
BENCHMARK(BM_SolvantaPrintBrowserRaw10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LpRaw10MiB(benchmark::State& state) {
  RunPrinting(state, "lp -h " + BrowserRoad().Print().Server + " -d RawCapture -o raw -t bench '" +
                         Job().Path + "' >/dev/null");
}
BENCHMARK(BM_LpRaw10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
