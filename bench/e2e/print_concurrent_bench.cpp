// Many applications of one session printing at once through the whole road: each iteration starts
// N solvanta-print programs together, each with its own 2 MiB of random raw data for the raw queue
// (channel library in client mode -> RPC -> the session's one gateway connector -> WebSocket ->
// the Agent -> print plug-in -> CUPS), and waits until every one has exited, which a job does once
// CUPS has it. Beside it, in the same run and at the same concurrency, the same jobs sent with
// `lp -o raw` on the machine with the printer. Untimed after each iteration: every job must arrive
// at the capture server behind the raw queue byte-identical, once, and nothing else may; a job
// that failed or did not arrive fails the benchmark.
//
// Counters: MB_per_s, all jobs' bytes (10^6 bytes a MB) over the timed wall-clock time; p50_ms
// and p99_ms, the time of one job from its program's start to its exit.
#include "print_road.h"
#include "support/wait_until.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e_bench::Road;
using testing_support::ReadFile;

constexpr std::size_t kJobSize = 2u * 1024 * 1024;
// A job still running after this has hung (solvanta-print is given --timeout 120 below).
constexpr auto kJobsBound = std::chrono::seconds(300);
// CUPS hands the jobs of one queue to its device one after the other.
constexpr int kCapturesBoundMs = 300000;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starts argv (searched in PATH) with standard output to /dev/null and standard error to errFile.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& errFile) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts one program per command line at once and waits for all of them; adds each one's time
// from its own start to its exit to `ms`. Returns what went wrong (the first failure's standard
// error and how many failed), or nothing when every program ended with code 0.
std::string RunAtOnce(const std::vector<std::vector<std::string>>& commands, const fs::path& errDir,
                      std::vector<double>& ms) {
  struct TRun {
    Clock::time_point Start;
    std::size_t Index;
  };
  std::map<pid_t, TRun> running;
  std::string firstFailure;
  std::size_t failures = 0;
  const auto fail = [&](std::size_t index, const std::string& why) {
    if (failures++ > 0) return;
    std::string err = ReadFile((errDir / (std::to_string(index) + ".err")).string());
    if (const auto end = err.find('\n'); end != std::string::npos) err.resize(end);
    err = Road().WithoutSecret(err);
    firstFailure =
        "job " + std::to_string(index + 1) + ": " + why + (err.empty() ? "" : ": ") + err;
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = Spawn(commands[i], (errDir / (std::to_string(i) + ".err")).string());
    if (pid > 0)
      running[pid] = {start, i};
    else
      fail(i, "cannot start " + commands[i][0]);
  }
  // Reaped the moment each one ends; the Agent is a child of this program too, and any other
  // child that ends here ends the benchmark.
  const Clock::time_point deadline = Clock::now() + kJobsBound;
  std::string broken;
  while (!running.empty() && broken.empty()) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      broken = std::string("waitid: ") + std::strerror(errno);
    } else if (info.si_pid == 0) {
      if (Clock::now() > deadline) broken = "jobs still running after the bound";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (const auto run = running.find(info.si_pid); run == running.end()) {
      broken = "a process the benchmark depends on ended (pid " + std::to_string(info.si_pid) +
               ", the Agent is " + std::to_string(Road().AgentPid()) + ")";
    } else {
      int status = 0;
      ::waitpid(run->first, &status, 0);
      ms.push_back(MsSince(run->second.Start));
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(run->second.Index, ExitText(status));
      running.erase(run);
    }
  }
  for (const auto& [pid, run] : running) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (!broken.empty()) return broken + " (" + std::to_string(running.size()) + " jobs killed)";
  if (failures == 0) return {};
  return std::to_string(failures) + " of " + std::to_string(commands.size()) +
         " jobs failed; first " + firstFailure;
}

// Whether the raw queue holds no job that is still to be sent to its device.
bool QueueDrained() {
  const std::string command = "lpstat -h " + Road().Server + " -o RawCapture";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[256];
  const bool listed = std::fgets(line, sizeof line, pipe) != nullptr;
  return ::pclose(pipe) == 0 && !listed;
}

// Waits until the capture server holds one capture per job (or the queue has sent all it had),
// then checks that every job's bytes arrived whole and once, and nothing else did. Returns what
// is wrong, or nothing.
std::string CheckCaptures(const std::vector<std::string>& jobs) {
  const fs::path& dir = Road().CaptureDir();
  const auto captures = [&] {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
      if (entry.path().extension() == ".bin") found.push_back(entry.path());
    return found;
  };
  // The queue is asked once a second only, so the waiting costs CUPS little.
  Clock::time_point asked = Clock::now();
  bool drained = false;
  testing_support::WaitUntil(
      [&] {
        if (captures().size() >= jobs.size()) return true;
        if (MsSince(asked) < 1000) return false;
        asked = Clock::now();
        drained = QueueDrained();
        return drained;
      },
      kCapturesBoundMs);
  // The device's last connection may close a moment after its job leaves the queue.
  if (drained) testing_support::WaitUntil([&] { return captures().size() >= jobs.size(); }, 2000);

  std::unordered_map<std::string_view, std::size_t> byContent;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    byContent.emplace(jobs[i], i);
  std::vector<int> arrived(jobs.size(), 0);
  std::size_t foreign = 0;
  for (const fs::path& capture : captures()) {
    const auto job = byContent.find(ReadFile(capture.string()));
    if (job == byContent.end())
      ++foreign;
    else
      ++arrived[job->second];
  }
  std::size_t missing = 0, twice = 0;
  for (int count : arrived) {
    missing += count == 0 ? 1 : 0;
    twice += count > 1 ? 1 : 0;
  }
  if (missing == 0 && twice == 0 && foreign == 0) return {};
  return "at the capture server, of " + std::to_string(jobs.size()) + " jobs " +
         std::to_string(missing) + " are missing, " + std::to_string(twice) +
         " arrived more than once, and " + std::to_string(foreign) +
         " captures hold bytes of no job";
}

// N jobs at once per iteration (state.range(0)); `command` gives the program line for one file.
template <typename TCommand> void RunConcurrent(benchmark::State& state, TCommand command) {
  e2e_bench::TPrintRoad& road = Road();
  const auto jobCount = static_cast<std::size_t>(state.range(0));
  const fs::path dir = road.Dir() / ("concurrent-" + std::to_string(jobCount));
  fs::create_directories(dir);
  std::vector<std::vector<std::string>> commands;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < jobCount; ++i) {
    files.push_back(dir / (std::to_string(i) + ".prn"));
    commands.push_back(command(files.back().string()));
  }
  std::vector<std::string> jobs(jobCount);
  std::random_device seeds;
  std::vector<double> ms;
  double seconds = 0;
  int iteration = 0;
  const auto skip = [&](const std::string& why) {
    state.SkipWithError(("iteration " + std::to_string(iteration) + ": " + why).c_str());
  };
  for (auto _ : state) {
    ++iteration;
    // Fresh bytes for every job, so no capture of an earlier iteration can pass for one.
    state.PauseTiming();
    road.DropCaptures();
    for (std::size_t i = 0; i < jobCount; ++i)
      jobs[i] = e2e_bench::WriteRandomFile(files[i], kJobSize, seeds());
    state.ResumeTiming();

    const Clock::time_point start = Clock::now();
    const std::string failed = RunAtOnce(commands, dir, ms);
    seconds += MsSince(start) / 1000;
    if (!failed.empty()) {
      skip(failed);
      break;
    }

    state.PauseTiming();
    const std::string wrong = CheckCaptures(jobs);
    state.ResumeTiming();
    if (!wrong.empty()) {
      skip(wrong);
      break;
    }
  }
  e2e_bench::ReportJobTimes(state, ms);
  if (seconds > 0)
    state.counters["MB_per_s"] =
        static_cast<double>(state.iterations() * jobCount * kJobSize) / seconds / 1e6;
}

void BM_RoadConcurrentRaw(benchmark::State& state) {
  // The session's gateway connector runs already, as it does while a session's applications
  // print: a question through the road starts it, untimed.
  if (std::system((Road().Client + " --status >/dev/null").c_str()) != 0) {
    state.SkipWithError("the road does not answer a status question");
    return;
  }
  RunConcurrent(state, [](const std::string& file) {
    std::vector<std::string> args = Road().ClientArgs;
    args.insert(args.end(), {"--printer", "RawCapture", "--type", "raw", "--timeout", "120", file});
    return args;
  });
}

void BM_LpConcurrentRaw(benchmark::State& state) {
  RunConcurrent(state, [](const std::string& file) {
    return std::vector<std::string>{"lp", "-h",  Road().Server, "-d",    "RawCapture",
                                    "-o", "raw", "-t",          "bench", file};
  });
}

// Each concurrency beside its baseline; iterations so that each repetition's percentiles rest on
// 20 to 200 job times.
const bool kRegistered = [] {
  for (const auto& [jobs, iterations] : {std::pair{1, 20}, std::pair{10, 5}, std::pair{100, 2}}) {
    for (const auto& [name, function] : {std::pair{"BM_RoadConcurrentRaw", &BM_RoadConcurrentRaw},
                                         std::pair{"BM_LpConcurrentRaw", &BM_LpConcurrentRaw}})
      benchmark::RegisterBenchmark(name, function)
          ->Arg(jobs)
          ->Iterations(iterations)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  return true;
}();

} // namespace

BENCHMARK_MAIN();
