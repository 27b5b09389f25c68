#include "runtime/classes.h"

#include "platform/process.h"
#include "runtime/log.h"
#include "runtime/thread_end.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#if defined(SOLVANTA_TSAN)
#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <time.h>

// ThreadSanitizer build only. libstdc++ 12 takes std::timed_mutex with a time-out through
// pthread_mutex_clocklock, which the thread sanitizer of this toolchain does not intercept: it
// never learns that the lock was taken, reports the unlock as one of an unlocked mutex and every
// access the lock guards as a race. Every such call of the program (the log's
// session lock, the RPC client's call mutex) binds to this definition instead, which waits with
// pthread_mutex_trylock, a call the sanitizer sees, in short sleeps up to the same absolute time
// on the same clock. The release build keeps the C library's blocking wait.
extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) noexcept {
  long pauseNs = 20'000;
  for (;;) {
    const int result = pthread_mutex_trylock(mutex);
    if (result != EBUSY) return result;
    timespec now{};
    clock_gettime(clock, &now);
    const long long left =
        (static_cast<long long>(abstime->tv_sec) - now.tv_sec) * 1'000'000'000LL +
        (abstime->tv_nsec - now.tv_nsec);
    if (left <= 0) return ETIMEDOUT;
    const timespec pause{0, static_cast<long>(std::min<long long>(pauseNs, left))};
    nanosleep(&pause, nullptr);
    pauseNs = std::min(pauseNs * 2, 1'000'000L);
  }
}

// Qt is not built with the sanitizer. A functor that one thread posts to another thread's event
// loop (QMetaObject::invokeMethod, as the WebSocket server does for writes from any thread) is
// handed over under Qt's own futex-based lock, which the sanitizer cannot see, so it reports the
// functor's allocation and its call as a race. Only races with Qt's slot-object call in the stack
// are left out.
extern "C" const char* __tsan_default_suppressions() {
  return "race:QtPrivate::QFunctorSlotObject\n";
}
#endif

namespace tolvik {

bool TMonitor::Enter(std::uint32_t timeoutMs) {
  if (TryEnter()) return true; // free or ours: no clock read
  using Clock = std::chrono::steady_clock;
  // A waiter sleeps at most this long between tries: the exit that frees the monitor signals the
  // waiters it sees, but may not see one that counted itself in at the same moment.
  constexpr auto kPause = std::chrono::milliseconds(1);
  const std::uint32_t me = platform::CurrentThreadId();
  const bool bounded = timeoutMs != INFINITE_TIMEOUT;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(FWaitLock);
  FWaiters.fetch_add(1);
  bool acquired = false;
  for (;;) {
    std::uint32_t expected = 0;
    if (FOwner.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
      acquired = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (bounded && now >= deadline) break;
    FFreed.wait_until(lock, bounded ? std::min(deadline, now + kPause) : now + kPause);
  }
  FWaiters.fetch_sub(1);
  if (acquired) Acquired();
  return acquired;
}

void TMonitor::LeaveAndWake() {
  std::lock_guard wait(FWaitLock);
  FOwner.store(0, std::memory_order_release);
  // All of them: one that times out meanwhile must not swallow the only wake-up.
  FFreed.notify_all();
}

void TMonitor::NotOwned() {
  throw Exception("Object lock not owned");
}

namespace {
bool EnterWithReport(TMonitor& monitor, std::uint32_t bound, bool quiet) {
  if (monitor.TryEnter()) return true; // free, or already ours: nothing to note
  const bool hadMonitor = monitor.HasState();
  const std::uint32_t ownerBefore = hadMonitor ? monitor.OwnerThread() : 0;
  if (monitor.Enter(bound)) return true;
  if (!hadMonitor) {
    LogFatal("TMonitor.Enter() has timed out!");
  } else if (!quiet) {
    LogFatal(Format("A possible deadlock was detected. TMonitor.Enter() has timed out. Original "
                    "Thread Owner: %u - Current Thread Owner: %u",
                    ownerBefore, monitor.OwnerThread()));
  }
  const char* had = hadMonitor ? "True" : "False";
  LogMessage(Format("vMon <> nil: %s", had));
  LogMessage(Format("vMon^ <> nil: %s", had));
  return false;
}
} // namespace

bool MonitorEnter(TMonitor* monitor, std::uint32_t timeoutMs, bool quiet) {
  if (monitor == nullptr) return false;
  return EnterWithReport(*monitor, timeoutMs == 0 ? DEFAULT_LOCK_TIMEOUT : timeoutMs, quiet);
}

bool MonitorEnter(TMyCriticalSection* lock, std::uint32_t timeoutMs, bool quiet) {
  if (lock == nullptr) return false;
  std::uint32_t bound = timeoutMs == 0 ? DEFAULT_LOCK_TIMEOUT : timeoutMs;
  if (lock->WaitTimeout() != 0) bound = lock->WaitTimeout();
  return EnterWithReport(lock->Monitor(), bound, quiet);
}

void MonitorExit(TMonitor* monitor, bool quiet) {
  if (monitor == nullptr) return;
  try {
    monitor->Exit();
  } catch (...) {
    if (!quiet) LogException("");
  }
}

void MonitorExit(TMyCriticalSection* lock, bool quiet) {
  if (lock == nullptr) return;
  MonitorExit(&lock->Monitor(), quiet);
}

TMyCriticalSection::TMyCriticalSection() {}

void TLockGuard::Wait(const char* what) {
  if (!FLock.Enter()) {
    std::string text = Format("Timed out waiting for the %s", what);
    LogError(text);
    throw ELockTimeout(text);
  }
}

// --- TMyThread -------------------------------------------------------------------------------

TMyThread::~TMyThread() {
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    FThread.detach(); // a thread that frees itself
  } else {
    Terminate();
    FThread.join();
  }
}

void TMyThread::Start() {
  std::lock_guard lock(FStartLock);
  if (FThread.joinable()) return;
  FThread = std::thread([this] { Run(); });
}

void TMyThread::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TMyThread::Run() {
  { std::lock_guard lock(FStartLock); }
  FThreadId.store(platform::CurrentThreadId(), std::memory_order_release);
  try {
    Execute();
  } catch (...) {
    LogException("TMyThread.Execute");
  }
  FFinished.store(true, std::memory_order_release);
  if (FFreeOnTerminate) {
    std::thread self = std::move(FThread);
    delete this;
    EndOwnThread(std::move(self));
  }
}

} // namespace tolvik
