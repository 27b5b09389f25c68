/*
 * Builds one working print setup in a temporary folder and offers helpers to check and time jobs
 * sent through it. The constructor must go in order: the CUPS script writes the `env` file that
 * names the server and the capture folder, the settings file is written before the Agent starts,
 * and the Agent's output and secret then yield the client command line. A benchmark runs that
 * command, and the capture folder shows which bytes came out at the far end. The destructor takes
 * the setup down in reverse.
 */
#include "print_road.h"

#include "platform/guid.h"
#include "platform/tcp_port.h"
#include "support/wait_until.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

namespace e2e_bench {

namespace fs = std::filesystem;
using testing_support::ReadFile;

namespace {

int FirstPort() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The remainder is 0 to 29999, so ports run from 20000 to 49999.
    const int port = 20000 + static_cast<int>(random() % 30000);
    platform::TPortProbe probe;
    if (probe.Bind(port, true) == platform::TPortBindResult::Bound) return port;
  }
  throw std::runtime_error("no free port");
}

} // namespace

TPrintRoad::TPrintRoad(const TBeforeAgent& beforeAgent) {
  FDir = fs::temp_directory_path() / ("solvanta-e2e-bench-" + std::to_string(::getpid()));
  // Process ids are reused, so a folder left by an earlier run may have this very name.
  fs::remove_all(FDir);
  for (const char* sub : {"bin", "config/Solvanta", "tmp"})
    fs::create_directories(FDir / sub);
  if (std::system((std::string(CUPS_TEST_SERVER_SCRIPT) + " start " + FDir.string()).c_str()) != 0)
    throw std::runtime_error("the private CUPS did not start");
  std::map<std::string, std::string> env;
  std::ifstream file(FDir / "env");
  // Splits at the first `=`, so a value may itself contain one; lines without `=` are skipped.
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
  // The returned text follows the Port line directly, so it belongs to [WS] unless it opens a
  // section of its own.
  const std::string moreSettings = beforeAgent ? beforeAgent(FDir) : std::string();
  std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini")
      << "[WS]\nPort=" << FirstPort() << "\n"
      << moreSettings;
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
        // 18 is the length of "Server started at ". atoi gives 0 while no digits follow it, which
        // keeps the wait going.
        if (at != std::string::npos) port = std::atoi(out.c_str() + at + 18);
        return port > 0;
      }))
    throw std::runtime_error("the Agent did not start: " + ReadFile((FDir / "agent.err").string()));
  FAgentPort = port;
  // Straight to the Agent, with its secret as a program of its user shows it.
  FSecret = ReadFile((FDir / "config" / "Solvanta" / "Agent.secret").string());
  while (!FSecret.empty() && FSecret.back() == '\n')
    FSecret.pop_back();
  // An empty secret would also make WithoutSecret loop without end, since an empty string is found
  // at every position.
  if (FSecret.empty()) throw std::runtime_error("the Agent made no secret");
  ClientArgs = {SOLVANTA_PRINT, "--session", "bench" + platform::NewGuidString().substr(1, 8),
                "--url", "ws://127.0.0.1:" + std::to_string(port) + "/?agentsecret=" + FSecret};
  // Single quotes keep the shell from interpreting the url's `?`; no argument may contain a single
  // quote itself.
  for (const std::string& arg : ClientArgs)
    Client += (Client.empty() ? "'" : " '") + arg + "'";
}

TPrintRoad::~TPrintRoad() {
  ::kill(FAgent.Pid(), SIGTERM);
  FAgent.Wait(20000);
  // The script is given the folder, so the folder is removed only after it has run.
  std::system((std::string(CUPS_TEST_SERVER_SCRIPT) + " stop " + FDir.string()).c_str());
  std::error_code ignored;
  fs::remove_all(FDir, ignored);
}

std::string TPrintRoad::WithoutSecret(std::string text) const {
  for (std::size_t at = text.find(FSecret); at != std::string::npos; at = text.find(FSecret, at))
    text.replace(at, FSecret.size(), "<hidden>");
  return text;
}

std::string TPrintRoad::CheckOnlyCapture(const std::string& bytes, int timeoutMs) const {
  // The capture server writes a connection's bytes under a temporary name and renames the file
  // to <n>.bin once the connection closed, so a .bin file is whole.
  const auto captures = [&] {
    std::vector<fs::path> found;
    std::error_code ignored;
    // With the error code, an unreadable folder gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(FCaptureDir, ignored))
      if (entry.path().extension() == ".bin") found.push_back(entry.path());
    return found;
  };
  if (!testing_support::WaitUntil([&] { return !captures().empty(); }, timeoutMs))
    return "no job reached the capture server in " + std::to_string(timeoutMs / 1000) + " s";
  // Lists again, so a second job that landed after the wait ended is counted too.
  const std::vector<fs::path> found = captures();
  if (found.size() != 1)
    return std::to_string(found.size()) + " jobs reached the capture server instead of one";
  const std::string arrived = ReadFile(found.front().string());
  if (arrived != bytes)
    return "the job arrived with " + std::to_string(arrived.size()) + " bytes, not the " +
           std::to_string(bytes.size()) + " sent" +
           (arrived.size() == bytes.size() ? ", but others" : "");
  return {};
}

void TPrintRoad::DropCaptures() const {
  std::error_code ignored;
  // Removes every entry, not only .bin files.
  for (const auto& entry : fs::directory_iterator(FCaptureDir, ignored))
    fs::remove(entry.path(), ignored);
}

TPrintRoad& Road() {
  // Built on the first call; if the constructor throws, the next call tries again.
  static TPrintRoad road;
  return road;
}

std::string WriteRandomFile(const fs::path& path, std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = random();
    // The last word is cut to fit: for size 10, the second pass copies 2 bytes.
    std::memcpy(data.data() + at, &word, std::min<std::size_t>(8, size - at));
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  return data;
}

void ReportJobTimes(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // With 40 runs the index is 40 * 99 / 100 = 39, the slowest run; p99 differs from the maximum
  // only above 100 runs.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

} // namespace e2e_bench
