#include "runtime/classes.h"

#include "platform/process.h"
#include "runtime/log.h"

#include <chrono>
#include <cstring>

namespace tolvik {

struct TMonitor::TState {
  std::timed_mutex Mutex;
  std::atomic<std::uint32_t> Owner{0};
  std::uint32_t Count = 0; // touched only by the owner
};

TMonitor::~TMonitor() {
  delete FState.load();
}

TMonitor::TState* TMonitor::State() {
  TState* state = FState.load(std::memory_order_acquire);
  if (state != nullptr) return state;
  auto* fresh = new TState();
  if (FState.compare_exchange_strong(state, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh; // another thread attached the monitor first
  return state;
}

std::uint32_t TMonitor::OwnerThread() const {
  TState* state = FState.load(std::memory_order_acquire);
  return state == nullptr ? 0 : state->Owner.load(std::memory_order_acquire);
}

bool TMonitor::Enter(std::uint32_t timeoutMs) {
  TState* state = State();
  const std::uint32_t me = platform::CurrentThreadId();
  if (state->Owner.load(std::memory_order_acquire) == me) {
    ++state->Count;
    return true;
  }
  // A free lock is taken without reading the clock; only a wait needs a deadline.
  if (!state->Mutex.try_lock()) {
    if (timeoutMs == INFINITE_TIMEOUT) {
      state->Mutex.lock();
    } else if (!state->Mutex.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
      return false;
    }
  }
  state->Owner.store(me, std::memory_order_release);
  state->Count = 1;
  return true;
}

bool TMonitor::TryEnter() {
  TState* state = State();
  const std::uint32_t me = platform::CurrentThreadId();
  if (state->Owner.load(std::memory_order_acquire) == me) {
    ++state->Count;
    return true;
  }
  if (!state->Mutex.try_lock()) return false;
  state->Owner.store(me, std::memory_order_release);
  state->Count = 1;
  return true;
}

void TMonitor::Exit() {
  TState* state = FState.load(std::memory_order_acquire);
  if (state == nullptr ||
      state->Owner.load(std::memory_order_acquire) != platform::CurrentThreadId()) {
    throw Exception("Object lock not owned");
  }
  if (--state->Count == 0) {
    state->Owner.store(0, std::memory_order_release);
    state->Mutex.unlock();
  }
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

TLockGuard::TLockGuard(TMyCriticalSection& lock, const char* what) : FLock(lock) {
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
