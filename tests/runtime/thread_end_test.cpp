#include "runtime/thread_end.h"
#include "support/capture_sink.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::RunProgram;
using testing_support::WaitUntil;

TEST(ThreadEnd, UnjoinedThreadRunsItsBodyAndLogsWhatItThrows) {
  LogCapture log;
  std::atomic<int> ran{0};
  tolvik::StartUnjoinedThread([&] { ++ran; });
  tolvik::StartUnjoinedThread([&] {
    ++ran;
    throw std::runtime_error("body failed");
  });
  // The two threads run in either order: the second one's error may come before the first ran.
  ASSERT_TRUE(WaitUntil([&] { return log.Error->Count("body failed") == 1 && ran.load() == 2; }));
  EXPECT_EQ(ran.load(), 2);
}

// Whoever hands a thread over waits for its end without polling: woken by the pass itself (a
// missed wake-up would hold this test for the hour), and given up after the bound otherwise.
TEST(ThreadEnd, WaitPassedIsWokenByThePassAndBoundedOtherwise) {
  const auto never = tolvik::NewThreadEnd();
  EXPECT_FALSE(never->WaitPassed(std::chrono::milliseconds(20)));

  const auto end = tolvik::NewThreadEnd();
  std::thread worker([&] {
    // Most likely after the wait below has begun, which the wake-up must then reach.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    end->Pass();
  });
  EXPECT_TRUE(end->WaitPassed(std::chrono::hours(1)));
  EXPECT_TRUE(end->Passed());
  worker.join();
}

// The program's threads must neither end beside its exit handlers nor be cut off in the middle
// of their thread-local clean-up by them.
TEST(ThreadEnd, ExitHandlersNeverRunBesideAThreadThatEnds) {
  struct TCase {
    const char* Mode;
    const char* Out;
  };
  const TCase cases[] = {
      // The body ends after the exit began: the thread waits for the process end instead.
      {"during-exit", "body over\nexit handlers go on\n"},
      // The body ended before: the thread is joined before any later exit handler runs.
      {"before-exit", "body over\nthread ended\nexit handlers go on\n"},
  };
  const fs::path scratch = fs::temp_directory_path() / "solvanta-thread-end";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    auto result = RunProgram(THREAD_END_PROBE, {c.Mode}, {}, scratch.string(), 30000);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    std::erase(result.Out, '\r'); // the Windows runtime writes text lines with CR LF
    EXPECT_EQ(result.Out, c.Out);
  }
}
