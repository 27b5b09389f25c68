// A helper program run to its end under limits (RunLimitedProgram), with the peer program
// limited_peer doing as told: how it ended, what it said, and each bound hit.
#include "platform/program_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace platform;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TProgramRun Peer(const std::vector<std::string>& args, const TProgramLimits& limits = {}) {
  TProgramRun run = RunLimitedProgram(LIMITED_PEER, args, limits);
  // The Windows runtime ends text lines with CR LF.
  std::erase(run.ErrorOutput, '\r');
  return run;
}

// Wine keeps no memory or processor-time accounting of job objects and processes: a job's
// memory and processor-time bounds are not enforced there.
bool JobBoundsIgnored() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

} // namespace

TEST(LimitedProgram, EndsAsTheProgramEndsAndKeepsItsErrorOutput) {
  struct TCase {
    std::vector<std::string> Args;
    TProgramEnd End;
    int ExitCode;
    std::string ErrorOutput;
  };
  const TCase cases[] = {
      {{"exit", "0", "fine"}, TProgramEnd::Exited, 0, "fine\n"},
      // Arguments arrive as they were given, spaces and quotes included: no shell splits them.
      {{"exit", "7", "two words \"quoted\" $HOME;"},
       TProgramEnd::Exited,
       7,
       "two words \"quoted\" $HOME;\n"},
      // Standard input is at its end at once: nothing can be read from the caller.
      {{"stdin"}, TProgramEnd::Exited, 0, ""},
      {{"crash"}, TProgramEnd::Crashed, 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    const TProgramRun run = Peer(c.Args, {256 * kMiB, 30, 30});
    EXPECT_EQ(run.End, c.End) << run.Detail;
    EXPECT_EQ(run.ExitCode, c.ExitCode);
    EXPECT_EQ(run.ErrorOutput, c.ErrorOutput);
    EXPECT_EQ(run.Detail.empty(), c.End != TProgramEnd::Crashed) << run.Detail;
  }
}

TEST(LimitedProgram, MemoryPastTheBoundIsRefusedInsideTheProgram) {
  if (JobBoundsIgnored()) GTEST_SKIP() << "this Windows does not enforce a job's memory bound";
  TProgramLimits limits;
  limits.MemoryBytes = 512 * kMiB;
  const TProgramRun within = Peer({"allocate", "128"}, limits);
  EXPECT_EQ(within.End, TProgramEnd::Exited);
  EXPECT_EQ(within.ExitCode, 0);
  const TProgramRun past = Peer({"allocate", "1024"}, limits);
  EXPECT_EQ(past.End, TProgramEnd::Exited) << past.Detail;
  EXPECT_EQ(past.ExitCode, 12);
}

TEST(LimitedProgram, TimeBoundsEndTheProgram) {
  struct TCase {
    const char* Mode;
    std::uint32_t CpuSeconds;
    std::uint32_t WallSeconds;
    TProgramEnd End;
  };
  const TCase cases[] = {{"spin", 1, 60, TProgramEnd::CpuTimeLimit},
                         {"sleep", 60, 1, TProgramEnd::WallTimeLimit},
                         // Waiting uses no processor time: only the wall clock ends it.
                         {"sleep", 1, 2, TProgramEnd::WallTimeLimit}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mode);
    if (c.End == TProgramEnd::CpuTimeLimit && JobBoundsIgnored()) continue;
    TProgramLimits limits;
    limits.CpuSeconds = c.CpuSeconds;
    limits.WallSeconds = c.WallSeconds;
    const auto start = std::chrono::steady_clock::now();
    const TProgramRun run = Peer({c.Mode}, limits);
    EXPECT_EQ(run.End, c.End) << run.Detail;
    // Ended by the bound, not by the test's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(LimitedProgram, ErrorOutputIsBoundedAndNeverBlocksTheProgram) {
  TProgramLimits limits;
  limits.WallSeconds = 60;
  limits.ErrorOutputBytes = 100;
  const TProgramRun run = Peer({"noisy"}, limits);
  EXPECT_EQ(run.End, TProgramEnd::Exited);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.ErrorOutput, std::string(100, 'x'));
}

TEST(LimitedProgram, AMissingProgramIsNotStarted) {
  const std::string missing = std::string(LIMITED_PEER) + "-missing";
  const TProgramRun run = RunLimitedProgram(missing, {}, {});
  EXPECT_EQ(run.End, TProgramEnd::NotStarted);
  EXPECT_NE(run.Detail.find(missing), std::string::npos) << run.Detail;
}

#ifndef _WIN32
TEST(LimitedProgram, InheritsNoDescriptorOfTheCaller) {
  // Opened without close-on-exec, as a library of the host might leave a socket or a file.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  const TProgramRun run = Peer({"closed", std::to_string(fd)}, {0, 0, 30});
  ::close(fd);
  EXPECT_EQ(run.End, TProgramEnd::Exited);
  EXPECT_EQ(run.ExitCode, 0);
}
#endif
