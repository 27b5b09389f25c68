#include "runtime/classes.h"

#include "platform/process.h"
#include "runtime/log.h"

#include <chrono>
#include <cstring>

namespace tolvik {

bool TMonitor::Enter(std::uint32_t timeoutMs) {
  if (TryEnter()) return true;
  if (timeoutMs == INFINITE_TIMEOUT) {
    FMutex.lock();
  } else if (!FMutex.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
    return false;
  }
  Acquired(platform::CurrentThreadId());
  return true;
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
  if (FFreeOnTerminate) delete this;
}

} // namespace tolvik
