/*
 * Tests what a lock does on time-out, re-entry and a wrong release, and how a thread ends when its
 * work throws. The contention tests park a second thread inside the lock: one promise tells that
 * it is held, another lets it go, so the outcome does not hang on sleeps. Reports are checked by
 * counting text in the captured log.
 */
#include "platform/process.h"
#include "runtime/classes.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace tolvik;
using testing_support::LogCapture;

TEST(Locks, TimedOutEnterReportsBothOwnersAndFails) {
  LogCapture log;
  TMyCriticalSection lock;
  lock.SetWaitTimeout(100);
  std::promise<std::uint32_t> holderId;
  std::promise<void> release;
  std::thread holder([&] {
    ASSERT_TRUE(lock.Enter());
    holderId.set_value(platform::CurrentThreadId());
    release.get_future().wait();
    lock.Leave();
  });
  std::uint32_t owner = holderId.get_future().get();

  EXPECT_FALSE(lock.Enter());
  // Fails at once and must add no report of its own: the count below stays at one.
  EXPECT_FALSE(lock.TryEnter());
  release.set_value();
  holder.join();

  // The holder keeps the lock during the whole wait, so both ids in the report are its id.
  std::string report = Format("A possible deadlock was detected. TMonitor.Enter() has timed out. "
                              "Original Thread Owner: %u - Current Thread Owner: %u",
                              owner, owner);
  EXPECT_EQ(log.Error->Count(report), 1);
  EXPECT_EQ(log.Main->Count("vMon <> nil: True"), 1);
  EXPECT_EQ(log.Main->Count("vMon^ <> nil: True"), 1);

  // Free again: the lock can be taken.
  EXPECT_TRUE(lock.Enter());
  lock.Leave();
}

TEST(Locks, QuietTimeOutWritesNoDeadlockReport) {
  LogCapture log;
  TMyCriticalSection lock;
  std::promise<void> held, release;
  std::thread holder([&] {
    lock.Enter();
    held.set_value();
    release.get_future().wait();
    lock.Leave();
  });
  held.get_future().wait();
  // The 50 ms belong to this call; the last argument keeps the time-out out of the log.
  EXPECT_FALSE(MonitorEnter(&lock.Monitor(), 50, true));
  release.set_value();
  holder.join();
  EXPECT_EQ(log.Error->Count("possible deadlock"), 0);
}

TEST(Locks, ReentrantOwnerMustLeaveAsOftenAsItEntered) {
  TMyCriticalSection lock;
  lock.SetWaitTimeout(50);
  ASSERT_TRUE(lock.Enter());
  ASSERT_TRUE(lock.Enter());
  ASSERT_TRUE(lock.TryEnter());
  auto other = [&] {
    // Needs a real second thread: a deferred task would run on the calling thread, which owns the
    // lock and would simply enter again.
    return std::async(std::launch::async,
                      [&] {
                        bool got = lock.TryEnter();
                        if (got) lock.Leave();
                        return got;
                      })
        .get();
  };
  lock.Leave();
  lock.Leave();
  // Three entries less two leaves is one, so the lock is still held.
  EXPECT_FALSE(other());
  lock.Leave();
  EXPECT_TRUE(other());
}

TEST(Locks, LeavingALockNotOwnedIsLoggedAndAbsorbed) {
  LogCapture log;
  TMyCriticalSection lock;
  lock.Leave(); // never entered
  EXPECT_EQ(log.Error->Count("Object lock not owned"), 1);
  MonitorExit(&lock, true); // quiet: nothing more
  EXPECT_EQ(log.Error->Count("Object lock not owned"), 1);
  EXPECT_FALSE(MonitorEnter(static_cast<TMyCriticalSection*>(nullptr)));
}

TEST(Locks, GuardFailsTheOperationInsteadOfEnteringUnlocked) {
  LogCapture log;
  TMyCriticalSection lock;
  lock.SetWaitTimeout(30);
  std::promise<void> held, release;
  std::thread holder([&] {
    lock.Enter();
    held.set_value();
    release.get_future().wait();
    lock.Leave();
  });
  held.get_future().wait();
  bool entered = false;
  // The exception comes from the guard's constructor, so its destructor does not run and the lock
  // is not left by a thread that never got it.
  EXPECT_THROW(
      {
        TLockGuard guard(lock, "test lock");
        entered = true;
      },
      ELockTimeout);
  EXPECT_FALSE(entered);
  release.set_value();
  holder.join();
  EXPECT_EQ(log.Error->Count("Timed out waiting for the test lock"), 1);
}

namespace {
class TCounter : public TMyThread {
public:
  std::atomic<int> Loops{0};
  ~TCounter() override {
    // The thread must end here, while Loops and this class's Execute still exist. The test has
    // stopped it already, so both calls must bear repeating.
    Terminate();
    WaitFor();
  }

protected:
  void Execute() override {
    while (!Terminated()) {
      ++Loops;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw Exception("leaving with an error");
  }
};
} // namespace

TEST(Threads, ExecuteRunsUntilTerminatedAndItsErrorIsLogged) {
  LogCapture log;
  {
    TCounter counter;
    counter.Start();
    // Three rounds prove that the loop was running before it is told to stop.
    while (counter.Loops < 3)
      std::this_thread::yield();
    counter.Terminate();
    counter.WaitFor();
    EXPECT_TRUE(counter.Finished());
    EXPECT_NE(counter.ThreadId(), 0u);
  }
  EXPECT_EQ(log.Error->Count("TMyThread.Execute Exception: leaving with an error"), 1);
}
