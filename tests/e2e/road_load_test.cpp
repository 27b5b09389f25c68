// The print road under load, through the real programs: many solvanta-print processes at once in
// one session (one gateway connector serves them all), linked straight to the Agent with the real
// print plug-in, print raw jobs on the capture queue of the private CUPS of the print tests. A job
// counts as printed only when its bytes arrived whole, once, at the capture server; an
// application may be told that the plug-in is busy, and is then started again (a bounded number
// of times), as a user would.
#include "platform/guid.h"
#include "platform/tcp_port.h"
#include "private_cups.h"
#include "road_processes.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::WaitUntil;
using e2e_test::GatewayConnectorOf;
using e2e_test::Output;
using e2e_test::TQueuedJobs;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kJobBytes = 2 << 20;
constexpr int kMaxAttempts = 5;
// What a killed job is recognised by, should any of it reach the printer.
constexpr std::size_t kHeadBytes = 4096;

// `size` random bytes of their own for every seed.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  return bytes;
}

std::size_t Digest(std::string_view bytes) {
  return std::hash<std::string_view>{}(bytes);
}

// The capture server's folder, shared with the other print tests: every connection's bytes land
// there whole under a name of their own, never changed afterwards, so each file is read once.
class TCaptures {
public:
  explicit TCaptures(fs::path dir) : FDir(std::move(dir)) {}

  // Captures holding exactly `bytes`.
  std::vector<fs::path> Holding(const std::string& bytes) {
    Refresh();
    std::vector<fs::path> found;
    const auto [first, last] = FByDigest.equal_range(Digest(bytes));
    for (auto it = first; it != last; ++it)
      if (ReadFile(it->second.string()) == bytes) found.push_back(it->second);
    return found;
  }

  // Whether a capture may hold bytes of this digest (cheap: nothing is read again).
  bool MayHold(std::size_t digest) {
    Refresh();
    return FByDigest.count(digest) > 0;
  }

  // Captures that begin with `head`.
  std::vector<fs::path> BeginningWith(const std::string& head) {
    Refresh();
    std::vector<fs::path> found;
    for (const auto& [path, first] : FHeads)
      if (first.rfind(head, 0) == 0) found.push_back(path);
    return found;
  }

  void Remove(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
      fs::remove(file);
      FHeads.erase(file);
      std::erase_if(FByDigest, [&](const auto& entry) { return entry.second == file; });
    }
  }

private:
  void Refresh() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(FDir, error)) {
      const fs::path path = entry.path();
      if (path.extension() != ".bin" || !FSeen.insert(path).second) continue;
      const std::string bytes = ReadFile(path.string());
      FByDigest.emplace(Digest(bytes), path);
      FHeads[path] = bytes.substr(0, kHeadBytes);
    }
  }

  fs::path FDir;
  std::set<fs::path> FSeen;
  std::multimap<std::size_t, fs::path> FByDigest;
  std::map<fs::path, std::string> FHeads;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class RoadLoad : public ::testing::Test {
protected:
  void SetUp() override {
    // As a desktop session starts its programs: at most 1024 open files (the usual soft limit),
    // unless a program raises its own. A gateway connector that did not ran out of files at
    // about 140 applications and broke the link of every one of them.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    FCups = e2e_test::LoadCups();
    ASSERT_FALSE(FCups.Main.empty()) << "SOLVANTA_TEST_CUPS_DIR names no private CUPS";
    FDir = fs::temp_directory_path() /
           ("road-load-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(e2e_test::MakeAgentFolder(FDir, SOLVANTA_BIN_DIR, {"tmp", "out", "docs"}))
        << "no free port for the Agent";
    FSession = "load" + platform::NewGuidString().substr(1, 8);
    FSalt = std::random_device{}();

    FAgent = std::make_unique<ChildProcess>();
    FAgent->Start((FDir / "bin" / "Solvanta.Channels.Agent").string(), {},
                  {{"XDG_CONFIG_HOME", (FDir / "config").string()},
                   {"QT_QPA_PLATFORM", "offscreen"},
                   {"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()},
                   {"CUPS_SERVER", FCups.Main},
                   {"TMPDIR", (FDir / "tmp").string()}},
                  Out("agent.out"), Out("agent.err"));
    ASSERT_TRUE(WaitUntil([&] {
      const std::string out = ReadFile(Out("agent.out"));
      const std::size_t at = out.find("Server started at ");
      if (at == std::string::npos) return false;
      FPort = std::atoi(out.c_str() + at + 18);
      return true;
    })) << ReadFile(Out("agent.err"));
    FSecret = ReadFile((FDir / "config" / "Solvanta" / "Agent.secret").string());
    while (!FSecret.empty() && FSecret.back() == '\n')
      FSecret.pop_back();
    ASSERT_FALSE(FSecret.empty());
  }

  void TearDown() override {
    if (FAgent) {
      // However hard the road was used, the Agent ends on SIGTERM within its usual bound.
      ::kill(FAgent->Pid(), SIGTERM);
      EXPECT_EQ(FAgent->Wait(20000), 0) << "the Agent did not end within 20 s of SIGTERM";
      FAgent.reset();
    }
    if (const pid_t gateway = GatewayConnectorOf(FSession); gateway > 0) ::kill(gateway, SIGTERM);
    // The outputs stay when a test failed; the documents (hundreds of MiB) go in any case.
    fs::remove_all(HasFailure() ? FDir / "docs" : FDir);
  }

  std::string Out(const std::string& name) const { return (FDir / "out" / name).string(); }

  // A job file of its own: `size` random bytes, also returned.
  std::string Job(const std::string& name, std::size_t size) {
    std::string bytes = RandomBytes(size, FSalt * 1000003 + FJobs++);
    std::ofstream(FDir / "docs" / name, std::ios::binary) << bytes;
    return bytes;
  }

  // solvanta-print of one document to the capture queue, started in the background; its output
  // in Out(run + ".out" / ".err").
  std::unique_ptr<ChildProcess> StartPrint(const std::string& run, const std::string& document,
                                           int timeoutSeconds) {
    auto child = std::make_unique<ChildProcess>();
    child->Start(SOLVANTA_PRINT,
                 {"--session", FSession, "--url",
                  "ws://127.0.0.1:" + std::to_string(FPort) + "/?agentsecret=" + FSecret,
                  "--printer", "RawCapture", "--type", "raw", "--timeout",
                  std::to_string(timeoutSeconds), (FDir / "docs" / document).string()},
                 {{"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()}}, Out(run + ".out"),
                 Out(run + ".err"));
    return child;
  }

  std::string Explain(const std::string& run, int exit) const {
    return run + ": exit " + std::to_string(exit) + "\nstdout:\n" + ReadFile(Out(run + ".out")) +
           "stderr:\n" + ReadFile(Out(run + ".err"));
  }

  // Right after an overload or a kill, without restarting anything, a new application prints: the
  // link and every answer come within a few seconds (its time-out), and the bytes arrive once.
  void ExpectANewApplicationPrints(TCaptures& captures, const std::string& run) {
    const std::string bytes = Job(run, 300000);
    auto child = StartPrint(run, run, 5);
    const int exit = child->Wait(120000);
    ASSERT_EQ(exit, 0) << Explain(run, exit);
    std::vector<fs::path> found;
    EXPECT_TRUE(WaitUntil([&] { return !(found = captures.Holding(bytes)).empty(); }, 60000))
        << run << " never arrived at the capture server";
    EXPECT_LE(found.size(), 1u) << run << " arrived " << found.size() << " times";
    captures.Remove(found);
  }

  // Files in the Agent's private folders of job documents.
  int JobDocuments() const {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(FDir / "tmp", error))
      count += entry.is_regular_file() &&
               entry.path().parent_path().filename().string().rfind("solvanta-print-jobs-", 0) == 0;
    return count;
  }

  e2e_test::TCups FCups;
  fs::path FDir;
  std::string FSession;
  std::string FSecret;
  std::unique_ptr<ChildProcess> FAgent;
  int FPort = 0;
  std::uint64_t FSalt = 0;
  std::uint64_t FJobs = 0;
};

} // namespace

TEST_F(RoadLoad, TwoHundredAtOnceAllPrintOnceOrAreToldBusyAndPrintWhenStartedAgain) {
  constexpr int kApplications = 200;
  std::vector<std::size_t> digests;
  for (int i = 0; i < kApplications; ++i)
    digests.push_back(Digest(Job("job" + std::to_string(i), kJobBytes)));
  const auto document = [&](int i) {
    return ReadFile((FDir / "docs" / ("job" + std::to_string(i))).string());
  };

  TCaptures captures(FCups.CaptureDir);
  std::vector<bool> done(kApplications, false);
  std::map<std::string, int> failures; // what the applications that failed said, and how often
  int unexpected = 0;                  // failures other than "busy"
  std::string rounds;
  for (int round = 1; round <= kMaxAttempts; ++round) {
    std::vector<int> pending;
    for (int i = 0; i < kApplications; ++i)
      if (!done[i]) pending.push_back(i);
    if (pending.empty()) break;
    rounds += " " + std::to_string(pending.size());
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i : pending)
      runs.push_back(StartPrint("job" + std::to_string(i) + "-" + std::to_string(round),
                                "job" + std::to_string(i), 120));
    for (std::size_t k = 0; k < pending.size(); ++k) {
      const std::string run = "job" + std::to_string(pending[k]) + "-" + std::to_string(round);
      const int exit = runs[k]->Wait(600000);
      if (exit == 0) {
        done[pending[k]] = true;
        continue;
      }
      // The message without what differs from one application to the next.
      std::string err = ReadFile(Out(run + ".err"));
      const std::size_t at = err.find("): ");
      err = at == std::string::npos ? err : err.substr(at + 3);
      err = err.substr(0, err.find("ws://"));
      ++failures["exit " + std::to_string(exit) + ": " + err];
      // The only failure allowed under load is the quick one that says to try again.
      unexpected += Lower(err).find("busy") == std::string::npos;
    }
    // Whatever the burst did, the road serves the next application at once.
    if (round == 1) ExpectANewApplicationPrints(captures, "after-burst");
    if (unexpected > 0) break;
  }
  std::string told;
  for (const auto& [text, count] : failures)
    told += std::to_string(count) + " x " + text + (text.back() == '\n' ? "" : "\n");
  std::printf("applications started per round:%s\n%s", rounds.c_str(), told.c_str());
  EXPECT_EQ(unexpected, 0) << "applications failed other than busy:\n" << told;

  // Each job printed exactly once, byte for byte: none lost, none twice (a refused attempt that
  // printed all the same would show here as a second copy). The captures go in every case: the
  // folder is shared with the other print tests.
  std::vector<std::vector<fs::path>> found(kApplications);
  const auto missing = [&] {
    int n = 0;
    for (int i = 0; i < kApplications; ++i)
      n += done[i] && found[i].empty();
    return n;
  };
  for (int waited = 0; waited < 180 && missing() > 0; ++waited) {
    for (int i = 0; i < kApplications; ++i)
      if (done[i] && found[i].empty() && captures.MayHold(digests[i]))
        found[i] = captures.Holding(document(i));
    if (missing() > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  int lost = 0, twice = 0, unprinted = 0;
  for (int i = 0; i < kApplications; ++i) {
    const std::vector<fs::path> copies = captures.Holding(document(i));
    unprinted += !done[i];
    lost += done[i] && copies.empty();
    twice += copies.size() > 1;
    captures.Remove(copies);
  }
  EXPECT_EQ(unprinted, 0) << "jobs that failed " << kMaxAttempts << " times";
  EXPECT_EQ(lost, 0) << "jobs whose application ended with 0 that never arrived";
  EXPECT_EQ(twice, 0) << "jobs that arrived more than once";
}

TEST_F(RoadLoad, ApplicationsKilledInTheirJobsPrintNothingAndTheNextApplicationPrints) {
  constexpr int kKilled = 40;
  constexpr std::size_t kKilledJobBytes = 8 << 20;
  const TQueuedJobs queued(FCups.Main, "RawCapture");
  std::vector<std::string> heads;
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (int i = 0; i < kKilled; ++i) {
    const std::string name = "killed" + std::to_string(i);
    heads.push_back(Job(name, kKilledJobBytes).substr(0, kHeadBytes));
    runs.push_back(StartPrint(name, name, 60));
  }
  // In the middle of their jobs: a quarter have sent a part of their document (a progress line).
  // Killed then, since on a quiet machine an 8 MiB job is over within a fraction of a second.
  const auto inTheirJobs = [&] {
    int n = 0;
    for (int i = 0; i < kKilled; ++i)
      n += ReadFile(Out("killed" + std::to_string(i) + ".out")).find('%') != std::string::npos;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return inTheirJobs() >= kKilled / 4; }, 120000))
      << inTheirJobs() << " of " << kKilled << " applications began to send\n"
      << Explain("killed0", -1);
  for (auto& run : runs)
    ::kill(run->Pid(), SIGKILL);
  std::vector<int> killed; // those that had not ended by themselves
  for (int i = 0; i < kKilled; ++i)
    if (runs[i]->Wait(10000) == -1) killed.push_back(i);
  ASSERT_GE(killed.size(), static_cast<std::size_t>(kKilled / 4));
  std::printf("%zu of %d applications were killed in their jobs\n", killed.size(), kKilled);

  TCaptures captures(FCups.CaptureDir);
  ExpectANewApplicationPrints(captures, "after-kills");

  // Their jobs end in the Agent once it learns that their channels went: the documents go, and
  // CUPS has no job of theirs left that is still coming.
  EXPECT_TRUE(WaitUntil([&] { return JobDocuments() == 0; }, 30000))
      << JobDocuments() << " job documents are left in the Agent's folder";
  EXPECT_TRUE(WaitUntil([&] { return queued.OnlyEarlier(); }, 30000))
      << "queued now:\n" << queued.Now();
  // The capture queue prints in order: whatever of the killed applications' jobs was printed is
  // there once a job after them arrived. A job whose end was sent before the kill may print whole;
  // none prints in part.
  ExpectANewApplicationPrints(captures, "after-cleanup");
  for (int i : killed) {
    const std::string name = "killed" + std::to_string(i);
    const std::string bytes = ReadFile((FDir / "docs" / name).string());
    const std::vector<fs::path> printed = captures.BeginningWith(heads[i]);
    for (const fs::path& capture : printed)
      EXPECT_TRUE(ReadFile(capture.string()) == bytes) << name << " was printed in part";
    EXPECT_LE(printed.size(), 1u) << name << " was printed " << printed.size() << " times";
  }
  for (const std::string& head : heads)
    captures.Remove(captures.BeginningWith(head));
}
